// Mirror remote control ("ZAN1REMCTRL "): a mirror member on another host
// names the installation directory of a Quarn instance on this host, and
// the process serving the connection becomes that installation's own
// per-instance agent, <directory>/bin/vyragent, which takes the connected
// socket over (its descriptor number travels on the command line).
//
// This is the one service that starts a program named by a network peer:
// only a directory that the root-owned, not group- or world-writable
// instance registry names is ever used, compared byte for byte.
//
// It must be served in a process of its own per connection: it changes
// that process's standard output, standard error and environment, and on
// success replaces the process image. The started program inherits the
// socket and the standard streams, and no other descriptor of the agent.
#ifndef ZAN_AGENT_REGISTRY_MIRRORAPPLICATION_H_
#define ZAN_AGENT_REGISTRY_MIRRORAPPLICATION_H_

#include "Application.h"
#include "Configurable.h"
#include "Loggable.h"

class MirrorApplication : public Application, public Loggable, public Configurable {
 public:
  // Runs HandleConnection on the connection's socket. Needs a plain socket
  // connection (GetHandle throws on TLS).
  void Serve(Connection* connection) override;

  // The exchange and the start. Returns when the request was refused or the
  // start failed; does not return when the per-instance agent runs. Throws
  // ExceptionFrom<MirrorApplication> when the output or environment of the
  // new program cannot be prepared.
  void HandleConnection(int socket);
};

#endif  // ZAN_AGENT_REGISTRY_MIRRORAPPLICATION_H_
