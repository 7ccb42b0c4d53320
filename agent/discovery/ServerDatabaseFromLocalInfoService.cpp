/*
 * Builds the snapshot by walking two runtime enumerators: the database constructor steps through
 * the instances, and each entry's constructor steps through one instance's attribute names,
 * fetching the value of each. Both loops ask for one item at a time and stop when none is fetched.
 * Later lookups read only the copied strings.
 */
#include "ServerDatabaseFromLocalInfoService.h"

#include <cstring>

#include "sysGUID.h"

namespace {

const char kComFailed[] = "COM Failed";

// Most instances the provider is asked for, and its flags.
constexpr int32_t kInstanceLimit = 100000;
constexpr int32_t kInstanceFlags = 0;

// Only negative results count as failures. A Next that reports the end of its list with a
// non-negative status passes, and the fetched count ends the loop.
void Check(COM_HRESULT result) {
  if (result < 0) throw ServerException(kComFailed);
}

// The bytes up to the first 0 byte.
std::string CutAtNul(const std::string& bytes) { return std::string(bytes.c_str()); }

}  // namespace

std::string ToString(utlAutoBSTR& text) {
  uint32_t length = text.Length();
  std::string bytes(length, '\0');
  // Keeps one byte per unit: 0x0141 becomes 0x41.
  for (uint32_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(text.get()[i] & 0xFF);
  return bytes;
}

ServerEntryFromLocalInfoService::ServerEntryFromLocalInfoService(
    utlAutoIf<COM_IInstanceInfo>& instance) {
  utlAutoIf<COM_IEnumBSTR> names;
  Check(instance->EnumAttributeNames(names.Out()));
  for (;;) {
    // Declared inside the loop, so each Next call fills a new holder and the previous name is not
    // carried over.
    utlAutoBSTR name;
    uint32_t fetched = 0;
    Check(names->Next(1, name.Out(), &fetched));
    if (fetched == 0) break;
    utlAutoBSTR value;
    Check(instance->GetAttribute(name.get(), value.Out()));
    attributes_[CutAtNul(ToString(name))] = CutAtNul(ToString(value));
  }
}

// Searches the stored map directly, without the full copy that the base version makes through
// get_attributes().
std::string ServerEntryFromLocalInfoService::get_attribute(const std::string& key,
                                                           const std::string& default_value) const {
  auto found = attributes_.find(key);
  return found != attributes_.end() ? found->second : default_value;
}

ServerDatabaseFromLocalInfoService::ServerDatabaseFromLocalInfoService() {
  COM_Initialize();
  utlAutoIf<COM_IProvideInstanceInfo> provider;
  Check(COM_CreateInstance(COM_CLSID_LocalProvider, nullptr, COM_IID_IProvideInstanceInfo,
                           provider.OutVoid()));
  utlAutoIf<COM_IEnumInstanceInfo> instances;
  Check(provider->EnumInstances(kInstanceLimit, kInstanceFlags, instances.Out()));
  for (;;) {
    utlAutoIf<COM_IInstanceInfo> instance;
    uint32_t fetched = 0;
    Check(instances->Next(1, instance.Out(), &fetched));
    if (fetched == 0) break;
    entries_.push_back(std::make_unique<ServerEntryFromLocalInfoService>(instance));
  }
}

ServerDatabaseFromLocalInfoService::~ServerDatabaseFromLocalInfoService() {
  // Members are destroyed only after this body, so the entries are reset here to be gone before
  // the runtime is uninitialised.
  for (auto& entry : entries_) entry.reset();
  COM_Uninitialize();
}

const ServerEntry& ServerDatabaseFromLocalInfoService::operator[](size_t index) const {
  if (index >= entries_.size()) throw ServerException("Server index out of bounds.");
  return *entries_[index];
}

time_t ServerDatabaseFromLocalInfoService::LastUpdated() const { return time(nullptr); }
