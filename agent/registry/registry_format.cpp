/*
 * Decodes header and record bytes already in memory, reading fields through a bounds-checked
 * reader so that a damaged length or count ends in a failure result. ParseHeader settles the
 * format, which EntryRecordOffset needs to know how many entries there are; the directory item
 * found in a record then goes to DirectoryMatches. Names and items come back as views into the
 * caller's bytes, so they last only until that buffer is refilled.
 */
#include "registry_format.h"

#include <algorithm>
#include <cstring>

namespace registry {

HeaderInfo ParseHeader(std::span<const uint8_t> bytes) {
  HeaderInfo info;
  if (bytes.size() < kOldHeaderSize) return info;  // kTooShort

  uint32_t mark1 = 0, mark2 = 0;
  // Size alone does not decide: an old-format file with many records can also fill 75776 bytes, so
  // both marks must match. Whatever lacks them is taken as old.
  info.old_format = !(bytes.size() >= kHeaderSize && ReadWord(bytes, kMark1Offset, &mark1) &&
                      ReadWord(bytes, kMark2Offset, &mark2) && mark1 == kMark1 && mark2 == kMark2);

  uint32_t magic1 = 0, magic2 = 0;
  if (!ReadWord(bytes, kMagic1Offset, &magic1) || !ReadWord(bytes, kMagic2Offset, &magic2) ||
      magic1 != kMagic1 || magic2 != kMagic2) {
    info.status = HeaderStatus::kBadMagic;
    return info;
  }

  // A full directory is still valid: 56 entries pass in the old format, 57 do not. On failure
  // `count` may hold the refused number, so `status` is checked first.
  if (!ReadWord(bytes, info.old_format ? kOldCountOffset : kCountOffset, &info.count) ||
      info.count > EntryCapacity(info.old_format)) {
    info.status = HeaderStatus::kBadCount;
    return info;
  }
  info.status = HeaderStatus::kOk;
  return info;
}

namespace {

// The entry directory of a header of the given format, and nothing beyond.
std::span<const uint8_t> Entries(std::span<const uint8_t> header, size_t capacity) {
  // Without this test the subtraction below would wrap around for a short header.
  if (header.size() <= kEntriesOffset) return {};
  size_t size = std::min(header.size() - kEntriesOffset, capacity * kEntrySize);
  return header.subspan(kEntriesOffset, size);
}

}  // namespace

bool EntryRecordOffset(std::span<const uint8_t> header, bool old_format, size_t index,
                       int32_t* offset) {
  uint32_t word = 0;
  if (index >= EntryCapacity(old_format) ||
      !FileReader(Entries(header, EntryCapacity(old_format))).U32At(index * kEntrySize, &word)) {
    return false;
  }
  *offset = static_cast<int32_t>(word);
  return true;
}

bool EntryName(std::span<const uint8_t> header, size_t index, std::span<const uint8_t>* name) {
  const uint8_t* entry = nullptr;
  if (index >= kMaxEntries ||
      !FileReader(Entries(header, kMaxEntries)).BytesAt(index * kEntrySize, kEntrySize, &entry)) {
    return false;
  }
  dbformat::ByteReader reader = FileReader({entry, kEntrySize});
  uint8_t length = 0;
  const uint8_t* bytes = nullptr;
  if (!reader.U8At(4, &length)) return false;
  // A stored length of 40 becomes 31, so the name ends with its own entry.
  size_t size = std::min<size_t>(length, kMaxNameLength);
  if (!reader.BytesAt(5, size, &bytes)) return false;
  *name = {bytes, size};
  return true;
}

std::optional<std::span<const uint8_t>> FirstDirectoryItem(std::span<const uint8_t> record) {
  dbformat::ByteReader reader = FileReader(record);
  if (!reader.Seek(kItemsOffset)) return std::nullopt;
  // Each pass consumes at least the type and length bytes, so the loop ends. An item of type 2 and
  // length 3 at offset 4 puts the next type byte at 9.
  for (;;) {
    uint8_t type = 0, length = 0;
    const uint8_t* data = nullptr;
    if (!reader.U8(&type) || type == kItemEnd) return std::nullopt;
    if (!reader.U8(&length) || !reader.Take(length, &data)) return std::nullopt;
    if (type == kItemDirectory) return std::span<const uint8_t>(data, length);
  }
}

bool DirectoryMatches(std::span<const uint8_t> stored, std::string_view directory) {
  if (stored.empty()) return false;
  // Only one slash goes: "/opt/q1/" matches "/opt/q1", but "/opt/q1//" does not.
  if (stored.back() == '/') stored = stored.first(stored.size() - 1);
  return stored.size() == directory.size() &&
         (stored.empty() || std::memcmp(stored.data(), directory.data(), stored.size()) == 0);
}

}  // namespace registry
