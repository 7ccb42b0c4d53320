// The keyfile dialogue: the keyfile name, administrator name and password,
// from options or prompts, then the recovery and the key schedules.
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "keyfile_internal.h"

namespace {

// Results of line reads at a prompt.
constexpr int kLineOk = 1;
constexpr int kLineEof = 0;       // end of input before a line
constexpr int kLineTooLong = -1;  // more than KEYFILE_PROMPT_LEN - 1 characters

// Reads a line of at most KEYFILE_PROMPT_LEN - 1 characters, without its
// newline. A too-long line is read to its end and dropped.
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
    return kLineTooLong;
  }
  // End of input with nothing typed ends the dialogue; a last line without
  // its newline still counts.
  if (c == EOF && n == 0) return kLineEof;
  return kLineOk;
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

int read_plain_line(const char* prompt, char* buf) {
  std::fflush(stdout);
  std::fputs(prompt, stderr);
  std::fflush(stderr);
  return read_line(buf);
}

// Reads the password line straight from the descriptor, one byte at a time,
// so that no copy of it stays in a stdio buffer (standard input is
// unbuffered, see process_guard.h, so nothing is waiting there either).
int read_password_line(char* buf) {
  int n = 0;
  bool too_long = false, got_any = false;
  for (;;) {
    char c;
    const ssize_t r = ::read(STDIN_FILENO, &c, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got_any = true;
    if (c == '\n') break;
    if (n < KEYFILE_PROMPT_LEN - 1) {
      buf[n++] = c;
    } else {
      too_long = true;
    }
    c = 0;
  }
  buf[n] = '\0';
  if (too_long) {
    explicit_bzero(buf, KEYFILE_PROMPT_LEN);
    return kLineTooLong;
  }
  return got_any ? kLineOk : kLineEof;
}

int read_password(const char* prompt, char* buf) {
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
  int r = read_password_line(buf);
  if (tty) {
    tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
    unguard_signals();
  }
  std::fputs("\n", stderr);
  std::fflush(stderr);
  return r;
}

// Asks for one value. Returns 1 with the value in buf, or 0 when the
// dialogue ends there (error set for a too-long line).
int ask(const char* prompt, const char* what, char* buf, bool password, keyfile_error* error) {
  const int r = password ? read_password(prompt, buf) : read_plain_line(prompt, buf);
  if (r == kLineTooLong)
    return keyfile_set_error(error, false, "%s is too long (at most %d characters).\n", what,
                             KEYFILE_PROMPT_LEN - 1);
  return r == kLineOk;
}

// Copies an option value into a prompt buffer, refusing values that do not
// fit rather than cutting them.
int take_option(const char* value, const char* what, char* buf, keyfile_error* error) {
  const size_t len = std::strlen(value);
  if (len > KEYFILE_PROMPT_LEN - 1)
    return keyfile_set_error(error, false, "%s is too long (at most %d characters).\n", what,
                             KEYFILE_PROMPT_LEN - 1);
  std::memcpy(buf, value, len + 1);
  return 1;
}

// Lists the candidate output keys and asks for one.
int ask_for_candidate(const keyfile_candidate* table, int count) {
  std::puts(
      "The output keyfile contains multiple keys suitable for encrypting the database or "
      "journal file.");
  std::puts("\n   Key Id                                Description");
  for (int i = 0; i < count; ++i)
    std::printf("%d) %.*s  %.*s\n", i + 1, table[i].id_len, (const char*)table[i].id,
                table[i].description_len, (const char*)table[i].description);
  std::fflush(stdout);
  std::fputs("Select key: ", stderr);
  std::fflush(stderr);
  const int c = keyfile_read_answer();
  if (c == EOF || c == '\n' || c < '1' || c > '0' + count) return -1;
  return c - '1';
}

// The three values of the dialogue and the recovered key, wiped when they
// go out of scope.
struct dialogue_values {
  char keyfile[KEYFILE_PROMPT_LEN];
  char user[KEYFILE_PROMPT_LEN];
  char pass[KEYFILE_PROMPT_LEN];
  keyfile_result result;
  ~dialogue_values() { explicit_bzero(this, sizeof *this); }
};

int require_user(const dialogue_values& v, keyfile_error* error) {
  if (v.user[0] == '\0') return keyfile_set_error(error, false, "Username is required.\n");
  return 1;
}

// blockseal: the keyfile name, user and password of `direction`, from the
// options or from prompts.
int gather_values(const keyfile_options& o, int direction, dialogue_values* v,
                  keyfile_error* error) {
  const bool interactive = o.interactive != 0;
  const char* opt_keyfile = direction == 0 ? o.inkeyfile : o.outkeyfile;
  const char* opt_user = direction == 0 ? o.inuser : o.outuser;
  const char* opt_pass = direction == 0 ? o.inpass : o.outpass;

  if (interactive) {
    if (!ask("Keyfile: ", "Keyfile name", v->keyfile, false, error)) return 0;
  } else {
    if (!opt_keyfile) return keyfile_set_error(error, false, "Error opening keyfile.\n");
    if (!take_option(opt_keyfile, "Keyfile name", v->keyfile, error)) return 0;
    if (!opt_user || !opt_pass)
      std::printf(direction == 0 ? "Using input keyfile %s\n" : "Using output keyfile %s\n",
                  v->keyfile);
  }

  const bool user_from_option = !interactive && opt_user;
  if (user_from_option) {
    if (!take_option(opt_user, "Username", v->user, error)) return 0;
  } else if (!ask("Username: ", "Username", v->user, false, error)) {
    return 0;
  }
  if (!require_user(*v, error)) return 0;

  if (!interactive && opt_pass) return take_option(opt_pass, "Password", v->pass, error);
  if (user_from_option) std::printf("Username: %s\n", v->user);
  return ask("Password: ", "Password", v->pass, true, error);
}

int recover(int form, int direction, int key_id_len, const unsigned char* key_id,
            dialogue_values* v, keyfile_error* error) {
  const keyfile_request request = {form,       direction, key_id_len, key_id,
                                   v->keyfile, v->user,   v->pass,    ask_for_candidate};
  return keyfile_recover_key(request, &v->result, error);
}

}  // namespace

