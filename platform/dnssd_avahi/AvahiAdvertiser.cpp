// The DNS-SD plug-in over the Avahi daemon (through its client library and
// the system message bus).
//
// Each advertisement is one entry group holding one service; its handle is a
// number counted from 1. The client runs its event loop on a thread of its
// own, so the caller may sleep between calls; every call takes the loop's
// lock. A name another host already uses is replaced by the daemon's
// alternative ("NAME #2", ...). The daemon may be absent, go away or
// restart: the records are kept and announced again as soon as the client
// is connected, the outage is logged once, and a client that failed is
// created anew at the next call.
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <syslog.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "Advertisement.h"

namespace {

// Bound on renamings after collisions for one record.
constexpr int kMaxRenames = 32;

struct Service {
  std::string name;  // the name announced now (an alternative after a collision)
  std::string type;
  std::uint16_t port = 0;
  std::map<std::string, std::string> txt;
  AvahiEntryGroup* group = nullptr;
  int renames = 0;
  bool refused = false;  // the daemon refused the record; not tried again
};

struct State {
  AvahiThreadedPoll* poll = nullptr;
  AvahiClient* client = nullptr;
  bool client_failed = false;
  bool outage_logged = false;
  std::map<std::int32_t, Service> services;
  std::int32_t next_handle = 1;
  std::set<std::string> refusals_logged;
};

State state;

void Log(int priority, const std::string& text) {
  syslog(LOG_DAEMON | priority, "DNS-SD: %s", text.c_str());
}

void LogOutage(const std::string& why) {
  if (state.outage_logged) return;
  state.outage_logged = true;
  Log(LOG_WARNING, "the DNS-SD daemon is not available (" + why +
                       "); the instances are announced when it is back");
}

void GroupCallback(AvahiEntryGroup* group, AvahiEntryGroupState group_state, void* userdata);

// Adds the record to its (empty) group and commits it; renames it on a
// local collision. Called with the loop's lock held (or on the loop thread).
void Publish(std::int32_t handle, Service* service) {
  AvahiStringList* txt = nullptr;
  for (auto it = service->txt.rbegin(); it != service->txt.rend(); ++it) {
    txt = avahi_string_list_add_pair_arbitrary(
        txt, it->first.c_str(), reinterpret_cast<const std::uint8_t*>(it->second.data()),
        it->second.size());
  }
  int result = AVAHI_OK;
  for (;;) {
    result = avahi_entry_group_add_service_strlst(
        service->group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
        service->name.c_str(), service->type.c_str(), nullptr, nullptr, service->port, txt);
    if (result != AVAHI_ERR_COLLISION || ++service->renames > kMaxRenames) break;
    char* alternative = avahi_alternative_service_name(service->name.c_str());
    service->name = alternative;
    avahi_free(alternative);
    avahi_entry_group_reset(service->group);
  }
  avahi_string_list_free(txt);
  if (result == AVAHI_OK) result = avahi_entry_group_commit(service->group);
  if (result != AVAHI_OK) {
    if (state.refusals_logged.insert(service->name).second) {
      Log(LOG_WARNING, "cannot announce \"" + service->name + "\": " + avahi_strerror(result));
    }
    avahi_entry_group_free(service->group);
    service->group = nullptr;
    service->refused = true;
  }
  (void)handle;
}

void Register(AvahiClient* client, std::int32_t handle, Service* service) {
  if (service->group != nullptr || service->refused) return;
  service->group = avahi_entry_group_new(client, GroupCallback,
                                         reinterpret_cast<void*>(static_cast<intptr_t>(handle)));
  if (service->group == nullptr) return;  // tried again when the client runs again
  Publish(handle, service);
}

void DropGroups() {
  for (auto& [handle, service] : state.services) {
    if (service.group != nullptr) avahi_entry_group_free(service.group);
    service.group = nullptr;
  }
}

void GroupCallback(AvahiEntryGroup* group, AvahiEntryGroupState group_state, void* userdata) {
  auto handle = static_cast<std::int32_t>(reinterpret_cast<intptr_t>(userdata));
  auto found = state.services.find(handle);
  if (found == state.services.end() || found->second.group != group) return;
  Service& service = found->second;
  if (group_state == AVAHI_ENTRY_GROUP_COLLISION) {
    // Another host announces this name: take the next alternative.
    if (++service.renames > kMaxRenames) return;
    char* alternative = avahi_alternative_service_name(service.name.c_str());
    service.name = alternative;
    avahi_free(alternative);
    avahi_entry_group_reset(group);
    Publish(handle, &service);
  } else if (group_state == AVAHI_ENTRY_GROUP_FAILURE) {
    Log(LOG_WARNING, "announcing \"" + service.name + "\" failed: " +
                         avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group))));
  }
}

