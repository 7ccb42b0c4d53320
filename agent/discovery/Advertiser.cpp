#include "Advertiser.h"

#include "ServerDatabase.h"
#include "ServerDatabaseFromLocalInfoService.h"

const char kAdvertiserLibrary[] = "libbonjouradvertiser.so";

Advertisement MakeAdvertisement(const ServerEntry& entry) {
  Advertisement advertisement;
  advertisement.name = entry.name();
  advertisement.serviceType = kServiceType;
  advertisement.port = static_cast<std::uint16_t>(static_cast<unsigned>(entry.port()) & 0xFFFFu);
  advertisement.txtRecord = entry.GenerateTXTRecordMap();
  return advertisement;
}

AdvertiserImplementation::AdvertiserImplementation() : library_(kAdvertiserLibrary) {}

AdvertiserImplementation::~AdvertiserImplementation() {
  // A plug-in that lost "Delist" cannot withdraw anything; the library is
  // still closed.
  try {
    Clear();
  } catch (const Exception&) {
  }
}

std::int32_t AdvertiserImplementation::Advertise(Advertisement* advertisement) {
  AdvertiseFunction advertise = nullptr;
  library_.GetFunction("Advertise", &advertise);
  return advertise(advertisement);
}

void AdvertiserImplementation::AdvertiseServer(const ServerEntry& entry) {
  auto advertisement = std::make_unique<Advertisement>(MakeAdvertisement(entry));
  handles_.push_back(Advertise(advertisement.get()));
}

void AdvertiserImplementation::AdvertiseAllServers() {
  ServerDatabaseFromLocalInfoService database;
  for (size_t i = 0; i < database.size(); ++i) AdvertiseServer(database[i]);
}

void AdvertiserImplementation::Delist(std::int32_t handle) {
  DelistFunction delist = nullptr;
  library_.GetFunction("Delist", &delist);
  delist(handle);
}

void AdvertiserImplementation::Clear() {
  // A handle leaves the list only once it has been handed to the plug-in,
  // so a failure part-way leaves exactly the announcements still in force.
  while (!handles_.empty()) {
    Delist(handles_.front());
    handles_.erase(handles_.begin());
  }
}

void AdvertiserImplementation::Refresh() {
  Clear();
  AdvertiseAllServers();
}

Advertiser::Advertiser() : implementation_(std::make_unique<AdvertiserImplementation>()) {}

Advertiser::~Advertiser() = default;

void Advertiser::Refresh() { implementation_->Refresh(); }
