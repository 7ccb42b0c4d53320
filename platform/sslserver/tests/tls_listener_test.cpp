// The TLS listener: its context is built from SSLParameters, every
// connection's handshake is completed before Connected(), and a client that
// does not speak TLS never reaches the application.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "ListenerTestUtil.h"
#include "SSLServer.h"
#include "TestCertificates.h"

using namespace listener_test;

namespace {

// Reports the negotiated protocol of a finished handshake.
class VersionApplication : public SSLApplication, public SocketApplication {
 public:
  // The handshake state is read before SSL_write, because SSL_write would itself complete a
  // pending handshake and hide that the server had called too early. The client sees, for example,
  // "TLSv1.2 finished".
  void Connected(ssl_st* ssl) override {
    std::string reply = std::string(SSL_get_version(ssl)) +
                        (SSL_is_init_finished(ssl) ? " finished" : " unfinished");
    SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
  }
  void Connected(int) override {}
  // The SIGUSR1 handler of ServerProcess only sets stop_requested. The exception thrown here ends
  // the serving SSLServer constructor, and its text travels through the pipe to WaitForEnd().
  void Interrupt() override {
    if (stop_requested) throw std::runtime_error("stopped by signal");
  }
};

class SSLServerTest : public ::testing::Test {
 protected:
  // One set of certificates serves the whole suite, since making it runs a series of openssl
  // commands. If one of them fails, the constructor throws.
  static void SetUpTestSuite() { certificates_ = new TestCertificates(); }
  static void TearDownTestSuite() { delete certificates_; }

  // Returns a new object on each call, so a test can spoil one field without affecting the next
  // case.
  static SSLParameters GoodParameters() {
    SSLParameters p;
    p.certificate_chain_file = certificates_->Path("server.pem");
    p.private_key_password = TestCertificates::kKeyPassword;
    p.private_key_file = certificates_->Path("server.key");
    p.certificate_authority_file = certificates_->Path("ca.pem");
    p.dh_parameters_file = certificates_->Path("dh.pem");
    return p;
  }

