// Runs a program under a pseudo-terminal, as a user at a terminal would, and
// lets a test follow the dialogue: wait for a prompt, type an answer, check
// whether the terminal echoes input at that point, collect all output and
// the exit status.
//
// By default the program's standard input, output and error are the
// terminal. Standard output and/or error can instead go to pipes, so a test
// can tell which stream a text went to; those pipes are drained whenever the
// session waits, so a talkative program never blocks on them.
//
// The terminal starts in the usual cooked mode: input is echoed and output
// "\n" reaches the test as "\r\n" unless raw_output is set.
//
// One session runs one program. The destructor kills (SIGKILL) and reaps a
// program that is still running and closes every descriptor.
#ifndef ZAN_TESTS_SUPPORT_PTY_SESSION_H_
#define ZAN_TESTS_SUPPORT_PTY_SESSION_H_

#include <sys/types.h>
#include <termios.h>

#include <string>
#include <vector>

class PtySession {
 public:
  struct Options {
    std::vector<std::string> argv;  // argv[0]: program path (searched in PATH if no '/')
    std::vector<std::string> env;   // "NAME=value" entries added to (or replacing in) the env
    bool clear_env = false;         // start from an empty environment instead of ours
    std::string cwd;                // working directory; empty: ours
    bool capture_stdout = false;    // standard output to a pipe (see Stdout())
    bool capture_stderr = false;    // standard error to a pipe (see Stderr())
    bool raw_output = false;        // clear OPOST: output bytes reach the test unchanged
  };

  PtySession() = default;
  ~PtySession();
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  // Starts the program. Returns false (with a reason in *error when given)
  // if the terminal or the process cannot be set up; an exec failure shows
  // as exit status 127.
  bool Start(const Options& options, std::string* error = nullptr);

  // Reads terminal output until `text` appears after the point where the
  // previous successful ReadUntil matched, then moves that point past the
  // match. False on timeout or when the program closed the terminal first.
  bool ReadUntil(const std::string& text, int timeout_ms = 5000);

  // Same, waiting for `text` on the captured standard output or error.
  bool ReadStdoutUntil(const std::string& text, int timeout_ms = 5000);
  bool ReadStderrUntil(const std::string& text, int timeout_ms = 5000);

  // Types bytes at the terminal ("\n" ends a line in cooked mode).
  bool Write(const std::string& data);

  // Types the terminal's end-of-file character (normally ^D); at the start of
  // a line the program's read then returns end of input.
  bool SendEof();

  // Current terminal settings as the program sees them.
  bool GetTermios(struct termios* t) const;
  // True when the terminal echoes input now.
  bool EchoOn() const;
  // Waits until echo is in the given state; false on timeout.
  bool WaitForEcho(bool on, int timeout_ms = 5000);

  // Waits for the program to end (draining all output) and returns its exit
  // status: the exit code, 128 + signal number when killed, or -1 on
  // timeout (the program is then left running).
  int Wait(int timeout_ms = 10000);

  // Everything read so far from the terminal, and from the pipes.
  const std::string& Output() const { return output_; }
  const std::string& Stdout() const { return stdout_; }
  const std::string& Stderr() const { return stderr_; }

  // Output with every "\r\n" turned into "\n" (for comparing exact texts).
  static std::string Lf(const std::string& text);

  pid_t pid() const { return pid_; }

 private:
  // Reads whatever is available within timeout_ms into the buffers. Returns
  // false when nothing could arrive any more (all streams closed).
  bool Pump(int timeout_ms);
  bool ReadUntilIn(const std::string* buffer, size_t* mark, const std::string& text,
                   int timeout_ms);
  void Reap(bool block);

  pid_t pid_ = -1;
  int status_ = -1;  // raw wait status once reaped
  int master_ = -1;
  bool master_eof_ = false;  // the program side of the terminal is closed
  int out_pipe_ = -1;
  int err_pipe_ = -1;
  std::string output_, stdout_, stderr_;
  size_t mark_ = 0, out_mark_ = 0, err_mark_ = 0;
};

#endif  // ZAN_TESTS_SUPPORT_PTY_SESSION_H_
