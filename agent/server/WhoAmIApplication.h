// Diagnostic service "ZAN1WHOAMIAP": authenticates the client and tells it
// the subject of its certificate. On a plain connection (or when the client
// cannot be authenticated) it says so instead. The reply ends with "Done."
// without a line feed.
#ifndef ZAN_AGENT_WHOAMIAPPLICATION_H_
#define ZAN_AGENT_WHOAMIAPPLICATION_H_

#include "Application.h"

class WhoAmIApplication : public Application {
 public:
  void Serve(Connection* connection) override;
};

#endif  // ZAN_AGENT_WHOAMIAPPLICATION_H_
