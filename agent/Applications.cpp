/*
 * Turns configuration switches into registered applications: Add creates each one and stores it in
 * the shared owned_ list before handing the registrar a bare pointer. An application whose switch
 * is off is never created, so its token stays unregistered.
 */
#include "Applications.h"

#include "ArbiterApplication.h"
#include "EchoApplication.h"
#include "InstanceQueryApplication.h"
#include "JsonHttpResponder.h"
#include "MirrorApplication.h"
#include "StatusApplication.h"
#include "WebServerApplication.h"
#include "WhoAmIApplication.h"

void Applications::RegisterApplications(ApplicationRegistrar* registrar) {
  Add<StatusApplication>(registrar, "ZAN1STATUSAP");
  if (IsTrue(GetParameter("mirroring.enabled", "true"))) {
    // Instance query, mirror remote control and arbiter, in this order.
    Add<InstanceQueryApplication>(registrar, "ZAN1QUERYINS");
    // The trailing space belongs to the token: it pads the name to twelve characters, the length
    // of the other tokens here.
    Add<MirrorApplication>(registrar, "ZAN1REMCTRL ");
    Add<ArbiterApplication>(registrar, "ZAN1ARBITER ");
  }
  if (IsTrue(GetParameter("http_server.enabled", "true"))) {
    // The responder lives as long as the web server that uses it.
    auto* responder = Keep<JsonHttpResponder>();
    Add<WebServerApplication>(
        registrar, "GET /agent/1", responder, std::string(),
        WebServerApplication::HeadTimeoutFrom(GetParameter("http_server.head_timeout_ms", "")));
  }
  if (IsTrue(GetParameter("debug", "false"))) {
    Add<EchoApplication>(registrar, "ZAN1ECHOAPPL");
    Add<WhoAmIApplication>(registrar, "ZAN1WHOAMIAP");
  }
}