  // Being static, it can be used by the captureless lambdas in the last test's case table, which
  // must convert to plain function pointers.
  static TestCertificates* certificates_;
};

TestCertificates* SSLServerTest::certificates_ = nullptr;

TEST_F(SSLServerTest, CompletesTheHandshakeBeforeConnected) {
  int port = FreeTcpPort();
  // The lambda runs in the forked child, on its own copy of the captured variables. Constructing
  // the SSLServer is what serves, so the lambda ends only when that constructor does.
  ServerProcess server([&] {
    VersionApplication application;
    SSLServer listener(&application, GoodParameters(), std::to_string(port), "127.0.0.1");
  });

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  SSL_CTX_load_verify_locations(ctx.get(), certificates_->Path("ca.pem").c_str(), nullptr);
  // With peer verification on, SSL_connect succeeds only if the server's certificate chains to
  // ca.pem. The host name is not compared.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  int fd = ConnectWhenUp("127.0.0.1", port);
  ASSERT_GE(fd, 0);
  SSL* ssl = SSL_new(ctx.get());
  SSL_set_fd(ssl, fd);
  ASSERT_EQ(SSL_connect(ssl), 1) << ERR_error_string(ERR_get_error(), nullptr);
  char buffer[100];
  int n = SSL_read(ssl, buffer, sizeof buffer);
  // The client sets no maximum version of its own. A failed read has n <= 0 and compares as an
  // empty string.
  EXPECT_EQ(std::string(buffer, n > 0 ? n : 0), "TLSv1.2 finished");
  // SSL_set_fd leaves ownership of the descriptor with the caller, so SSL_free does not close it.
  SSL_free(ssl);
  close(fd);

  // A client that speaks plain text gets no application bytes.
  fd = ConnectWhenUp("127.0.0.1", port);
  // The server may answer with a TLS alert before closing, so the check looks for the
  // application's reply instead of expecting no bytes at all.
  SendAll(fd, "ZAN1STATUSAP not a handshake\r\n\r\n");
  EXPECT_EQ(ReadAll(fd).find("TLSv"), std::string::npos);
  close(fd);

  EXPECT_EQ(server.WaitForEnd(SIGUSR1), "stopped by signal");
}

// Only forward-secret AEAD suites, no session tickets, and a client that
// never starts its handshake is dropped after the handshake time-out.
TEST_F(SSLServerTest, StrongSuitesOnlyNoTicketsAndABoundedHandshake) {
  int port = FreeTcpPort();
  ServerProcess server([&] {
    VersionApplication application;
    SSLParameters parameters = GoodParameters();
    parameters.handshake_timeout_ms = 300;
    SSLServer listener(&application, parameters, std::to_string(port), "127.0.0.1");
  });
  struct Case {
    const char* ciphers;
    bool accepted;
  } cases[] = {
      // The test certificates have EC keys.
      {"AES128-SHA", false},                 // no forward secrecy
      {"ECDHE-ECDSA-AES128-SHA", false},     // CBC with SHA-1
      {"ECDHE-ECDSA-AES256-SHA384", false},  // CBC
      {"ECDHE-ECDSA-AES128-GCM-SHA256", true},
      {"ECDHE-ECDSA-CHACHA20-POLY1305", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ciphers);
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                          SSL_CTX_free);
    // Level 0 lets the client offer the weak suites, so a refusal comes from the server and not
    // from the client's own library.
    SSL_CTX_set_security_level(ctx.get(), 0);
    // The cipher list governs suites only up to TLS 1.2. Under TLS 1.3 a handshake could succeed
    // whatever the case names.
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
    ASSERT_EQ(SSL_CTX_set_cipher_list(ctx.get(), c.ciphers), 1);
    int fd = ConnectWhenUp("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    SSL* ssl = SSL_new(ctx.get());
    SSL_set_fd(ssl, fd);
    const bool connected = SSL_connect(ssl) == 1;
    // A refused handshake leaves entries in the thread's error queue, which would otherwise carry
    // over into the next case.
    ERR_clear_error();
    EXPECT_EQ(connected, c.accepted);
    if (connected) {
      char buffer[100];
      EXPECT_GT(SSL_read(ssl, buffer, sizeof buffer), 0);
      // The session is borrowed from ssl and must not be freed here. In TLS 1.2 a ticket arrives
      // during the handshake, so the answer is already final.
      SSL_SESSION* session = SSL_get_session(ssl);
      ASSERT_NE(session, nullptr);
      EXPECT_FALSE(SSL_SESSION_has_ticket(session));
    }
    SSL_free(ssl);
    close(fd);
  }

  int silent = ConnectWhenUp("127.0.0.1", port);
  ASSERT_GE(silent, 0);
  timeval limit{10, 0};
  // Keeps the test from hanging: after 10 seconds read returns -1, whereas a close by the server,
  // due after about 300 ms, gives 0.
  setsockopt(silent, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char byte;
  EXPECT_EQ(read(silent, &byte, 1), 0) << "the server kept a silent client";
  close(silent);

  EXPECT_EQ(server.WaitForEnd(SIGUSR1), "stopped by signal");
}

TEST_F(SSLServerTest, UnusableParametersAreThrownBeforeListening) {
  struct Case {
    const char* name;
    void (*change)(SSLParameters&);
    const char* message;
  } cases[] = {
      {"no chain", [](SSLParameters& p) { p.certificate_chain_file = ""; },
       "Cannot use certificate chain file"},
      {"missing chain", [](SSLParameters& p) { p.certificate_chain_file += ".missing"; },
       "Cannot use certificate chain file"},
      {"wrong password", [](SSLParameters& p) { p.private_key_password = "wrong"; },
       "Cannot use private key file"},
      {"no password", [](SSLParameters& p) { p.private_key_password = ""; },
       "Cannot use private key file"},
      {"key of another certificate",
       [](SSLParameters& p) { p.private_key_file = certificates_->Path("client.key"); },
       "Cannot use private key file"},
      {"not DH parameters",
       [](SSLParameters& p) { p.dh_parameters_file = certificates_->Path("ca.pem"); },
       "Cannot use DH parameters file"},
      {"missing CA file", [](SSLParameters& p) { p.certificate_authority_file += ".missing"; },
       "Cannot use certificate authorities"},
  };
  VersionApplication application;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from working parameters and changing one field ties the exception to that field.
    // The client key, for instance, is readable without a password, so what is wrong with it is
    // that it does not match server.pem.
    SSLParameters parameters = GoodParameters();
    c.change(parameters);
    try {
      SSLServer listener(&application, parameters, std::to_string(FreeTcpPort()), "127.0.0.1");
      ADD_FAILURE() << "served";
    } catch (const std::runtime_error& e) {
      // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
      // rest of the message open.
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
      // The password never shows in a message.
      EXPECT_EQ(std::string(e.what()).find(TestCertificates::kKeyPassword), std::string::npos);
    }
  }
}

}  // namespace
