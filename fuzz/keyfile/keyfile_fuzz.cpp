// Fuzz target: keyfile items and key recovery. The first input byte picks
// the request (direction, caller form, the key ID the file header names and
// the answer to the key choice); the rest is the keyfile, handed to the
// recovery as a file in memory. The administrator is "admin" with the
// password "secret" throughout.
//
// A recovery either fails with a reason or yields a key within its buffer
// and an ID within bounds, and the key makes AES schedules exactly when it
// has an AES key's length (a keyfile may wrap a key of any whole number of
// 8-byte blocks, down to none; the tools refuse one that makes no
// schedule); the item reader never hands out more than it was asked
// for and never reads past the bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "keyfile.h"
#include "keyfile_internal.h"
#include "keyfile_items.h"

namespace {

const char* const kKeyIds[] = {"KEY-1", "KEY-2", "", "KEY-1\0x"};
const int kKeyIdLens[] = {5, 5, 0, 7};

int ChooseFirst(const keyfile_candidate*, int) { return 0; }
int ChooseLast(const keyfile_candidate*, int count) { return count - 1; }
int ChooseNone(const keyfile_candidate*, int) { return -1; }
const keyfile_chooser kChoosers[] = {ChooseFirst, ChooseLast, ChooseNone, nullptr};

// Iteration counts are items too; a large one only makes the key derivation
// slow, which says nothing about the parsing. Inputs with a decimal item
// above this bound are passed over.
constexpr long kMaxNumber = 100;

bool HasLargeNumber(const unsigned char* data, size_t size) {
  keyfile_items items(data, size);
  unsigned char item[65536];
  for (int len; (len = items.get_item(item, sizeof item)) > 0;) {
    int i = 0;
    while (i < len && (item[i] == ' ' || (item[i] >= '\t' && item[i] <= '\r'))) ++i;
    if (i < len && (item[i] == '+' || item[i] == '-')) ++i;
    long value = 0;
    for (; i < len && item[i] >= '0' && item[i] <= '9'; ++i) {
      value = value * 10 + (item[i] - '0');
      if (value > kMaxNumber) return true;
    }
  }
  return false;
}

// Every item the reader hands out fits its buffer and is followed by a NUL
// when there is room; a buffer the item would overflow ends the reading.
void CheckItems(const unsigned char* data, size_t size, int capacity) {
  keyfile_items items(data, size);
  unsigned char buffer[64 + 1];
  for (;;) {
    std::memset(buffer, 0xA5, sizeof buffer);
    const int len = items.get_item(buffer, capacity);
    if (len < 0 || len > capacity) std::abort();
    if (buffer[capacity] != 0xA5) std::abort();  // nothing written past the capacity
    if (len == 0) {
      if (buffer[0] != 0) std::abort();
      break;
    }
    if (len < capacity && buffer[len] != 0) std::abort();
  }
  if (items.failed() && items.get_item(buffer, capacity) != 0) std::abort();
}

// The file in memory the recovery reads: made once, refilled with each
// input. Returns its name.
const char* KeyfileHolding(const unsigned char* data, size_t size) {
  static int fd = -1;
  static char path[64];
  if (fd < 0) {
    fd = memfd_create("keyfile", 0);
    if (fd < 0) std::abort();
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  }
  // Written over the last input's bytes, then cut to size: emptying the
  // file first would have its pages freed and allocated again every time.
  if (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) std::abort();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t select = data[0];
  const unsigned char* keyfile = data + 1;
  const size_t keyfile_size = size - 1;
  CheckItems(keyfile, keyfile_size, 7);
  CheckItems(keyfile, keyfile_size, 64);
  if (HasLargeNumber(keyfile, keyfile_size)) return 0;

  const char* path = KeyfileHolding(keyfile, keyfile_size);

  keyfile_request request{};
  request.direction = select & 1;
  request.form = (select >> 1) & 1 ? KEYFILE_FORM_ORDERFLIP : KEYFILE_FORM_BLOCKSEAL;
  const int which = (select >> 2) & 3;
  request.key_id = reinterpret_cast<const unsigned char*>(kKeyIds[which]);
  request.key_id_len = kKeyIdLens[which];
  request.keyfile = path;
  request.user = "admin";
  request.pass = "secret";
  request.choose = kChoosers[(select >> 4) & 3];

  keyfile_result result{};
  keyfile_error error;
  const int ok = keyfile_recover_key(request, &result, &error);
  if (ok) {
    if (result.key_len < 0 || result.key_len > static_cast<int>(sizeof result.key) ||
        result.key_len % 8 != 0)
      std::abort();
    if (result.id_len < 1 || result.id_len > MAX_KEY_ID_LEN) std::abort();
    const bool aes_length = result.key_len == 16 || result.key_len == 24 || result.key_len == 32;
    aes_enc_schedule enc;
    aes_dec_schedule dec;
    if ((build_key_schedules(result.key, result.key_len, &enc, &dec) == 0) != aes_length)
      std::abort();
  } else if (error.message.empty() && request.choose != ChooseNone && request.choose != nullptr) {
    // Only a declined choice ends without a reason.
    std::abort();
  }
  return 0;
}
