#include "MirrorApplication.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "Connection.h"
#include "Exception.h"
#include "SocketServer.h"
#include "mirror_request.h"
#include "registry.h"

namespace {

// putenv keeps the string itself, so it must never go away.
char kClearLibraryPath[] = "LD_LIBRARY_PATH=";

// Puts "NAME=value" into the environment as a string of its own on the
// heap, which the environment keeps.
void put_environment(const std::string& assignment) {
  char* text = new (std::nothrow) char[assignment.size() + 1];
  if (text == nullptr) {
    throw ExceptionFrom<MirrorApplication>("Failed to allocate heap for environment variable.");
  }
  std::memcpy(text, assignment.c_str(), assignment.size() + 1);
  if (putenv(text) != 0) {
    delete[] text;
    throw ExceptionFrom<MirrorApplication>("Failed to put environment variable.");
  }
}

void setup_quarn_environment(const mirror::StartCommand& command) {
  put_environment(command.comlib);
  put_environment(command.libpath);
}

// Marks every descriptor but the standard streams and `keep` close-on-exec:
// the console file, the status file, shared memory and whatever else the
// agent holds stay with the agent. Marking rather than closing leaves the
// serving process intact should the start fail.
void KeepOnlyAcrossExec(int keep) {
  auto mark_range = [](unsigned first, unsigned last) {
    return first > last ||
           syscall(SYS_close_range, first, last, static_cast<unsigned>(CLOSE_RANGE_CLOEXEC)) == 0;
  };
  unsigned socket = static_cast<unsigned>(keep);
  bool done = keep > STDERR_FILENO ? mark_range(3, socket - 1) && mark_range(socket + 1, ~0u)
                                   : mark_range(3, ~0u);
  if (done) return;

  // Kernels without the close-on-exec form of close_range: one by one.
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  int own = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd > STDERR_FILENO && fd != keep && fd != own) fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  closedir(dir);
}

}  // namespace

void MirrorApplication::Serve(Connection* connection) { HandleConnection(connection->GetHandle()); }

void MirrorApplication::HandleConnection(int socket) {
  mirror::Request request = mirror::ReadRequest(
      [socket](const void* data, size_t size) { return send(socket, data, size, MSG_NOSIGNAL); },
      [socket](void* buffer, size_t size) { return recv(socket, buffer, size, 0); });
  if (request.failure != mirror::RequestFailure::kNone) {
    LogMessage(mirror::FailureMessage(request), Error);
    // The member sees the end of the connection at once; the descriptor
    // itself belongs to the listener, which closes it after Serve.
    shutdown(socket, SHUT_RDWR);
    return;
  }

  mirror::StartCommand command = mirror::MakeStartCommand(request.path, socket);
  LogMessage(
      "Mirror remote control job " + std::to_string(getpid()) + " started for " + command.directory,
      Info);

  if (!IsQuarnDirectory(command.requested)) {
    LogMessage(
        "Mirror remote control command requested access to instance directory not found in "
        "registry.",
        Error);
    LogMessage("Requested:" + command.requested, Error);
    shutdown(socket, SHUT_RDWR);
    return;
  }

  if (!IsTrue(GetParameter("mirroring.console_logging_enabled", "false"))) {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
      throw ExceptionFrom<MirrorApplication>("Failed to direct stdout to /dev/null.");
    }
    if (std::freopen("/dev/null", "w", stderr) == nullptr) {
      throw ExceptionFrom<MirrorApplication>("Failed to direct stderr to /dev/null.");
    }
  } else {
    int console = fileno(GetConsole());
    std::fflush(stdout);
    std::fflush(stderr);
    if (console < 0 || dup2(console, STDOUT_FILENO) < 0 || dup2(console, STDERR_FILENO) < 0) {
      throw ExceptionFrom<MirrorApplication>("Failed to dup console log handle");
    }
  }

  if (putenv(kClearLibraryPath) != 0) {
    throw ExceptionFrom<MirrorApplication>("Failed to clear libpath environment variable.");
  }
  setup_quarn_environment(command);

  KeepOnlyAcrossExec(socket);
  // The instance agent is the installation's program, not one of the
  // worker's connection processes: it must not end when the worker does.
  sslserver::DetachFromServer();
  execl(command.program.c_str(), command.program.c_str(), command.services.c_str(),
        command.socket.c_str(), static_cast<char*>(nullptr));
  int error = errno;
  LogMessage("Mirror remote control command spawn of " + command.program +
                 " failed: " + std::strerror(error),
             Error);
}
