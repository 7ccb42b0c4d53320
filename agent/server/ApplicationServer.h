// The worker's server: a Router in front of the application directory,
// behind the plain listener (or, when `secure`, the TLS listener; never
// both).
//
// Settings: application_server.interface_address (default "*", every
// address), application_server.port (default kDefaultPort),
// secure_application_server.port (default kDefaultSecurePort) and, for TLS,
// ssl.certificate_chain_file, ssl.private_key_password, ssl.private_key_file,
// ssl.certificate_authority_file, ssl.certificate_authority_path and
// ssl.dh_parameters_file (default empty), and
// application_server.request_timeout (see RequestTimeoutMs).
#ifndef ZAN_AGENT_APPLICATIONSERVER_H_
#define ZAN_AGENT_APPLICATIONSERVER_H_

#include <string>

#include "Application.h"
#include "Configurable.h"
#include "Loggable.h"

class ApplicationServer : public Configurable, public Loggable {
 public:
  static const std::string kDefaultPort;        // "2188"
  static const std::string kDefaultSecurePort;  // "2189"

  // Logs "Starting ApplicationServer on " + address + ":" + plain port and
  // serves until the listener stops, normally by the termination exception
  // (ExceptionFrom<Daemon>), which leaves the constructor like any failure
  // to listen. Does not own `directory`.
  ApplicationServer(ApplicationDirectory* directory, bool secure);
};

// The longest a client may take over what comes before its service's own
// protocol (TLS handshake, token, the request of a service that reads one):
// application_server.request_timeout, in whole seconds from 1 to 3600
// (default kDefaultRequestTimeoutSeconds; any other value counts as the
// default), in milliseconds.
inline constexpr unsigned kDefaultRequestTimeoutSeconds = 5;
unsigned RequestTimeoutMs();

#endif  // ZAN_AGENT_APPLICATIONSERVER_H_
