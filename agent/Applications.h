// Which applications the agent offers, and under which tokens.
//
// RegisterApplications creates the applications the configuration enables
// and registers them, in this order:
//   "ZAN1STATUSAP"  StatusApplication             always
//   "ZAN1QUERYINS"  InstanceQueryApplication      mirroring.enabled (default "true")
//   (mirroring.enabled: the other mirror applications)
//   "GET /agent/1"  WebServerApplication          http_server.enabled (default "true")
//   "ZAN1ECHOAPPL"  EchoApplication               debug (default "false")
//   "ZAN1WHOAMIAP"  WhoAmIApplication             debug
// A switch is on only when its value is exactly "true". The Applications
// object owns what it creates, so it must outlive the server that uses
// them.
#ifndef ZAN_AGENT_APPLICATIONS_H_
#define ZAN_AGENT_APPLICATIONS_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Application.h"
#include "Configurable.h"
#include "Loggable.h"
#include "upper_case.h"

class Applications : public Configurable, public Loggable {
 public:
  // Creates and registers the enabled applications. An exception while
  // creating one leaves at once; those registered before it stay.
  void RegisterApplications(ApplicationRegistrar* registrar);

 private:
  // Creates an App, keeps it, and registers it under `token`.
  template <typename App, typename... Args>
  App* Add(ApplicationRegistrar* registrar, const Token& token, Args&&... args) {
    auto application = std::make_shared<App>(std::forward<Args>(args)...);
    owned_.push_back(application);
    registrar->Register(token, application.get());
    return application.get();
  }

  // Creates an object that applications use, and keeps it as long as them.
  template <typename T, typename... Args>
  T* Keep(Args&&... args) {
    auto object = std::make_shared<T>(std::forward<Args>(args)...);
    owned_.push_back(object);
    return object.get();
  }

  std::vector<std::shared_ptr<void>> owned_;
};

#endif  // ZAN_AGENT_APPLICATIONS_H_
