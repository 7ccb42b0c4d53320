// Reading the keyfile dialogue's answers from standard input. All reads go
// through stdio's stdin so that the tools' own answer reads, also through
// stdio, never lose buffered input.
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

#include "keyfile_internal.h"

namespace {

// Read a line of at most KEYFILE_PROMPT_LEN - 1 characters.
int read_line(char* buf) {
  int n = 0, c;
  bool too_long = false;
  while ((c = std::getc(stdin)) != EOF && c != '\n') {
    if (n < KEYFILE_PROMPT_LEN - 1)
      buf[n++] = (char)c;
    else
      too_long = true;
  }
  buf[n] = '\0';
  if (too_long) {
    explicit_bzero(buf, KEYFILE_PROMPT_LEN);
    return KEYFILE_LINE_TOO_LONG;
  }
  // End of input with nothing typed ends the dialogue; a last line without
  // its newline still counts.
  if (c == EOF && n == 0) return KEYFILE_LINE_EOF;
  return KEYFILE_LINE_OK;
}

// While echo is off, a terminating signal must not leave the terminal
// silent: the handler restores the settings and passes the signal on to
// the disposition that was in place before.
const int kGuardedSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
constexpr int kGuarded = sizeof kGuardedSignals / sizeof kGuardedSignals[0];
struct termios g_saved_termios;
struct sigaction g_old_actions[kGuarded];
bool g_installed[kGuarded];

void restore_and_reraise(int sig) {
  tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
  for (int i = 0; i < kGuarded; ++i) {
    if (kGuardedSignals[i] == sig && g_installed[i]) {
      sigaction(sig, &g_old_actions[i], nullptr);
      g_installed[i] = false;
    }
  }
  raise(sig);  // delivered with the old disposition once this handler returns
}

void guard_signals() {
  for (int i = 0; i < kGuarded; ++i) {
    g_installed[i] = false;
    struct sigaction old;
    if (sigaction(kGuardedSignals[i], nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = restore_and_reraise;
    sigemptyset(&sa.sa_mask);
    g_old_actions[i] = old;
    if (sigaction(kGuardedSignals[i], &sa, nullptr) == 0) g_installed[i] = true;
  }
}

void unguard_signals() {
  for (int i = 0; i < kGuarded; ++i) {
    if (g_installed[i]) sigaction(kGuardedSignals[i], &g_old_actions[i], nullptr);
    g_installed[i] = false;
  }
}

}  // namespace

int keyfile_read_line(const char* prompt, char* buf) {
  std::fflush(stdout);
  std::fputs(prompt, stderr);
  std::fflush(stderr);
  return read_line(buf);
}

int keyfile_read_password(const char* prompt, char* buf) {
  std::fflush(stdout);
  // Echo goes off before the prompt appears, so nothing typed after the
  // prompt is shown. Canonical mode and signals stay as they are.
  const bool tty = tcgetattr(STDIN_FILENO, &g_saved_termios) == 0;
  if (tty) {
    struct termios quiet = g_saved_termios;
    quiet.c_lflag &= ~(tcflag_t)(ECHO | ECHONL);
    guard_signals();
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  std::fputs(prompt, stderr);
  std::fflush(stderr);
  int r = read_line(buf);
  if (tty) {
    tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
    unguard_signals();
  }
  std::fputs("\n", stderr);
  std::fflush(stderr);
  return r;
}

int keyfile_read_answer(void) {
  int c = std::getc(stdin);
  if (c != EOF && c != '\n') {
    int rest;
    while ((rest = std::getc(stdin)) != EOF && rest != '\n') {
    }
  }
  return c;
}

int keyfile_ask(const char* prompt, const char* what, char* buf, int password) {
  int r = password ? keyfile_read_password(prompt, buf) : keyfile_read_line(prompt, buf);
  if (r == KEYFILE_LINE_TOO_LONG)
    std::fprintf(stderr, "%s is too long (at most %d characters).\n", what, KEYFILE_PROMPT_LEN - 1);
  return r == KEYFILE_LINE_OK;
}

keyfile_values::~keyfile_values() { explicit_bzero(this, sizeof *this); }
