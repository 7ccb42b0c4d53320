#include "registry_format.h"

#include <algorithm>
#include <cstring>

namespace registry {

HeaderInfo ParseHeader(std::span<const uint8_t> bytes) {
  HeaderInfo info;
  if (bytes.size() < kOldHeaderSize) return info;  // kTooShort

  uint32_t mark1 = 0, mark2 = 0;
  info.old_format = !(bytes.size() >= kHeaderSize && ReadWord(bytes, kMark1Offset, &mark1) &&
                      ReadWord(bytes, kMark2Offset, &mark2) && mark1 == kMark1 && mark2 == kMark2);

  uint32_t magic1 = 0, magic2 = 0;
  if (!ReadWord(bytes, kMagic1Offset, &magic1) || !ReadWord(bytes, kMagic2Offset, &magic2) ||
      magic1 != kMagic1 || magic2 != kMagic2) {
    info.status = HeaderStatus::kBadMagic;
    return info;
  }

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
  if (header.size() <= kEntriesOffset) return {};
  size_t size = std::min(header.size() - kEntriesOffset, capacity * kEntrySize);
  return header.subspan(kEntriesOffset, size);
}

}  // namespace

bool EntryRecordOffset(std::span<const uint8_t> header, bool old_format, size_t index,
                       int32_t* offset) {
  CheckedReader reader(Entries(header, EntryCapacity(old_format)));
  uint32_t word = 0;
  if (index >= EntryCapacity(old_format) || !reader.Seek(index * kEntrySize) ||
      !reader.U32(&word, kFileOrder)) {
    return false;
  }
  *offset = static_cast<int32_t>(word);
  return true;
}

bool EntryName(std::span<const uint8_t> header, size_t index, std::span<const uint8_t>* name) {
  CheckedReader entries(Entries(header, kMaxEntries));
  std::span<const uint8_t> entry;
  if (index >= kMaxEntries || !entries.Seek(index * kEntrySize) ||
      !entries.Bytes(kEntrySize, &entry)) {
    return false;
  }
  CheckedReader reader(entry, 4);
  uint8_t length = 0;
  if (!reader.U8(&length)) return false;
  return reader.Bytes(std::min<size_t>(length, reader.remaining()), name);
}

std::optional<std::span<const uint8_t>> FirstDirectoryItem(std::span<const uint8_t> record) {
  CheckedReader reader(record);
  if (!reader.Seek(kItemsOffset)) return std::nullopt;
  for (;;) {
    uint8_t type = 0, length = 0;
    std::span<const uint8_t> data;
    if (!reader.U8(&type) || type == kItemEnd) return std::nullopt;
    if (!reader.U8(&length) || !reader.Bytes(length, &data)) return std::nullopt;
    if (type == kItemDirectory) return data;
  }
}

bool DirectoryMatches(std::span<const uint8_t> stored, std::string_view directory) {
  if (stored.empty()) return false;
  if (stored.back() == '/') stored = stored.first(stored.size() - 1);
  return stored.size() == directory.size() &&
         (stored.empty() || std::memcmp(stored.data(), directory.data(), stored.size()) == 0);
}

}  // namespace registry
