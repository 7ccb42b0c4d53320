// The agent's exception types.
//
// Every failure in the agent is thrown by value as an Exception (or one of
// its ExceptionFrom<T> forms) and caught by reference as std::exception.
// An Exception carries one message, which what() returns. ExceptionFrom<T>
// adds nothing: T only names the class whose operation failed, so that
// callers and tests can tell failures apart by type.
#ifndef ZAN_AGENT_EXCEPTION_H_
#define ZAN_AGENT_EXCEPTION_H_

#include <exception>
#include <string>
#include <utility>

class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}

  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

template <typename T>
class ExceptionFrom : public Exception {
 public:
  using Exception::Exception;
};

#endif  // ZAN_AGENT_EXCEPTION_H_
