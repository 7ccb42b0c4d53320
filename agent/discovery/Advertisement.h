// The record the agent hands to the DNS-SD plug-in for one instance, and the
// two functions the plug-in exports. The plug-in is built against this very
// header, so the record crosses the library boundary as this object, by
// pointer; it is valid only during the call and the plug-in copies what it
// keeps.
#ifndef ZAN_AGENT_DISCOVERY_ADVERTISEMENT_H_
#define ZAN_AGENT_DISCOVERY_ADVERTISEMENT_H_

#include <cstdint>
#include <map>
#include <string>

struct Advertisement {
  std::string name;                              // the instance's name
  std::string serviceType;                       // always kServiceType
  std::uint16_t port = 0;                        // the low 16 bits of the instance's port
  std::map<std::string, std::string> txtRecord;  // the instance's TXT attributes
};

// The DNS-SD service type of every instance.
inline constexpr char kServiceType[] = "_zani._tcp";

// The plug-in's exports, looked up by these names:
//   "Advertise": announces the record; returns a handle for Delist.
//   "Delist":    withdraws the announcement of a handle Advertise returned.
extern "C" {
using AdvertiseFunction = std::int32_t (*)(Advertisement* advertisement);
using DelistFunction = void (*)(std::int32_t handle);
}

#endif  // ZAN_AGENT_DISCOVERY_ADVERTISEMENT_H_