int keyfile_read_answer(void) {
  int c = std::getc(stdin);
  if (c != EOF && c != '\n') {
    int rest;
    while ((rest = std::getc(stdin)) != EOF && rest != '\n') {
    }
  }
  return c;
}

int build_key_schedules(const unsigned char* key, int key_len, aes_enc_schedule* enc,
                        aes_dec_schedule* dec) {
  aes_enc_schedule e;
  aes_dec_schedule d;
  int rc = aes_encrypt_key(key, key_len, &e);
  if (rc == 0 && dec) rc = aes_decrypt_key(key, key_len, &d);
  if (rc == 0) {
    *enc = e;
    if (dec) *dec = d;
  }
  explicit_bzero(&e, sizeof e);
  explicit_bzero(&d, sizeof d);
  return rc == 0 ? 0 : -1;
}

void keyfile_keys_wipe(keyfile_keys* keys) { explicit_bzero(keys, sizeof *keys); }

int get_key_from_keyfile(int key_id_len, const unsigned char* key_id, int direction,
                         const keyfile_options* options, keyfile_keys* keys, keyfile_error* error) {
  if (direction != 0 && direction != 1) return 0;
  const keyfile_options none = {1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  dialogue_values v;
  if (!gather_values(options ? *options : none, direction, &v, error)) return 0;
  if (!recover(KEYFILE_FORM_BLOCKSEAL, direction, key_id_len, key_id, &v, error)) return 0;

  const keyfile_result& r = v.result;
  if (direction == 1) {
    if (build_key_schedules(r.key, r.key_len, &keys->enc_ectx, &keys->enc_dctx) != 0)
      return keyfile_set_error(error, false, "Error initializing encryption key schedule.\n");
    std::memcpy(keys->out_enc_key_id, r.id, (size_t)r.id_len);
    keys->out_enc_key_id_len = r.id_len;
  } else {
    if (build_key_schedules(r.key, r.key_len, &keys->dec_ectx, &keys->dec_dctx) != 0)
      return keyfile_set_error(error, false, "Error initializing decryption key schedules.\n");
    std::memcpy(keys->in_enc_key_id, r.id, (size_t)r.id_len);
    keys->in_enc_key_id_len = r.id_len;
  }
  return 1;
}

int get_key_from_keyfile(int key_id_len, const unsigned char* key_id, aes_enc_schedule* ectx,
                         aes_dec_schedule* dctx, keyfile_error* error) {
  dialogue_values v;
  if (!ask("Keyfile: ", "Keyfile name", v.keyfile, false, error)) return 0;
  if (!ask("Username: ", "Username", v.user, false, error)) return 0;
  if (!require_user(v, error)) return 0;
  if (!ask("Password: ", "Password", v.pass, true, error)) return 0;
  if (!recover(KEYFILE_FORM_ORDERFLIP, 0, key_id_len, key_id, &v, error)) return 0;
  if (build_key_schedules(v.result.key, v.result.key_len, ectx, dctx) != 0)
    return keyfile_set_error(error, false, "Error initializing encryption key schedules.\n");
  return 1;
}
