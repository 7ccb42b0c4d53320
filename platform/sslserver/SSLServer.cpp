/*
 * Serves TLS by putting a TlsHandler between the shared listening loop and an SSLApplication. The
 * SSLServer constructor builds one SSL_CTX and then runs the loop; each forked connection process
 * inherits that context and makes its own SSL object from it. Serve() runs the handshake in
 * Accept(), then the application, then the closing alert. Setup failures throw with OpenSSL's
 * reason, whereas a failed handshake only becomes the exit status of its connection process.
 */
#include "SSLServer.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "Listener.h"

namespace {

// Identifies this server's sessions; required once client certificates are
// verified.
const unsigned char kSessionContext[] = "sslserver";

// TLS 1.2 suites with ephemeral key exchange and an AEAD cipher.
const char kCipherList[] =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305:DHE-RSA-AES128-GCM-SHA256";

struct ContextDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using ContextPtr = std::unique_ptr<SSL_CTX, ContextDeleter>;

// OpenSSL's reason for the last failure, and an empty error queue.
std::string TakeOpenSSLError() {
  // Takes the oldest queued entry, usually the one nearest the cause. The rest are dropped below,
  // so that they cannot be reported as the reason for a later failure.
  unsigned long code = ERR_get_error();
  std::string text = "unknown error";
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text = buffer;
  }
  ERR_clear_error();
  return text;
}

[[noreturn]] void Fail(const std::string& what, const std::string& file) {
  throw std::runtime_error("Cannot use " + what + " " + file + ": " + TakeOpenSSLError());
}

// Hands OpenSSL the configured private key password; never prompts.
int PasswordCallback(char* buffer, int size, int, void* userdata) {
  const std::string* password = static_cast<const std::string*>(userdata);
  // A password longer than OpenSSL's buffer is refused, not cut short: returning 0 makes an
  // encrypted key fail to load. The copy needs no terminator, because OpenSSL goes by the returned
  // length.
  if (password == nullptr || password->size() > static_cast<size_t>(size)) return 0;
  std::memcpy(buffer, password->data(), password->size());
  return static_cast<int>(password->size());
}

void LoadDhParameters(SSL_CTX* ctx, const std::string& file) {
  if (file.empty()) {
    SSL_CTX_set_dh_auto(ctx, 1);
    return;
  }
  BIO* bio = BIO_new_file(file.c_str(), "r");
  if (bio == nullptr) Fail("DH parameters file", file);
  EVP_PKEY* dh = PEM_read_bio_Parameters(bio, nullptr);
  BIO_free(bio);
  if (dh == nullptr) Fail("DH parameters file", file);
  // On success the context owns dh; on failure it is still ours, hence the free in this branch
  // only.
  if (SSL_CTX_set0_tmp_dh_pkey(ctx, dh) != 1) {
    EVP_PKEY_free(dh);
    Fail("DH parameters file", file);
  }
}

ContextPtr BuildContext(SSLParameters& parameters) {
  ContextPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) throw std::runtime_error("Cannot create a TLS context: " + TakeOpenSSLError());
  SSL_CTX* c = ctx.get();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION);
  // Forward-secret key exchange and authenticated encryption only; tickets
  // would resume sessions across connections under one key for the
  // server's whole life.
  SSL_CTX_set_security_level(c, 2);
  // With server preference, the order of kCipherList decides among the suites both sides support,
  // not the client's order.
  SSL_CTX_set_options(c, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_TICKET);
  if (SSL_CTX_set_cipher_list(c, kCipherList) != 1) {
    throw std::runtime_error("Cannot set the TLS cipher list: " + TakeOpenSSLError());
  }
  // Each connection lives in its own process, so a session cache would
  // never be shared.
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  // The length leaves out the terminating zero: 9 bytes for "sslserver".
  SSL_CTX_set_session_id_context(c, kSessionContext, sizeof kSessionContext - 1);

  if (SSL_CTX_use_certificate_chain_file(c, parameters.certificate_chain_file.c_str()) != 1) {
    Fail("certificate chain file", parameters.certificate_chain_file);
  }
  SSL_CTX_set_default_passwd_cb(c, PasswordCallback);
  SSL_CTX_set_default_passwd_cb_userdata(c, &parameters.private_key_password);
  int loaded =
      SSL_CTX_use_PrivateKey_file(c, parameters.private_key_file.c_str(), SSL_FILETYPE_PEM);
  // The context outlives this function, so it must not keep a pointer into the caller's
  // parameters.
  SSL_CTX_set_default_passwd_cb_userdata(c, nullptr);
  // Wiped before `loaded` is tested, because Fail() throws: a key that did not load has its
  // password erased too.
  OPENSSL_cleanse(parameters.private_key_password.data(), parameters.private_key_password.size());
  if (loaded != 1) Fail("private key file", parameters.private_key_file);
  if (SSL_CTX_check_private_key(c) != 1) Fail("private key file", parameters.private_key_file);

  LoadDhParameters(c, parameters.dh_parameters_file);

  const std::string& ca_file = parameters.certificate_authority_file;
  const std::string& ca_path = parameters.certificate_authority_path;
  if (!ca_file.empty() || !ca_path.empty()) {
    // OpenSSL takes a null pointer, not an empty string, for a location that is not given. It
    // fails when both are null, hence the test above.
    if (SSL_CTX_load_verify_locations(c, ca_file.empty() ? nullptr : ca_file.c_str(),
                                      ca_path.empty() ? nullptr : ca_path.c_str()) != 1) {
      Fail("certificate authorities", ca_file.empty() ? ca_path : ca_file);
    }
  }
  if (!ca_file.empty()) {
    // Tells clients which authorities their certificate should come from.
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(ca_file.c_str());
    if (names == nullptr) Fail("certificate authority file", ca_file);
    // The context takes ownership of the list, so it is not freed here.
    SSL_CTX_set_client_CA_list(c, names);
  }
  // Client certificates are demanded later, by the application.
  SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
  return ctx;
}

