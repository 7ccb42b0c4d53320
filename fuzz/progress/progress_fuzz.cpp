// Fuzz target: the progress record's parts. The input's first byte chooses
// whether the checksums are made to fit (so that the range checks behind
// them are reached too); then comes an identity block and a slot block, each
// in a buffer of exactly its size. Whatever decodes must be in range and
// encode back to the same values. The input after its first byte is also
// read as a notes chunk of sector prints, which must hold together when it
// decodes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "byte_order.h"
#include "print_notes.h"
#include "progress_record.h"

namespace {

constexpr size_t kIdentityBody = 210;  // bytes before each part's checksum
constexpr size_t kSlotBody = 77;

void FitChecksum(std::vector<uint8_t>* part, size_t body) {
  if (part->size() < body + 8) return;
  dbformat::StoreU64(part->data() + body, dbformat::ProgressChecksum(part->data(), body), true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;
  dbformat::PrintChunk chunk;
  size_t used = 0;
  if (dbformat::DecodePrintChunk(data, size, dbformat::kProgressMaxBatch, &chunk, &used) ==
      dbformat::PrintDecode::kOk) {
    if (used == 0 || used > size) std::abort();
    const uint64_t sectors = chunk.length / dbformat::kPrintSector;
    if (chunk.length % dbformat::kPrintSector != 0 || chunk.before.size() != sectors ||
        chunk.after.size() != sectors ||
        chunk.kept.size() != chunk.kept_index.size() * dbformat::kPrintSector)
      std::abort();
    for (size_t k = 0; k < chunk.kept_index.size(); ++k)
      if (chunk.kept_index[k] >= sectors ||
          (k > 0 && chunk.kept_index[k] <= chunk.kept_index[k - 1]))
        std::abort();
  }
  const size_t split = size < dbformat::kProgressBlock ? size : dbformat::kProgressBlock;
  std::vector<uint8_t> identity(data, data + split);
  std::vector<uint8_t> slot(data + split, data + size);
  if (mode & 1) FitChecksum(&identity, kIdentityBody);
  if (mode & 2) FitChecksum(&slot, kSlotBody);

  dbformat::ProgressIdentity id;
  size_t head_len = 0;
  uint64_t head_sum = 0;
  std::string why;
  if (!dbformat::DecodeProgressIdentity(identity.data(), identity.size(), &id, &head_len, &head_sum,
                                        &why)) {
    if (why.empty()) std::abort();
    return 0;
  }
  if (id.unit_size == 0 || id.data_start > id.data_end || id.data_end > id.size ||
      head_len > dbformat::kProgressMaxHead || id.batch_max > dbformat::kProgressMaxBatch ||
      id.in_key.len > dbformat::kProgressMaxKeyId || id.out_key.len > dbformat::kProgressMaxKeyId)
    std::abort();
  // Slots lie after the head, apart, and the record's size stays bounded.
  id.head.resize(head_len);
  if (dbformat::ProgressSlotOffset(id, 1) <= dbformat::ProgressSlotOffset(id, 0) + id.batch_max)
    std::abort();

  dbformat::ProgressSlot s;
  uint64_t data_sum = 0;
  if (!dbformat::DecodeProgressSlot(slot.data(), slot.size(), id, &s, &data_sum, &why)) return 0;
  if (s.batch_length > id.batch_max || s.batch_offset + s.batch_length > id.size ||
      s.done > id.size || s.prints_end > id.size || s.sequence == 0)
    std::abort();
  uint8_t again[dbformat::kProgressBlock];
  dbformat::EncodeProgressSlot(s, data_sum, again);
  dbformat::ProgressSlot back;
  uint64_t back_sum = 0;
  if (!dbformat::DecodeProgressSlot(again, sizeof again, id, &back, &back_sum, &why) ||
      back.sequence != s.sequence || back.done != s.done || back.limit != s.limit ||
      back.batch_offset != s.batch_offset || back.batch_length != s.batch_length ||
      back.notes_length != s.notes_length || back.prints_end != s.prints_end ||
      back_sum != data_sum)
    std::abort();
  return 0;
}
