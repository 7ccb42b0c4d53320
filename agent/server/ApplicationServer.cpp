/*
 * Reads the listener settings and serves from inside the constructor. The Router and the chosen
 * listener are local objects: the listener holds a pointer to the router, which is declared first
 * and so outlives it. One request timeout goes to both the router and the TLS handshake.
 */
#include "ApplicationServer.h"

#include "Router.h"
#include "SSLServer.h"
#include "SocketServer.h"

const std::string ApplicationServer::kDefaultPort = "2188";
const std::string ApplicationServer::kDefaultSecurePort = "2189";

unsigned RequestTimeoutMs() {
  const std::string text = Configurable().GetParameter("application_server.request_timeout", "");
  unsigned seconds = 0;
  for (char c : text) {
    // Checking the value before it is multiplied keeps it at 3600 * 10 + 9 = 36,009 or less, so a
    // long row of digits cannot overflow. "36000" still gets through the loop and is caught by the
    // range check below, giving 5,000 ms.
    if (c < '0' || c > '9' || seconds > 3600) {
      seconds = 0;
      break;
    }
    seconds = seconds * 10 + static_cast<unsigned>(c - '0');
  }
  if (seconds < 1 || seconds > 3600) seconds = kDefaultRequestTimeoutSeconds;
  return seconds * 1000;
}

ApplicationServer::ApplicationServer(ApplicationDirectory* directory, bool secure) {
  const unsigned requestTimeoutMs = RequestTimeoutMs();
  Router router(directory, requestTimeoutMs);
  const std::string address = GetParameter("application_server.interface_address", "*");
  const std::string port = GetParameter("application_server.port", kDefaultPort);
  LogMessage("Starting ApplicationServer on " + address + ":" + port, Notice);
  const std::string securePort = GetParameter("secure_application_server.port", kDefaultSecurePort);
  if (secure) {
    SSLParameters parameters;
    parameters.certificate_chain_file = GetParameter("ssl.certificate_chain_file", "");
    parameters.private_key_password = GetParameter("ssl.private_key_password", "");
    parameters.private_key_file = GetParameter("ssl.private_key_file", "");
    parameters.certificate_authority_file = GetParameter("ssl.certificate_authority_file", "");
    parameters.certificate_authority_path = GetParameter("ssl.certificate_authority_path", "");
    parameters.dh_parameters_file = GetParameter("ssl.dh_parameters_file", "");
    parameters.handshake_timeout_ms = requestTimeoutMs;
    SSLServer server(&router, std::move(parameters), securePort, address);
  } else {
    SocketServer server(&router, port, address);
  }
}