void ClientCallback(AvahiClient* client, AvahiClientState client_state, void*) {
  switch (client_state) {
    case AVAHI_CLIENT_S_RUNNING:
      state.outage_logged = false;
      for (auto& [handle, service] : state.services) Register(client, handle, &service);
      break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
      // The host name changes: announce again once it is settled.
      DropGroups();
      break;
    case AVAHI_CLIENT_CONNECTING:
      DropGroups();
      LogOutage("waiting for it");
      break;
    case AVAHI_CLIENT_FAILURE:
      DropGroups();
      state.client_failed = true;
      LogOutage(avahi_strerror(avahi_client_errno(client)));
      break;
  }
}

// Starts the event loop once and (again) the client when there is none or it
// failed. Called with the loop's lock held.
void Connect() {
  if (state.client != nullptr && !state.client_failed) return;
  if (state.client != nullptr) {
    avahi_client_free(state.client);
    state.client = nullptr;
  }
  state.client_failed = false;
  for (auto& [handle, service] : state.services) service.group = nullptr;
  int error = 0;
  state.client = avahi_client_new(avahi_threaded_poll_get(state.poll), AVAHI_CLIENT_NO_FAIL,
                                  ClientCallback, nullptr, &error);
  if (state.client == nullptr) LogOutage(avahi_strerror(error));
}

bool StartLoop() {
  if (state.poll != nullptr) return true;
  state.poll = avahi_threaded_poll_new();
  if (state.poll == nullptr) return false;
  if (avahi_threaded_poll_start(state.poll) < 0) {
    avahi_threaded_poll_free(state.poll);
    state.poll = nullptr;
    return false;
  }
  return true;
}

// Withdraws everything when the plug-in is unloaded or the process ends.
__attribute__((destructor)) void Shutdown() {
  if (state.poll == nullptr) return;
  avahi_threaded_poll_stop(state.poll);
  DropGroups();
  state.services.clear();
  if (state.client != nullptr) avahi_client_free(state.client);
  state.client = nullptr;
  avahi_threaded_poll_free(state.poll);
  state.poll = nullptr;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) std::int32_t Advertise(
    Advertisement* advertisement) {
  if (!StartLoop()) {
    LogOutage("no event loop");
    return 0;
  }
  avahi_threaded_poll_lock(state.poll);
  std::int32_t handle = state.next_handle++;
  if (state.next_handle <= 0) state.next_handle = 1;
  Service& service = state.services[handle];
  service.name = advertisement->name;
  service.type = advertisement->serviceType;
  service.port = advertisement->port;
  service.txt = advertisement->txtRecord;
  Connect();
  if (state.client != nullptr && avahi_client_get_state(state.client) == AVAHI_CLIENT_S_RUNNING) {
    Register(state.client, handle, &service);
  }
  avahi_threaded_poll_unlock(state.poll);
  return handle;
}

extern "C" __attribute__((visibility("default"))) void Delist(std::int32_t handle) {
  if (state.poll == nullptr) return;
  avahi_threaded_poll_lock(state.poll);
  auto found = state.services.find(handle);
  if (found != state.services.end()) {
    if (found->second.group != nullptr) avahi_entry_group_free(found->second.group);
    state.services.erase(found);
  }
  avahi_threaded_poll_unlock(state.poll);
}
