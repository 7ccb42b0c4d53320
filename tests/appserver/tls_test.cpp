// The application server with the TLS listener, in a test process: the
// identity service shows the subject of a client certificate signed by the
// configured authority, and the failure otherwise.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "ApplicationMap.h"
#include "ApplicationServer.h"
#include "Applications.h"
#include "Daemon.h"
#include "ListenerTestUtil.h"
#include "TestCertificates.h"
#include "process_tree.h"

using namespace listener_test;

namespace {

// A port that cannot be reached and a failed handshake both leave `handshake` false and `text`
// empty, so the tests assert `handshake` before they look at the text.
struct TlsReply {
  bool handshake = false;
  std::string text;  // everything read until the connection ended
};

// Connects with TLS, sends `token` and reads until the server closes. With
// `certificate`, presents that certificate (and its key) when asked.
TlsReply AskTls(int port, const std::string& token, const std::string& certificate = "",
                const std::string& key = "") {
  TlsReply reply;
  // The client loads no authority and keeps OpenSSL's default of not verifying the peer, so a
  // completed handshake tells nothing about the server's certificate.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  if (!certificate.empty()) {
    SSL_CTX_use_certificate_file(ctx.get(), certificate.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM);
  }
  int fd = ConnectWhenUp("127.0.0.1", port);
  if (fd < 0) return reply;
  // SSL_set_fd does not pass ownership of the socket: SSL_free leaves it open, hence the separate
  // close(fd) below.
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), fd);
  if (SSL_connect(ssl.get()) == 1) {
    reply.handshake = true;
    SSL_write(ssl.get(), token.data(), static_cast<int>(token.size()));
    char buffer[1024];
    // A renegotiation started by the server is handled inside SSL_read, which presents the
    // certificate loaded above. An orderly close, an alert and a reset all end the loop, and the
    // text read before them is kept.
    for (;;) {
      int n = SSL_read(ssl.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      reply.text.append(buffer, static_cast<size_t>(n));
    }
  }
  // OpenSSL's error queue belongs to the thread and outlives the connection; entries left in it
  // could be taken for errors of the next one.
  ERR_clear_error();
  close(fd);
  return reply;
}

// All tests share one server process, reached through the static members. A test that stops it
// takes it away from every test that runs afterwards.
class SecureServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certificates_ = new TestCertificates();
    config_dir_ = new zan_test::TempDir();
    port_ = FreeTcpPort();
    // Most pieces start with the newline that ends the value before them, so a setting added in
    // between needs its own. The tests connect to `port_`, the secure port; the plain port gets
    // another free number.
    zan_test::WriteFile(*config_dir_ / "zanagent.conf",
                        "application_server.interface_address=127.0.0.1\n"
                        "application_server.port=" +
                            std::to_string(FreeTcpPort()) +
                            "\nsecure_application_server.port=" + std::to_string(port_) +
                            "\nmirroring.enabled=false\nhttp_server.enabled=false\ndebug=true\n"
                            "console_file=" +
                            *config_dir_ / "console.log" +
                            "\nssl.certificate_chain_file=" + certificates_->Path("server.pem") +
                            "\nssl.private_key_file=" + certificates_->Path("server.key") +
                            "\nssl.private_key_password=" + TestCertificates::kKeyPassword +
                            "\nssl.certificate_authority_file=" + certificates_->Path("ca.pem") +
                            "\nssl.dh_parameters_file=" + certificates_->Path("dh.pem") + "\n");
    std::string config = *config_dir_ / "zanagent.conf";
    server_ = new ServerProcess([config] {
      // Set before the server's objects are built, so that the configuration is looked up in the
      // file written above.
      setenv("ZAN_AGENT_CONFIG_FILE", config.c_str(), 1);
      // The braces zero sa_flags, which leaves SA_RESTART off: a signal during a blocking call
      // such as accept makes it fail with EINTR instead of resuming it.
      struct sigaction action {};
      action.sa_handler = onQuit;
      sigemptyset(&action.sa_mask);
      sigaction(SIGTERM, &action, nullptr);
      Applications applications;
      ApplicationMap map;
      // The map is filled before the server gets its address and, being declared first, is
      // destroyed after the server.
      applications.RegisterApplications(&map);
      ApplicationServer server(&map, true);
    });
  }
  static void TearDownTestSuite() {
    // The server goes first, while its configuration and certificate files are still in place.
    delete server_;
    delete config_dir_;
    delete certificates_;
  }

  static TestCertificates* certificates_;
  static zan_test::TempDir* config_dir_;
  static ServerProcess* server_;
  static int port_;
};

