// Command-line front end of the test database generator, for benchmarks and
// by-hand experiments. See usage below.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dbgen.h"
#include "keyfile_builder.h"

namespace {

// Prints to stderr and returns normally, so each caller sets the exit status itself, 2 for a bad
// command line.
void Usage() {
  std::fputs(
      "usage: dbgen [options] OUTPUT\n"
      "  --index N           block-size index 1..5 (default 1: 4 KB blocks)\n"
      "  --blocks N          number of blocks (default 64)\n"
      "  --size-mib N        number of blocks for about N MiB\n"
      "  --seed N            content seed (default 1)\n"
      "  --dense N           only the first N blocks of each map range hold content\n"
      "  --all-in-use        range 0 has no free block (map field 28 is 0)\n"
      "  --wide-dir          manager directory name in 16-bit characters\n"
      "  --big-endian        write the big-endian rendering (default little-endian)\n"
      "  --marker HEX        big string marker byte (default 00)\n"
      "  --mirror-version V  mirror information block version 1 or 2 (default 1)\n"
      "  --key HEX           encrypt with this 16-, 24- or 32-byte key\n"
      "  --key-id ID         key ID stored in the label (with --key)\n"
      "  --keyfile PATH      also write a keyfile (version 1.0) holding the key\n"
      "  --user NAME         administrator of that keyfile (default admin)\n"
      "  --password TEXT     its password (default password)\n"
      "  --list              print every block's kind instead of writing\n",
      stderr);
}

// Replaces `out` with the bytes of a hex string, two digits to a byte. An odd digit count fails
// before `out` is touched, while a bad digit leaves it partly filled. An empty string succeeds
// with no bytes, which main then treats as no encryption.
bool ParseHex(const char* s, std::vector<uint8_t>* out) {
  size_t n = std::strlen(s);
  if (n % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < n; i += 2) {
    // Each pair gets its own terminated buffer so strtoul cannot run on into later digits. "3f"
    // gives 0x3F with `end` on the terminator; "3g" stops at the 'g' and is refused.
    char byte[3] = {s[i], s[i + 1], 0};
    char* end = nullptr;
    unsigned long v = std::strtoul(byte, &end, 16);
    if (*end != 0) return false;
    out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  dbgen::Options o;
  dbgen::RenderOptions ro;
  std::string output;
  bool list = false;
  std::string keyfile, user = "admin", password = "password";
  uint64_t size_mib = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the argument after the current option and advances the loop index, so the loop doesn't
    // parse it again. The next argument is taken even when it starts with a dash; if there is
    // none, the program exits with 2.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        Usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--index") {
      o.size_index = static_cast<uint32_t>(std::strtoul(value(), nullptr, 10));
    } else if (a == "--blocks") {
      o.blocks = static_cast<uint32_t>(std::strtoul(value(), nullptr, 10));
    } else if (a == "--size-mib") {
      size_mib = std::strtoull(value(), nullptr, 10);
    } else if (a == "--seed") {
      o.seed = std::strtoull(value(), nullptr, 10);
    } else if (a == "--dense") {
      o.dense_per_range = static_cast<uint32_t>(std::strtoul(value(), nullptr, 10));
    } else if (a == "--all-in-use") {
      o.first_range_all_in_use = true;
    } else if (a == "--wide-dir") {
      o.wide_dir_name = true;
    } else if (a == "--big-endian") {
      ro.order = dbgen::ByteOrder::kBig;
    } else if (a == "--marker") {
      ro.big_string_marker = static_cast<uint8_t>(std::strtoul(value(), nullptr, 16));
    } else if (a == "--mirror-version") {
      ro.mirror_version = static_cast<uint32_t>(std::strtoul(value(), nullptr, 10));
    } else if (a == "--key") {
      if (!ParseHex(value(), &o.key)) {
        std::fputs("dbgen: --key needs hexadecimal digits\n", stderr);
        return 2;
      }
    } else if (a == "--key-id") {
      o.key_id = value();
    } else if (a == "--keyfile") {
      keyfile = value();
    } else if (a == "--user") {
      user = value();
    } else if (a == "--password") {
      password = value();
    } else if (a == "--list") {
      list = true;
    } else if (!a.empty() && a[0] == '-') {
      Usage();
      return 2;
    } else {
      // A later bare argument replaces an earlier one, so the last one names the output.
      output = a;
    }
  }
  // strtoul yields 0 for text without digits, so a non-numeric index is refused here too. This
  // must come before the size computation below, which shifts by the index.
  if (o.size_index < 1 || o.size_index > 5) {
    std::fputs("dbgen: --index must be 1 to 5\n", stderr);
    return 2;
  }
  // Done after the loop so that --index may follow --size-mib; a non-zero size overrides --blocks.
  // With index 2 a block is 2048 << 2 = 8192 bytes, so 10 MiB gives 10485760 / 8192 = 1280 blocks.
  if (size_mib != 0) {
    o.blocks = static_cast<uint32_t>((size_mib << 20) / (2048u << o.size_index));
  }
  // The Database constructor aborts on a bad key or key ID length, so these checks turn such input
  // into a message and status 2.
  if (!o.key.empty() && o.key.size() != 16 && o.key.size() != 24 && o.key.size() != 32) {
    std::fputs("dbgen: --key must be 16, 24 or 32 bytes\n", stderr);
    return 2;
  }
  if (!o.key.empty() && (o.key_id.empty() || o.key_id.size() > 63)) {
    std::fputs("dbgen: --key needs --key-id of 1 to 63 characters\n", stderr);
    return 2;
  }
  if (!keyfile.empty() && o.key.empty()) {
    std::fputs("dbgen: --keyfile needs --key\n", stderr);
    return 2;
  }
  if (output.empty() && !list) {
    Usage();
    return 2;
  }
  dbgen::Database db(o);
  if (list) {
    // Runs to the planned last block, which can exceed the requested count; number 0 is unused.
    // Listing returns before the database or a keyfile is written.
    for (uint32_t b = 1; b <= db.last_block(); ++b) {
      std::printf("%u %s\n", b, dbgen::BlockKindName(db.Kind(b)));
    }
    return 0;
  }
  std::string error;
  if (!db.WriteFile(output, ro, &error)) {
    std::fprintf(stderr, "dbgen: %s\n", error.c_str());
    return 1;
  }
  if (!keyfile.empty() &&
      !zan_test::WriteKeyfile(
          keyfile, zan_test::KeyfileV1({o.key_id, o.key, ""}, {{user, password, 1000, 32}}))) {
    std::fprintf(stderr, "dbgen: cannot write %s\n", keyfile.c_str());
    return 1;
  }
  // Reports the planned block count, which may have been raised above the one asked for.
  std::printf("%s: %u blocks of %u bytes\n", output.c_str(), db.last_block(), db.block_size());
  return 0;
}
