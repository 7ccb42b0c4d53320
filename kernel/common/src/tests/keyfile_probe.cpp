// Runs one key recovery the way the tools call it, so that tests can drive
// the dialogue over a real terminal and see exits from malformed keyfiles.
//
//   keyfile_probe blockseal DIRECTION KEYID [interactive=0|1] [inkeyfile=...]
//                 [inuser=...] [inpass=...] [outkeyfile=...] [outuser=...]
//                 [outpass=...]
//   keyfile_probe orderflip KEYID
//
// KEYID "-" stands for no key ID (length 0). After the call it prints a
// failure's message on standard error, as the tools do, and ends with status
// 1 at once for a malformed keyfile. Otherwise it prints on standard output
// "result=N", and on success the recovered key ID and the
// encryption of a zero block with each schedule built (hex), then whether the
// terminal settings of standard input are as they were before the call.
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "aes.h"
#include "keyfile.h"
#include "process_guard.h"

namespace {

void print_hex(const char* name, const unsigned char* p, int n) {
  std::printf("%s=", name);
  for (int i = 0; i < n; ++i) std::printf("%02x", p[i]);
  std::printf("\n");
}

void print_schedules(const aes_enc_schedule* e, const aes_dec_schedule* d) {
  const unsigned char zero[16] = {0};
  unsigned char out[16];
  if (e && aes_encrypt(zero, out, e) == 0) print_hex("enc", out, 16);
  if (d && aes_decrypt(zero, out, d) == 0) print_hex("dec", out, 16);
}

// Prints a failure's message; false when the keyfile was malformed and the
// probe must end at once.
bool report(int result, const keyfile_error& error) {
  if (result) return true;
  std::fflush(stdout);
  std::fputs(error.message.c_str(), stderr);
  return !error.fatal;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  protect_process_secrets();
  struct termios before, after;
  std::memset(&before, 0, sizeof before);  // padding is compared too
  std::memset(&after, 0, sizeof after);
  const bool tty = tcgetattr(STDIN_FILENO, &before) == 0;
  const std::string form = argv[1];
  int result;
  keyfile_error error;
  if (form == "orderflip") {
    std::string id = argv[2] == std::string("-") ? "" : argv[2];
    static aes_enc_schedule ectx;
    static aes_dec_schedule dctx;
    result =
        get_key_from_keyfile((int)id.size(), (const unsigned char*)id.data(), &ectx, &dctx, &error);
    if (!report(result, error)) return 1;
    std::printf("result=%d\n", result);
    if (result) {
      std::printf("init=%d\n", 1);
      print_schedules(&ectx, &dctx);
    }
  } else {
    if (argc < 4) return 2;
    const int direction = std::atoi(argv[2]);
    std::string id = argv[3] == std::string("-") ? "" : argv[3];
    keyfile_options o = {1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    for (int i = 4; i < argc; ++i) {
      const char* eq = std::strchr(argv[i], '=');
      if (!eq) return 2;
      std::string name(argv[i], (size_t)(eq - argv[i]));
      const char* v = eq + 1;
      if (name == "interactive")
        o.interactive = std::atoi(v);
      else if (name == "inkeyfile")
        o.inkeyfile = v;
      else if (name == "inuser")
        o.inuser = v;
      else if (name == "inpass")
        o.inpass = v;
      else if (name == "outkeyfile")
        o.outkeyfile = v;
      else if (name == "outuser")
        o.outuser = v;
      else if (name == "outpass")
        o.outpass = v;
      else
        return 2;
    }
    static keyfile_keys keys;
    result = get_key_from_keyfile((int)id.size(), (const unsigned char*)id.data(), direction, &o,
                                  &keys, &error);
    if (!report(result, error)) return 1;
    std::printf("result=%d\n", result);
    if (result && direction == 0) {
      std::printf("id=%.*s\n", keys.in_enc_key_id_len, (const char*)keys.in_enc_key_id);
      print_schedules(&keys.dec_ectx, &keys.dec_dctx);
    } else if (result) {
      std::printf("id=%.*s\n", keys.out_enc_key_id_len, (const char*)keys.out_enc_key_id);
      print_schedules(&keys.enc_ectx, nullptr);
    }
  }
  if (tty) {
    tcgetattr(STDIN_FILENO, &after);
    std::printf("termios=%s\n",
                std::memcmp(&before, &after, sizeof before) == 0 ? "same" : "changed");
  }
  return 0;
}
