// "ZAN1QUERYINS": where an instance is installed and which port it serves.
//
// After the token the client sends one codec message with exactly one
// item, the instance name (at most 126 bytes: the message is read with
// size format 2 at most and 128 bytes of items in all). The agent answers
// with one message (version 1, size format 2): "OK", the instance's
// directory and its port, for the first instance in a fresh instance
// database whose name equals the requested one ignoring ASCII case and
// whose directory is not empty; otherwise "ERR", "instance not found".
// A request that cannot be read or understood is answered the same way and
// logs "Failed to process request.". When the instance information service
// fails, its ServerException leaves Serve and no answer is sent.
#ifndef ZAN_AGENT_INSTANCEQUERYAPPLICATION_H_
#define ZAN_AGENT_INSTANCEQUERYAPPLICATION_H_

#include "Application.h"
#include "Loggable.h"

class InstanceQueryApplication : public Application, public Loggable {
 public:
  void Serve(Connection* connection) override;
};

#endif  // ZAN_AGENT_INSTANCEQUERYAPPLICATION_H_
