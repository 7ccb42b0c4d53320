// Service "ZAN1STATUSAP": tells the client which agent version runs here.
//
// The reply is one codec message (version 1, size format 2) with the items
// "Version" and the agent's version string, 29 bytes on the wire. Nothing
// is read from the client.
#ifndef ZAN_AGENT_STATUSAPPLICATION_H_
#define ZAN_AGENT_STATUSAPPLICATION_H_

#include <string>

#include "Application.h"

class StatusApplication : public Application {
 public:
  // Encodes the reply once, in the worker, so that each connection process
  // only writes it.
  StatusApplication();
  void Serve(Connection* connection) override;

 private:
  const std::string reply_;
};

#endif  // ZAN_AGENT_STATUSAPPLICATION_H_
