// Configuration of the agent: one file of key=value lines, loaded once per
// process and shared by every Configurable in it (and inherited by forked
// children).
//
// File format, line by line (lines are separated by line feeds; a last line
// without one still counts):
//   - a line of 0, 1 or 2 characters is ignored, whatever it holds;
//   - a line whose very first character is '#' is a comment;
//   - any other line must contain '='; the key is everything before the
//     first '=', the value everything after it. Nothing is trimmed: blanks
//     and a carriage return stay part of the key or value;
//   - a later line for the same key replaces the earlier value.
// A line without '=' fails the whole load with
// ExceptionFrom<FilePropertyMap>("Syntax error in configuration property file.").
// A file that cannot be opened (missing, unreadable, empty name) is not an
// error: every key then takes its default.
#ifndef ZAN_AGENT_CONFIGURABLE_H_
#define ZAN_AGENT_CONFIGURABLE_H_

#include <map>
#include <string>

// Read-only map from key to value.
template <typename K, typename V>
class Properties {
 public:
  virtual ~Properties() = default;
  virtual bool contains(const K& key) const = 0;
  // The value stored under `key`, or a default-constructed value.
  virtual V operator[](const K& key) const = 0;
};

// Properties held in an ordered map (byte-wise key order).
template <typename K, typename V>
class SimplePropertyMap : public Properties<K, V> {
 public:
  bool contains(const K& key) const override { return map_.find(key) != map_.end(); }
  V operator[](const K& key) const override {
    auto it = map_.find(key);
    return it == map_.end() ? V() : it->second;
  }

 protected:
  std::map<K, V> map_;
};

// Properties loaded from a configuration file (format above).
class FilePropertyMap : public SimplePropertyMap<std::string, std::string> {
 public:
  // Loads `fileName`. Throws ExceptionFrom<FilePropertyMap> on a syntax error.
  explicit FilePropertyMap(const std::string& fileName);

  // Handles one line (without its line feed). Throws on a syntax error.
  void ProcessLine(std::string line);
};

// Base of every class that reads settings. The first Configurable of a
// process loads the file named by GetConfigurationFileName(); all later ones
// share that map, which is never freed or replaced. If loading throws, the
// exception propagates and the next Configurable tries again.
class Configurable {
 public:
  Configurable();

  // The configured value of `key`, or `defaultValue` when the file does not
  // set the key. A key set to the empty string returns the empty string.
  std::string GetParameter(const std::string& key, const std::string& defaultValue) const;

 private:
  const Properties<std::string, std::string>* properties_;
};

// Longest file name accepted from the environment.
constexpr std::size_t kMaxPathLength = 4096;

// $ZAN_AGENT_CONFIG_FILE when set (even when empty), else
// "/etc/zanagent/zanagent.conf". Throws ExceptionFrom<Configurable> when the
// variable is longer than kMaxPathLength.
std::string GetConfigurationFileName();

// $ZAN_AGENT_STATUS_FILE when set, else "/var/run/zanagent.status". The
// default of the key agent_status_file. Throws ExceptionFrom<Configurable>
// when the variable is longer than kMaxPathLength.
std::string GetDefaultStatusFileName();

// Always "/var/log/zanagent_console.log"; the default of console_file.
std::string GetDefaultConsoleFileName();

// A boolean setting is on only when its value is exactly "true".
inline bool IsTrue(const std::string& value) { return value == "true"; }

#endif  // ZAN_AGENT_CONFIGURABLE_H_
