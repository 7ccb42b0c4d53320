// Service "ZAN1STATUSAP": tells the client which agent version runs here.
//
// The reply is one codec message (version 1, size format 2) with the items
// "Version" and the agent's version string, 29 bytes on the wire. Nothing
// is read from the client.
#ifndef ZAN_AGENT_STATUSAPPLICATION_H_
#define ZAN_AGENT_STATUSAPPLICATION_H_

#include "Application.h"

class StatusApplication : public Application {
 public:
  void Serve(Connection* connection) override;
};

#endif  // ZAN_AGENT_STATUSAPPLICATION_H_