TestCertificates* SecureServerTest::certificates_ = nullptr;
zan_test::TempDir* SecureServerTest::config_dir_ = nullptr;
ServerProcess* SecureServerTest::server_ = nullptr;
int SecureServerTest::port_ = 0;

// The part of the reply that does not depend on the certificate, so the success and failure tests
// share it.
const char kWhoAmIStart[] = "This is WhoAmI.\nI don't know who you are yet.\n";

TEST_F(SecureServerTest, IdentityShowsTheSubjectOfAVerifiedClientCertificate) {
  TlsReply reply = AskTls(port_, "ZAN1WHOAMIAP", certificates_->Path("client.pem"),
                          certificates_->Path("client.key"));
  ASSERT_TRUE(reply.handshake);
  EXPECT_EQ(reply.text, std::string(kWhoAmIStart) + "Authentication complete.\n" +
                            TestCertificates::kClientSubject + "\nDone.");
}

TEST_F(SecureServerTest, IdentityFailsWithoutAnAcceptableCertificate) {
  struct Case {
    const char* name;
    std::string certificate, key;
  } cases[] = {
      {"no certificate", "", ""},
      {"certificate of an unknown authority", certificates_->Path("rogue.pem"),
       certificates_->Path("rogue.key")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsReply reply = AskTls(port_, "ZAN1WHOAMIAP", c.certificate, c.key);
    // The handshake succeeds in both cases because the certificate is requested only after the
    // token has been sent.
    ASSERT_TRUE(reply.handshake);
    // rfind limited to position 0 is a prefix test. The wording of the failure that follows the
    // greeting is left open.
    EXPECT_EQ(reply.text.rfind(kWhoAmIStart, 0), 0u) << reply.text;
    EXPECT_EQ(reply.text.find("Authentication complete."), std::string::npos) << reply.text;
  }
}

// A client that asks for its identity and then never answers the server's
// request for its certificate is dropped once the request timeout has
// passed, instead of holding its connection process.
TEST_F(SecureServerTest, AClientThatNeverAnswersTheCertificateRequestIsDropped) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);  // the request is a renegotiation
  int fd = ConnectWhenUp("127.0.0.1", port_);
  ASSERT_GE(fd, 0);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), fd);
  ASSERT_EQ(SSL_connect(ssl.get()), 1);
  ASSERT_EQ(SSL_write(ssl.get(), "ZAN1WHOAMIAP", 12), 12);
  // From here on the client reads the socket itself, so nothing answers.
  timeval limit{kDefaultRequestTimeoutSeconds + 10, 0};
  // Ten seconds more than the server's own timeout: if the connection is still held by then, read
  // fails with EAGAIN and the expectation below fails.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char buffer[4096];
  ssize_t n;
  // Encrypted records are drained without reaching OpenSSL, so the certificate request among them
  // stays unanswered.
  while ((n = read(fd, buffer, sizeof buffer)) > 0) {
  }
  // Saved before later calls can change errno. It matters only when read failed; with n == 0 the
  // first half of the condition decides.
  const int error = errno;
  EXPECT_TRUE(n == 0 || error == ECONNRESET)
      << "the server kept a client that never answered: " << std::strerror(error);
  close(fd);
}

}  // namespace

namespace {

TEST_F(SecureServerTest, TokensAreDispatchedOverTls) {
  // The explicit length 15 (6 + 7 + 2 bytes) keeps the zero bytes of the status reply; built from
  // the bare literal, the string would end after three.
  struct Case {
    std::string token, reply;
  } cases[] = {
      {"ZAN1STATUSAP",
       std::string("\x01\x02\x02\x00\x07\x00Version\x0e\x00", 15) + "2015.2.5.953.1"},
      {"ZAN1NOSUCHAP", "unknown application\n"},
      {"ZAN1ARBITER\n", "unknown application\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    TlsReply reply = AskTls(port_, c.token);
    ASSERT_TRUE(reply.handshake);
    EXPECT_EQ(reply.text, c.reply);
  }
}

// Defined last, so it runs last: the termination exception ends the TLS
// server like the plain one.
TEST_F(SecureServerTest, TerminationSignalLeavesTheServer) {
  // This relies on the handler installed in SetUpTestSuite: by default SIGTERM would kill the
  // process before it could report this text.
  EXPECT_EQ(server_->WaitForEnd(SIGTERM), "Received termination signal. Shutting down.");
}

}  // namespace