class TlsHandler : public sslserver::ConnectionHandler {
 public:
  // The cast finds a SocketApplication side of the same object at run time and gives null when
  // there is none; PollInterval() and Interrupt() both test for that.
  TlsHandler(SSLApplication* application, SSL_CTX* ctx, unsigned timeout_ms)
      : application_(application),
        polled_(dynamic_cast<SocketApplication*>(application)),
        ctx_(ctx),
        timeout_ms_(timeout_ms) {}

  int PollInterval() override { return polled_ != nullptr ? polled_->PollInterval() : 1; }
  void Interrupt() override {
    if (polled_ != nullptr) polled_->Interrupt();
  }

  int Serve(int socket) override {
    // A TLS connection is never handed to another program, so a client
    // that vanishes may as well show up as a failed write.
    signal(SIGPIPE, SIG_IGN);
    SSL* ssl = SSL_new(ctx_);
    if (ssl == nullptr) return 1;
    std::unique_ptr<SSL, decltype(&SSL_free)> owner(ssl, SSL_free);
    // The SSL object does not own a descriptor set this way: freeing it leaves the socket open for
    // the loop to close.
    if (SSL_set_fd(ssl, socket) != 1) {
      ERR_clear_error();
      return 1;
    }
    switch (Accept(ssl, socket)) {
      case Handshake::kDone:
        break;
      case Handshake::kTimedOut:
        application_->HandshakeTimedOut();
        return 1;
      case Handshake::kFailed:
        ERR_clear_error();
        return 1;
    }
    application_->Connected(ssl);
    // Sends the close alert without waiting for the client's answer. It must come before the owner
    // frees ssl.
    SSL_shutdown(ssl);
    return 0;
  }

 private:
  enum class Handshake { kDone, kTimedOut, kFailed };

  // The server side of the handshake, within the configured time: the
  // socket is non-blocking meanwhile and blocking again afterwards.
  Handshake Accept(SSL* ssl, int socket) {
    if (timeout_ms_ == 0) return SSL_accept(ssl) == 1 ? Handshake::kDone : Handshake::kFailed;
    using Clock = std::chrono::steady_clock;
    // The deadline is fixed once, so a client that sends a few bytes at a time gains nothing by
    // it. With 5000 ms configured and 1200 ms gone, the next poll waits at most 3800 ms.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms_);
    const int flags = fcntl(socket, F_GETFL);
    if (flags < 0 || fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0) return Handshake::kFailed;
    Handshake result = Handshake::kFailed;
    for (;;) {
      const int accepted = SSL_accept(ssl);
      if (accepted == 1) {
        result = Handshake::kDone;
        break;
      }
      const int error = SSL_get_error(ssl, accepted);
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) break;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // The cast to milliseconds rounds towards zero, so 0.4 ms left counts as timed out instead
      // of looping on polls that do not wait.
      if (left.count() <= 0) {
        result = Handshake::kTimedOut;
        break;
      }
      pollfd p{socket, static_cast<short>(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
      // An expired or interrupted poll is not judged here: the loop tries SSL_accept once more,
      // and the check above then decides whether time is up.
      if (poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    }
    // Reached from every break of the loop. The application needs the blocking socket back, since
    // its reads and writes would otherwise return early.
    fcntl(socket, F_SETFL, flags);
    return result;
  }

  SSLApplication* application_;
  SocketApplication* polled_;
  SSL_CTX* ctx_;
  unsigned timeout_ms_;
};

}  // namespace

// The context comes first, so an unusable file is reported before any port is bound. RunListener
// leaves only by an exception; unwinding then destroys the handler before the context it points
// to.
SSLServer::SSLServer(SSLApplication* application, SSLParameters parameters, const std::string& port,
                     const std::string& address) {
  ContextPtr ctx = BuildContext(parameters);
  TlsHandler handler(application, ctx.get(), parameters.handshake_timeout_ms);
  sslserver::RunListener(port, address, handler);
}

SSLServer::~SSLServer() = default;
