// Fuzz target: the label decoder. The input is the start of a database file
// in a buffer of exactly its size, so any read past it shows. A short input
// is refused and leaves the result alone; a full one decodes into values
// that stay inside their arrays and agree with the size table.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "label.h"
#include "size_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto copy = std::make_unique<uint8_t[]>(size);
  if (size > 0) std::memcpy(copy.get(), data, size);

  dbformat::Label label;
  label.flags = 0x1234;
  const bool decoded = dbformat::DecodeLabel(copy.get(), size, &label);
  if (decoded != (size >= dbformat::kLabelDataSize)) std::abort();
  if (!decoded) {
    if (label.flags != 0x1234) std::abort();
    return 0;
  }
  if (size > 0 && std::memcmp(copy.get(), data, size) != 0) std::abort();  // input untouched
  if (label.little_endian != (data[dbformat::kLabelByteOrderOffset] != 0)) std::abort();
  if (label.dir_name_bytes > label.dir_name.size()) std::abort();
  if (label.key_id_len > label.key_id.size()) std::abort();
  if (label.encrypted != ((label.flags & dbformat::kLabelFlagEncrypted) != 0)) std::abort();
  const dbformat::SizeConstants* sizes = dbformat::LookupSizeConstants(label.size_index);
  if ((sizes == nullptr) != (label.size_index > dbformat::kMaxSizeIndex)) std::abort();
  if (sizes != nullptr && label.block_size != sizes->BLSize) std::abort();
  if (sizes == nullptr && label.block_size != 0) std::abort();
  // The key ID is taken from where the label keeps it.
  if (std::memcmp(label.key_id.data(), data + dbformat::kLabelKeyIdOffset, label.key_id_len) != 0)
    std::abort();
  return 0;
}
