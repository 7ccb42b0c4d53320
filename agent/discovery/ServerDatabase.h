// A snapshot of the Quarn instances on this host.
//
// A ServerDatabase is a list of ServerEntry objects; each entry is a set of
// named text attributes ("name", "port", "directory", ...). Users build a
// new database for every request and drop it afterwards.
#ifndef ZAN_AGENT_SERVERDATABASE_H_
#define ZAN_AGENT_SERVERDATABASE_H_

#include <cstddef>
#include <ctime>
#include <map>
#include <string>
#include <utility>

// Name and port of an entry that has no such attribute.
extern const char kDefaultName[];  // "unknown"
extern const char kDefaultPort[];  // "1972"

// Failure of the instance database: "COM Failed" or "Server index out of
// bounds.". Deliberately not a std::exception: handlers of standard
// exceptions let it pass.
class ServerException {
 public:
  explicit ServerException(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

class ServerEntry {
 public:
  // Attribute names and values as bytes, names compared bytewise.
  using Attributes = std::map<std::string, std::string>;

  // get_attribute("name", kDefaultName).
  virtual std::string name() const;
  // The leading decimal digits of get_attribute("port", kDefaultPort); 0
  // when it starts with no digit (no sign or blank is skipped). Values past
  // the range of int read as INT_MAX.
  virtual int port() const;
  // The value stored under `key`, or `default_value` when there is none.
  virtual std::string get_attribute(const std::string& key, const std::string& default_value) const;
  // A copy of every attribute.
  virtual Attributes get_attributes() const = 0;
  // The attributes for an advertisement: all of them, with "name" added as
  // name() when missing.
  virtual Attributes GenerateTXTRecordMap() const;
  virtual ~ServerEntry() = default;
};

class ServerDatabase {
 public:
  virtual size_t size() const = 0;
  // The entry at `index` (0 is the first); throws ServerException "Server
  // index out of bounds." when index >= size().
  virtual const ServerEntry& operator[](size_t index) const = 0;
  // When the snapshot was current, in seconds since the epoch.
  virtual time_t LastUpdated() const = 0;
  virtual ~ServerDatabase() = default;
};

#endif  // ZAN_AGENT_SERVERDATABASE_H_
