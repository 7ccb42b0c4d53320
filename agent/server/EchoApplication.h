// Diagnostic service "ZAN1ECHOAPPL": a welcome line, then every chunk the
// client sends comes back exactly as received. Ends when the client closes
// (the read throws "Couldn't read string.").
#ifndef ZAN_AGENT_ECHOAPPLICATION_H_
#define ZAN_AGENT_ECHOAPPLICATION_H_

#include "Application.h"

class EchoApplication : public Application {
 public:
  void Serve(Connection* connection) override;
};

#endif  // ZAN_AGENT_ECHOAPPLICATION_H_
