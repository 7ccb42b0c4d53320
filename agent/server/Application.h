// Services of the agent and the tokens that select them.
//
// A client opens a connection and sends a 12-byte token first; the router
// looks the token up in an ApplicationDirectory and lets the application
// registered for it serve the rest of the connection.
#ifndef ZAN_AGENT_APPLICATION_H_
#define ZAN_AGENT_APPLICATION_H_

#include <compare>
#include <cstddef>
#include <string>
#include <utility>

class Connection;

// The selector a client sends first. Registered tokens are exactly
// kTokenLength bytes of printable ASCII (some end in a blank); tokens are
// compared byte by byte, without case folding or trimming. A token read
// from a client may be shorter, and then matches nothing.
class Token {
 public:
  static constexpr std::size_t kTokenLength = 12;

  Token(std::string bytes) : bytes_(std::move(bytes)) {}  // NOLINT: implicit by design
  Token(const char* bytes) : bytes_(bytes) {}             // NOLINT: implicit by design

  const std::string& bytes() const { return bytes_; }

  friend auto operator<=>(const Token&, const Token&) = default;
  friend bool operator==(const Token&, const Token&) = default;

 private:
  std::string bytes_;
};

// A service. Serve runs the application's whole protocol on the connection
// and returns when it is done; whatever it throws, the router logs.
// Applications live as long as the worker and are never destroyed through
// this interface.
class Application {
 public:
  virtual void Serve(Connection*) {}

 protected:
  ~Application() = default;
};

// Where applications are registered.
class ApplicationRegistrar {
 public:
  // Stores the pair; a token already present gets the new application.
  virtual void Register(Token token, Application* application) = 0;
  // Removes the token when present.
  virtual void Unregister(Token token) = 0;

 protected:
  ~ApplicationRegistrar() = default;
};

// Where the router looks tokens up.
class ApplicationDirectory {
 public:
  // The application registered for `token`, or null.
  virtual Application* Lookup(Token token) const = 0;

 protected:
  ~ApplicationDirectory() = default;
};

#endif  // ZAN_AGENT_APPLICATION_H_
