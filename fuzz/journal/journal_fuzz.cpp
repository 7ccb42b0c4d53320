// Fuzz target: the journal header and the sub-block conversion.
//
// Input: the first bytes of a journal file (the header fields), followed by
// journal data. A header that blockseal would accept for conversion names
// the sub-block size its data is decrypted with; the data decrypted that
// way, encrypted in 2048-byte sub-blocks and decrypted again, must come
// back unchanged. The header rewritten with a new key ID (or without one)
// must decode to the same journal with only the key fields changed.
#include <sanitizer/asan_interface.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cvtjrn.h"
#include "journal_header.h"
#include "keyfile.h"

#ifndef ASAN_POISON_MEMORY_REGION
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

namespace {

// A buffer for the journal data, kept for the whole run: allocating and
// clearing four blocks for every input cost more than converting them.
// Only its first `size` bytes are usable; under AddressSanitizer the rest
// is poisoned, so a conversion that reaches past the data still shows.
class DataBuffer {
 public:
  // `size` is a multiple of 16, so the poisoned part starts on a boundary
  // AddressSanitizer can mark exactly.
  unsigned char* Use(size_t size) {
    if (size < usable_) {
      ASAN_POISON_MEMORY_REGION(bytes_ + size, usable_ - size);
    } else if (size > usable_) {
      ASAN_UNPOISON_MEMORY_REGION(bytes_ + usable_, size - usable_);
    }
    usable_ = size;
    return bytes_;
  }

 private:
  alignas(64) unsigned char bytes_[kJournalBlockSize + 64];
  size_t usable_ = sizeof bytes_;
};

const keyfile_keys& Keys() {
  static const keyfile_keys* keys = [] {
    auto* k = new keyfile_keys{};
    unsigned char key[32];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(i * 7 + 1);
    if (build_key_schedules(key, 32, &k->dec_ectx, &k->dec_dctx) != 0 ||
        build_key_schedules(key, 32, &k->enc_ectx, nullptr) != 0)
      std::abort();
    return k;
  }();
  return *keys;
}

// The header checks blockseal makes before it converts a journal.
bool Convertible(const journal_header& h) {
  if (h.version != 10 && h.version != 11) return false;
  if (h.key_id_len > kJournalMaxKeyId) return false;
  return h.key_id_len == 0 || subblock_size_usable(h.subblock_size);
}

void CheckRewrittenHeader(const std::vector<unsigned char>& header, const journal_header& h) {
  static const unsigned char kNewId[] = "KEY-2\0\0";
  for (int encrypt = 0; encrypt < 2; ++encrypt) {
    std::vector<unsigned char> copy = header;
    if (encrypt) {
      set_journal_key(copy.data(), h.little_endian, kNewId, 7);
    } else {
      clear_journal_key(copy.data(), h.little_endian);
    }
    journal_header again;
    if (!decode_journal_header(copy.data(), copy.size(), &again)) std::abort();
    if (again.little_endian != h.little_endian || again.version != h.version ||
        again.end_offset != h.end_offset)
      std::abort();
    if (encrypt) {
      if (again.key_id_len != 7 || again.subblock_size != kJournalSubBlockSize) std::abort();
      if (std::memcmp(again.key_id, kNewId, 7) != 0) std::abort();
    } else if (again.key_id_len != 0 || again.subblock_size != h.subblock_size) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t header_size = std::min(size, kJrnHeaderFieldsEnd);
  std::vector<unsigned char> header(data, data + header_size);
  const bool magic = has_journal_magic(header.data(), header.size());
  journal_header h;
  if (!decode_journal_header(header.data(), header.size(), &h)) return 0;
  if (!magic) std::abort();  // a decoded header always has a journal magic
  if (h.key_id < header.data() || h.key_id + kJournalMaxKeyId > header.data() + header.size())
    std::abort();
  CheckRewrittenHeader(header, h);
  if (!Convertible(h)) return 0;

  // The journal data in buffers of exactly its size, whole 16-byte units.
  const size_t data_size = std::min<size_t>((size - header_size) & ~size_t{15}, kJournalBlockSize);
  static DataBuffer in_buffer, plain_buffer, cipher_buffer, back_buffer;
  unsigned char* const in = in_buffer.Use(data_size);
  unsigned char* const plain = plain_buffer.Use(data_size);
  unsigned char* const cipher = cipher_buffer.Use(data_size);
  unsigned char* const back = back_buffer.Use(data_size);
  std::memcpy(in, data + header_size, data_size);
  // As fresh buffers would be: a byte a conversion leaves out stays zero.
  std::memset(cipher, 0, data_size);
  std::memset(back, 0, data_size);
  const int length = static_cast<int>(data_size);
  // Whole sub-blocks only: a journal's blocks are 65536 bytes and sub-block
  // sizes divide that, so the data is cut to whole sub-blocks of both sizes.
  const uint32_t old_size = h.key_id_len != 0 ? h.subblock_size : kJournalSubBlockSize;
  const size_t whole = data_size / kJournalSubBlockSize * kJournalSubBlockSize;
  const uint32_t offset = static_cast<uint32_t>(kJournalBlockSize) * (1 + h.end_offset % 7);
  std::memcpy(plain, in, data_size);
  if (h.key_id_len != 0 && !jrndecbuf(Keys(), in, plain, offset, length, old_size)) std::abort();
  if (!jrnencbuf(Keys(), plain, cipher, offset, static_cast<int>(whole))) std::abort();
  if (!jrndecbuf(Keys(), cipher, back, offset, static_cast<int>(whole), kJournalSubBlockSize))
    std::abort();
  if (std::memcmp(plain, back, whole) != 0) std::abort();
  return 0;
}
