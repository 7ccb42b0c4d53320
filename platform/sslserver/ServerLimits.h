// Limits shared by both listeners and the serving loop under them.
#ifndef SSLSERVER_SERVERLIMITS_H_
#define SSLSERVER_SERVERLIMITS_H_

// Most connection processes alive at once per listener. Each holds one
// client; the number keeps a flood of connections from exhausting the
// host's processes and memory while leaving ample room for the long-lived
// connections a server keeps (mirror members, queries in flight).
constexpr int kMaxConnectionProcesses = 256;

#endif  // SSLSERVER_SERVERLIMITS_H_
