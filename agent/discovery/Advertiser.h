// Announces the local instances through the DNS-SD plug-in
// libbonjouradvertiser.so, loaded at run time.
//
// Every refresh withdraws all announcements in force and announces every
// instance of a fresh instance database, in database order, so instances
// that were added or removed are picked up. The plug-in's two functions are
// looked up at every call: a plug-in without "Delist" serves the first
// refresh and fails the next one.
#ifndef ZAN_AGENT_DISCOVERY_ADVERTISER_H_
#define ZAN_AGENT_DISCOVERY_ADVERTISER_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "Advertisement.h"
#include "ExternalLibrary.h"

class ServerEntry;

// File name of the plug-in; the loader's search path decides where it is.
extern const char kAdvertiserLibrary[];

class AdvertiserImplementation {
 public:
  // Loads the plug-in; throws ExceptionFrom<ExternalLibrary> "Couldn't load
  // library".
  AdvertiserImplementation();
  // Withdraws every announcement in force, then unloads the plug-in.
  ~AdvertiserImplementation();
  AdvertiserImplementation(const AdvertiserImplementation&) = delete;
  AdvertiserImplementation& operator=(const AdvertiserImplementation&) = delete;

  // Hands the record to the plug-in's "Advertise"; returns its handle.
  std::int32_t Advertise(Advertisement* advertisement);
  // Announces one instance and keeps the handle.
  void AdvertiseServer(const ServerEntry& entry);
  // Announces every instance of a fresh instance database, in its order.
  // Throws ServerException "COM Failed" when the database cannot be built.
  void AdvertiseAllServers();
  // Hands the handle to the plug-in's "Delist".
  void Delist(std::int32_t handle);
  // Withdraws every announcement in force, in the order they were made.
  void Clear();
  // Clear(), then AdvertiseAllServers().
  void Refresh();

 private:
  ExternalLibrary library_;
  // Handles of the announcements in force, oldest first.
  std::vector<std::int32_t> handles_;
};

class Advertiser {
 public:
  Advertiser();
  ~Advertiser();
  void Refresh();

 private:
  std::unique_ptr<AdvertiserImplementation> implementation_;
};

// The record announced for one instance: its name, the service type, the low
// 16 bits of its port and its TXT record map.
Advertisement MakeAdvertisement(const ServerEntry& entry);

#endif  // ZAN_AGENT_DISCOVERY_ADVERTISER_H_
