// The reference of the HTTP benchmark: the least a fork-per-connection HTTP
// server does. It accepts on 127.0.0.1:PORT, forks a process per
// connection, which reads the request head (up to the empty line, at most
// 64 KiB), writes the fixed response from RESPONSE_FILE and exits.
//
// With BEFORE and AFTER, each connection process also writes that many
// records before and after its answer, as the agent writes its own: to the
// system log (/dev/log, one datagram socket for the connection) and to
// standard error. What those records cost is then part of the floor; the
// record text is made once, so that no part of the agent's own work is
// counted against the reference.
//
// Usage: http_reference_server PORT RESPONSE_FILE [BEFORE AFTER]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// A record as the agent writes it: for the system log with its header, and
// for standard error without it, ended by a line end.
struct Record {
  std::string line;
  std::string on_stderr;
};

Record MakeRecord(const std::string& text) {
  const std::string message = "ZANAgent[" + std::to_string(getpid()) + "]: " + text;
  return {"<30>Jan  3 14:00:00 " + message, message + "\n"};
}

// The connection's records, sent on one log socket.
class Records {
 public:
  explicit Records(const Record& record) : record_(record) {}
  ~Records() {
    if (socket_ >= 0) close(socket_);
  }
  Records(const Records&) = delete;
  Records& operator=(const Records&) = delete;

  void Write(int count) {
    for (int i = 0; i < count; ++i) {
      if (write(STDERR_FILENO, record_.on_stderr.data(), record_.on_stderr.size()) < 0) return;
      if (socket_ < 0) Open();
      send(socket_, record_.line.data(), record_.line.size(), MSG_NOSIGNAL);
    }
  }

 private:
  void Open() {
    socket_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/dev/log");
    connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }

  const Record& record_;
  int socket_ = -1;
};

struct Logging {
  int before = 0;
  int after = 0;
  Record record;
};

void serve(int fd, const std::string& response, Records& records, int before) {
  std::string head;
  char buffer[1024];
  while (head.size() < 64 * 1024 && head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) return;
    head.append(buffer, static_cast<size_t>(got));
  }
  records.Write(before);
  size_t sent = 0;
  while (sent < response.size()) {
    const ssize_t n = send(fd, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    std::fprintf(stderr, "usage: %s PORT RESPONSE_FILE [BEFORE AFTER]\n", argv[0]);
    return 2;
  }
  Logging logging;
  if (argc == 5) {
    logging.before = std::atoi(argv[3]);
    logging.after = std::atoi(argv[4]);
    if (logging.before < 0 || logging.before > 64 || logging.after < 0 || logging.after > 64) {
      std::fprintf(stderr, "%s: BEFORE and AFTER must be 0 to 64\n", argv[0]);
      return 2;
    }
    logging.record = MakeRecord("Serving application: GET /agent/1");
  }
  std::ifstream in(argv[2], std::ios::binary);
  const std::string response((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    std::perror(argv[2]);
    return 1;
  }
  signal(SIGCHLD, SIG_IGN);  // children are reaped by the kernel
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 128) != 0) {
    std::perror("listen");
    return 1;
  }
  for (;;) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::perror("accept");
      return 1;
    }
    const pid_t child = fork();
    if (child == 0) {
      close(listener);
      Records records(logging.record);
      serve(fd, response, records, logging.before);
      records.Write(logging.after);
      close(fd);
      _exit(0);
    }
    close(fd);
  }
}
