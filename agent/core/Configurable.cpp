/*
 * Loads the settings once and answers lookups from them. The first Configurable resolves the file
 * name and parses the file into a map kept behind a file-level pointer; later ones copy that
 * pointer, so changes to the environment or the file after a successful load have no effect.
 */
#include "Configurable.h"

#include <cstdlib>
#include <fstream>

#include "Exception.h"

namespace {

const char kDefaultConfigurationFile[] = "/etc/zanagent/zanagent.conf";
const char kDefaultStatusFile[] = "/var/run/zanagent.status";
const char kDefaultConsoleFile[] = "/var/log/zanagent_console.log";

// The process-wide configuration; null until the first successful load.
const FilePropertyMap* GlobalProperties = nullptr;

std::string FileNameFromEnvironment(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  if (value == nullptr) return fallback;
  std::string name(value);
  // A name of exactly 4096 characters passes; 4097 throws.
  if (name.size() > kMaxPathLength) {
    throw ExceptionFrom<Configurable>(std::string("The file name in ") + variable +
                                      " is too long.");
  }
  return name;
}

}  // namespace

FilePropertyMap::FilePropertyMap(const std::string& fileName) {
  // A failed open raises nothing here: the first getline fails and the map stays empty.
  std::ifstream in(fileName, std::ios::in | std::ios::binary);
  std::string line;
  // getline fails only at end of file (nothing read) or on a read error;
  // a last line without a line feed is still delivered.
  while (std::getline(in, line)) {
    ProcessLine(line);
  }
}

void FilePropertyMap::ProcessLine(std::string line) {
  // Runs before the syntax check, so "a=" is dropped silently, while "ab=" stores an empty value
  // for "ab".
  if (line.size() <= 2) return;
  if (line[0] == '#') return;
  std::string::size_type eq = line.find('=');
  if (eq == std::string::npos) {
    throw ExceptionFrom<FilePropertyMap>("Syntax error in configuration property file.");
  }
  // For "x=1=2" the key is "x" and the value "1=2".
  map_[line.substr(0, eq)] = line.substr(eq + 1);
}

Configurable::Configurable() {
  if (GlobalProperties == nullptr) {
    GlobalProperties = new FilePropertyMap(GetConfigurationFileName());
  }
  properties_ = GlobalProperties;
}

std::string Configurable::GetParameter(const std::string& key,
                                       const std::string& defaultValue) const {
  // Asks contains first because operator[] gives an empty string for a missing key too, which
  // would hide the default.
  if (properties_->contains(key)) return (*properties_)[key];
  return defaultValue;
}

std::string GetConfigurationFileName() {
  return FileNameFromEnvironment("ZAN_AGENT_CONFIG_FILE", kDefaultConfigurationFile);
}

std::string GetDefaultStatusFileName() {
  return FileNameFromEnvironment("ZAN_AGENT_STATUS_FILE", kDefaultStatusFile);
}

std::string GetDefaultConsoleFileName() { return kDefaultConsoleFile; }
