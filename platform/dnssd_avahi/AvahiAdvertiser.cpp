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
//
// The agent renews its announcements by withdrawing all of them and
// announcing them again at once. A fresh announcement is probed on the
// network for about a second before it is visible, so a withdrawn record is
// kept for a short grace period: announced again unchanged within it, the
// record keeps its entry group and stays visible throughout; otherwise it is
// withdrawn when the period ends.
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <syslog.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Advertisement.h"

namespace {

// Bound on renamings after collisions for one record.
constexpr int kMaxRenames = 32;

// How long a withdrawn record waits to be announced again unchanged.
constexpr unsigned kGraceMs = 1000;

struct Service {
  std::string requested;  // the name the agent asked for
  std::string name;       // the name announced now (an alternative after a collision)
  std::string type;
  std::uint16_t port = 0;
  std::map<std::string, std::string> txt;
  AvahiEntryGroup* group = nullptr;
  int renames = 0;
  bool refused = false;   // the daemon refused the record: its group stays empty
  timeval withdraw_at{};  // end of its grace period, once withdrawn
};

struct State {
  AvahiThreadedPoll* poll = nullptr;
  AvahiClient* client = nullptr;
  bool client_failed = false;
  bool outage_logged = false;
  std::map<std::int32_t, Service> services;
  std::int32_t next_handle = 1;
  std::set<std::string> refusals_logged;
  // Withdrawn records in their grace period, oldest first.
  std::vector<Service> withdrawn;
  AvahiTimeout* grace_timer = nullptr;
  bool grace_timer_armed = false;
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
void Publish(Service* service) {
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
    // The group stays (empty) until the record is withdrawn: this may run
    // inside the group's own callback, where it must not be freed.
    avahi_entry_group_reset(service->group);
    service->refused = true;
  }
}

void Register(AvahiClient* client, Service* service) {
  if (service->group != nullptr || service->refused) return;
  service->group = avahi_entry_group_new(client, GroupCallback, nullptr);
  if (service->group == nullptr) return;  // tried again when the client runs again
  Publish(service);
}

void DropGroups() {
  for (auto& [handle, service] : state.services) {
    if (service.group != nullptr) avahi_entry_group_free(service.group);
    service.group = nullptr;
  }
  for (Service& service : state.withdrawn) {
    if (service.group != nullptr) avahi_entry_group_free(service.group);
  }
  state.withdrawn.clear();
}

bool SameRecord(const Service& service, const Advertisement& advertisement) {
  return service.requested == advertisement.name && service.type == advertisement.serviceType &&
         service.port == advertisement.port && service.txt == advertisement.txtRecord;
}

void ArmGraceTimer(const timeval& when);

// Withdraws every record whose grace period is over; waits for the next.
void GraceEnded(AvahiTimeout*, void*) {
  state.grace_timer_armed = false;
  const timeval* next = nullptr;
  for (auto it = state.withdrawn.begin(); it != state.withdrawn.end();) {
    if (avahi_age(&it->withdraw_at) >= 0) {
      if (it->group != nullptr) avahi_entry_group_free(it->group);
      it = state.withdrawn.erase(it);
    } else {
      if (next == nullptr || avahi_timeval_compare(&it->withdraw_at, next) < 0) {
        next = &it->withdraw_at;
      }
      ++it;
    }
  }
  if (next != nullptr) ArmGraceTimer(*next);
}

void ArmGraceTimer(const timeval& when) {
  const AvahiPoll* api = avahi_threaded_poll_get(state.poll);
  if (state.grace_timer == nullptr) {
    state.grace_timer = api->timeout_new(api, &when, GraceEnded, nullptr);
  } else {
    api->timeout_update(state.grace_timer, &when);
  }
  state.grace_timer_armed = state.grace_timer != nullptr;
}

// Keeps a withdrawn record for its grace period.
void Withdraw(Service service) {
  avahi_elapse_time(&service.withdraw_at, kGraceMs, 0);
  state.withdrawn.push_back(std::move(service));
  if (!state.grace_timer_armed) ArmGraceTimer(state.withdrawn.back().withdraw_at);
  // Without a timer nothing could withdraw it later: at once, then.
  if (!state.grace_timer_armed) {
    if (state.withdrawn.back().group != nullptr) {
      avahi_entry_group_free(state.withdrawn.back().group);
    }
    state.withdrawn.pop_back();
  }
}

// The group's record: among those in force, or withdrawn in their grace
// period (a kept record changes its handle, so the group is the key).
Service* ServiceOf(AvahiEntryGroup* group) {
  for (auto& [handle, service] : state.services) {
    if (service.group == group) return &service;
  }
  for (Service& service : state.withdrawn) {
    if (service.group == group) return &service;
  }
  return nullptr;
}

void GroupCallback(AvahiEntryGroup* group, AvahiEntryGroupState group_state, void*) {
  Service* found = ServiceOf(group);
  if (found == nullptr) return;
  Service& service = *found;
  if (group_state == AVAHI_ENTRY_GROUP_COLLISION) {
    // Another host announces this name: take the next alternative.
    if (++service.renames > kMaxRenames) return;
    char* alternative = avahi_alternative_service_name(service.name.c_str());
    service.name = alternative;
    avahi_free(alternative);
    avahi_entry_group_reset(group);
    Publish(&service);
  } else if (group_state == AVAHI_ENTRY_GROUP_FAILURE) {
    Log(LOG_WARNING, "announcing \"" + service.name + "\" failed: " +
                         avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group))));
  }
}

void ClientCallback(AvahiClient* client, AvahiClientState client_state, void*) {
  switch (client_state) {
    case AVAHI_CLIENT_S_RUNNING:
      state.outage_logged = false;
      for (auto& [handle, service] : state.services) Register(client, &service);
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
  state.withdrawn.clear();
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
  if (state.grace_timer != nullptr) {
    avahi_threaded_poll_get(state.poll)->timeout_free(state.grace_timer);
    state.grace_timer = nullptr;
  }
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
  Connect();
  Service* kept = nullptr;
  for (auto it = state.withdrawn.begin(); it != state.withdrawn.end(); ++it) {
    if (SameRecord(*it, *advertisement)) {
      kept = &(state.services[handle] = std::move(*it));
      state.withdrawn.erase(it);
      break;
    }
  }
  Service& service = kept != nullptr ? *kept : state.services[handle];
  if (kept == nullptr) {
    service.requested = advertisement->name;
    service.name = advertisement->name;
    service.type = advertisement->serviceType;
    service.port = advertisement->port;
    service.txt = advertisement->txtRecord;
  }
  if (state.client != nullptr && avahi_client_get_state(state.client) == AVAHI_CLIENT_S_RUNNING) {
    Register(state.client, &service);
  }
  avahi_threaded_poll_unlock(state.poll);
  return handle;
}

extern "C" __attribute__((visibility("default"))) void Delist(std::int32_t handle) {
  if (state.poll == nullptr) return;
  avahi_threaded_poll_lock(state.poll);
  auto found = state.services.find(handle);
  if (found != state.services.end()) {
    if (found->second.group != nullptr) Withdraw(std::move(found->second));
    state.services.erase(found);
  }
  avahi_threaded_poll_unlock(state.poll);
}
