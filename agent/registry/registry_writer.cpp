/*
 * Builds a header and single records in the process-wide buffers, without touching the file.
 * InitHeader comes before the first AddEntry, and InitRecord before the first AddItem of each
 * record, because both additions work out their place from what the buffer already holds. There is
 * one record buffer, so each record is written out before the next is begun.
 */
#include "registry_writer.h"

#include <cstring>

#include "registry.h"
#include "registry_format.h"

namespace registry {

namespace {

void Store(unsigned char* at, uint32_t value) { std::memcpy(at, &value, sizeof value); }

uint32_t Count() {
  uint32_t count = 0;
  ReadWord({hdr, sizeof hdr}, kCountOffset, &count);
  return count;
}

// Where the next item of `reg` goes: behind the last item, or at the start.
size_t ItemsEnd() {
  // An empty record gives 4; one item with 7 data bytes gives 4 + 2 + 7 = 13.
  size_t at = kItemsOffset;
  while (at + 1 < kRecordSize && reg[at] != kItemEnd) at += 2 + reg[at + 1];
  return at;
}

}  // namespace

void InitHeader() {
  std::memset(hdr, 0, sizeof hdr);
  Store(hdr + kMagic1Offset, kMagic1);
  Store(hdr + kMagic2Offset, kMagic2);
  Store(hdr + kMark1Offset, kMark1);
  Store(hdr + kMark2Offset, kMark2);
}

bool AddEntry(std::string_view name, int32_t record_offset) {
  uint32_t count = Count();
  if (name.size() > kMaxNameLength || count >= kMaxEntries) return false;
  int index = 0;
  if (regsearch(hdr, static_cast<int>(name.size()), name.data(), &index)) return false;
  unsigned char* at = hdr + kEntriesOffset + kEntrySize * static_cast<size_t>(index);
  // With 3 entries and index 1, two entries (72 bytes) move up one slot. The ranges overlap, hence
  // memmove; the capacity test above keeps the last one clear of the count field.
  std::memmove(at + kEntrySize, at, kEntrySize * (count - static_cast<uint32_t>(index)));
  std::memset(at, 0, kEntrySize);
  Store(at, static_cast<uint32_t>(record_offset));
  at[4] = static_cast<unsigned char>(name.size());
  std::memcpy(at + 5, name.data(), name.size());
  Store(hdr + kCountOffset, count + 1);
  return true;
}

void InitRecord() { std::memset(reg, 0, sizeof reg); }

bool AddItem(uint8_t type, std::string_view data) {
  size_t at = ItemsEnd();
  // The >= keeps one byte free behind the item, whose zero from InitRecord serves as the end mark:
  // an item may end at offset 1023, not at 1024.
  if (type == kItemEnd || data.size() > 255 || at + 2 + data.size() >= kRecordSize) return false;
  reg[at] = type;
  reg[at + 1] = static_cast<unsigned char>(data.size());
  std::memcpy(reg + at + 2, data.data(), data.size());
  return true;
}

int32_t RecordOffset(int index) {
  return static_cast<int32_t>(kHeaderSize + kRecordSize * static_cast<size_t>(index));
}

}  // namespace registry
