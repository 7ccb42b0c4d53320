/* The reference of the status benchmark: the least a fork-per-connection
 * server does to answer a status exchange. It accepts on 127.0.0.1:PORT and
 * forks a process per connection, which reads the 12-byte token, writes the
 * fixed reply from REPLY_FILE (at most 256 bytes) and exits. Plain C, so
 * that the forked process is as small as such a server can be.
 *
 * Usage: status_reference_server PORT REPLY_FILE */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

static void serve(int fd, const char* reply, size_t size) {
  char token[12];
  size_t have = 0;
  while (have < sizeof token) {
    ssize_t got = read(fd, token + have, sizeof token - have);
    if (got <= 0) return;
    have += (size_t)got;
  }
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = send(fd, reply + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += (size_t)n;
  }
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s PORT REPLY_FILE\n", argv[0]);
    return 2;
  }
  char reply[256];
  FILE* in = fopen(argv[2], "rb");
  if (in == NULL) {
    perror(argv[2]);
    return 1;
  }
  size_t size = fread(reply, 1, sizeof reply, in);
  fclose(in);

  signal(SIGCHLD, SIG_IGN); /* children are reaped by the kernel */
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in addr = {0};
  addr.sin_family = AF_INET;
  addr.sin_port = htons((uint16_t)atoi(argv[1]));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener < 0 || bind(listener, (struct sockaddr*)&addr, sizeof addr) != 0 ||
      listen(listener, 128) != 0) {
    perror("listen");
    return 1;
  }
  for (;;) {
    int fd = accept(listener, NULL, NULL);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      perror("accept");
      return 1;
    }
    pid_t child = fork();
    if (child == 0) {
      close(listener);
      serve(fd, reply, size);
      close(fd);
      _exit(0);
    }
    close(fd);
  }
}
