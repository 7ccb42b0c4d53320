/*
 * Derives an entry's name, port and advertised attributes from the map that a subclass supplies
 * through get_attributes(). Both name() and port() go through the virtual get_attribute(), so
 * overriding that one lookup changes them too.
 */
#include "ServerDatabase.h"

#include <climits>

const char kDefaultName[] = "unknown";
const char kDefaultPort[] = "1972";

std::string ServerEntry::name() const { return get_attribute("name", kDefaultName); }

int ServerEntry::port() const {
  std::string text = get_attribute("port", kDefaultPort);
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
    // Checked after each digit, so value cannot overflow: "99999999999" returns at its tenth
    // digit.
    if (value > INT_MAX) return INT_MAX;
  }
  return static_cast<int>(value);
}

std::string ServerEntry::get_attribute(const std::string& key,
                                       const std::string& default_value) const {
  Attributes attributes = get_attributes();
  auto found = attributes.find(key);
  return found != attributes.end() ? found->second : default_value;
}

ServerEntry::Attributes ServerEntry::GenerateTXTRecordMap() const {
  Attributes record = get_attributes();
  if (record.find("name") == record.end()) record.emplace("name", name());
  return record;
}
