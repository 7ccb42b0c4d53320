// Test certificates made with the openssl command in a fresh temporary
// directory: a CA, a server certificate signed by it with a password-protected
// key, a client certificate signed by it, a self-signed client certificate
// that the CA does not know, and DH parameters. Removed on destruction.
#ifndef SSLSERVER_TESTS_TESTCERTIFICATES_H_
#define SSLSERVER_TESTS_TESTCERTIFICATES_H_

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

class TestCertificates {
 public:
  static constexpr const char* kKeyPassword = "key password 1";
  static constexpr const char* kClientSubject = "/C=DE/O=Zan Test/CN=client one";

  TestCertificates() {
    char pattern[] = "/tmp/zan-certs-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256";
    Run("openssl req -x509" + ec + " -nodes -keyout ca.key -out ca.pem -subj '/CN=Zan Test CA'" +
        " -days 2");
    Run("openssl req" + ec + " -keyout server.key -passout 'pass:" + kKeyPassword +
        "' -out server.csr -subj '/CN=localhost'");
    Run("openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
        " -out server.pem -days 2");
    Run("openssl req" + ec + " -nodes -keyout client.key -out client.csr -subj '" + kClientSubject +
        "'");
    Run("openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
        " -out client.pem -days 2");
    Run("openssl req -x509" + ec +
        " -nodes -keyout rogue.key -out rogue.pem"
        " -subj '/CN=rogue client' -days 2");
    Run("openssl genpkey -genparam -algorithm DH -pkeyopt dh_param:ffdhe2048 -out dh.pem");
  }
  ~TestCertificates() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  void Run(const std::string& command) const {
    std::string full = "cd '" + dir_ + "' && " + command + " >/dev/null 2>&1";
    if (std::system(full.c_str()) != 0) throw std::runtime_error("failed: " + command);
  }

  std::string dir_;
};

#endif  // SSLSERVER_TESTS_TESTCERTIFICATES_H_
