// The instance database built from the component runtime's instance
// information service.
//
// The constructor takes the whole snapshot: it initialises the runtime,
// asks the local provider for its instances and copies every instance's
// attributes. Any failing runtime call throws ServerException "COM Failed";
// the entries built so far are freed, and the runtime is left initialised.
// The destructor frees the entries in order and then uninitialises the
// runtime.
//
// Runtime strings become byte strings unit by unit, keeping the low 8 bits
// of each unit; names and values are cut at their first 0 byte when stored.
// A name that appears again replaces the earlier value.
#ifndef ZAN_AGENT_SERVERDATABASEFROMLOCALINFOSERVICE_H_
#define ZAN_AGENT_SERVERDATABASEFROMLOCALINFOSERVICE_H_

#include <memory>
#include <string>
#include <vector>

#include "ServerDatabase.h"
#include "quarncom/utlAuto.h"

// The bytes of a runtime string: one byte per unit, its low 8 bits. An
// empty or null string gives "".
std::string ToString(utlAutoBSTR& text);

class ServerEntryFromLocalInfoService : public ServerEntry {
 public:
  // Reads every attribute of `instance`; throws ServerException "COM
  // Failed" when the runtime fails.
  explicit ServerEntryFromLocalInfoService(utlAutoIf<COM_IInstanceInfo>& instance);

  std::string get_attribute(const std::string& key,
                            const std::string& default_value) const override;
  Attributes get_attributes() const override { return attributes_; }

 private:
  Attributes attributes_;
};

class ServerDatabaseFromLocalInfoService : public ServerDatabase {
 public:
  ServerDatabaseFromLocalInfoService();
  ~ServerDatabaseFromLocalInfoService() override;
  ServerDatabaseFromLocalInfoService(const ServerDatabaseFromLocalInfoService&) = delete;
  ServerDatabaseFromLocalInfoService& operator=(const ServerDatabaseFromLocalInfoService&) = delete;

  size_t size() const override { return entries_.size(); }
  const ServerEntry& operator[](size_t index) const override;
  // The current time: the snapshot is taken at construction and callers
  // read it at once.
  time_t LastUpdated() const override;

 private:
  std::vector<std::unique_ptr<ServerEntry>> entries_;
};

#endif  // ZAN_AGENT_SERVERDATABASEFROMLOCALINFOSERVICE_H_
