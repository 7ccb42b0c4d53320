// Layout of the instance registry file and the checked decoding of its
// parts, free of any file access so that it can be used on bytes from
// anywhere.
//
// All integers are 32-bit in the host's byte order. The header comes in two
// formats: the current one (kHeaderSize bytes, ending in two format marks)
// and an older, shorter one (kOldHeaderSize bytes) with the entry count at
// another place. Both hold the same directory of 36-byte entries from
// kEntriesOffset: a signed record offset, a name length and up to 31 name
// bytes. A record is kRecordSize bytes: 4 bytes of the installations' own,
// then items of type, length and data, ended by type kItemEnd.
#ifndef ZAN_AGENT_REGISTRY_REGISTRY_FORMAT_H_
#define ZAN_AGENT_REGISTRY_REGISTRY_FORMAT_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "byte_reader.h"

namespace registry {

constexpr size_t kHeaderSize = 75776;
constexpr size_t kOldHeaderSize = 2048;
constexpr size_t kRecordSize = 1024;

constexpr size_t kMagic1Offset = 0;
constexpr size_t kMagic2Offset = 4;
constexpr size_t kOldCountOffset = 8;
constexpr size_t kEntriesOffset = 20;
constexpr size_t kEntrySize = 36;
constexpr size_t kMaxEntries = 2104;
constexpr size_t kOldMaxEntries = (kOldHeaderSize - kEntriesOffset) / kEntrySize;  // 56
constexpr size_t kCountOffset = kEntriesOffset + kMaxEntries * kEntrySize;         // 75764
constexpr size_t kMark1Offset = kCountOffset + 4;
constexpr size_t kMark2Offset = kCountOffset + 8;
constexpr size_t kMaxNameLength = kEntrySize - 5;  // 31

constexpr uint32_t kMagic1 = 0x51756172;  // "Quar"
constexpr uint32_t kMagic2 = 0x6E526567;  // "nReg"
constexpr uint32_t kMark1 = 0x0C000F0F;
constexpr uint32_t kMark2 = 0x0E0E0001;

constexpr size_t kItemsOffset = 4;
constexpr uint8_t kItemEnd = 0;
constexpr uint8_t kItemDirectory = 1;

// Longest registry directory name, before a '/' is appended.
constexpr size_t kMaxRegistryDirectory = 251;
constexpr char kDefaultRegistryDirectory[] = "/usr/local/etc/quarnsys/";
constexpr char kRegistryFileName[] = "quarn.reg";

constexpr bool kLittleEndianFile = std::endian::native == std::endian::little;

// A checked reader over `bytes` in the file's byte order.
inline dbformat::ByteReader FileReader(std::span<const uint8_t> bytes) {
  dbformat::ByteReader reader(bytes.data(), bytes.size());
  reader.set_little_endian(kLittleEndianFile);
  return reader;
}

enum class HeaderStatus {
  kOk,
  kTooShort,  // fewer than kOldHeaderSize bytes
  kBadMagic,  // either magic word differs
  kBadCount,  // more entries than the format's header holds
};

struct HeaderInfo {
  HeaderStatus status = HeaderStatus::kTooShort;
  bool old_format = false;
  uint32_t count = 0;
};

// Decodes the start of a registry file: `bytes` are the bytes read from
// offset 0, at most kHeaderSize of them. An entry count larger than the
// format's header can hold makes the file corrupt (kBadCount); entries past
// the header are never read.
HeaderInfo ParseHeader(std::span<const uint8_t> bytes);

// Smallest record offset for the format.
inline size_t MinRecordOffset(bool old_format) { return old_format ? kOldHeaderSize : kHeaderSize; }
inline size_t EntryCapacity(bool old_format) { return old_format ? kOldMaxEntries : kMaxEntries; }

// The record offset of entry `index` of a header of the given format;
// fails when the entry does not lie inside that header.
bool EntryRecordOffset(std::span<const uint8_t> header, bool old_format, size_t index,
                       int32_t* offset);

// The name of entry `index` (any header size holding the entry); a stored
// length above 31 is cut to the bytes the entry holds.
bool EntryName(std::span<const uint8_t> header, size_t index, std::span<const uint8_t>* name);

// The data of the record's first directory item, or nothing when the items
// end first (type kItemEnd, or an item reaching past the record).
std::optional<std::span<const uint8_t>> FirstDirectoryItem(std::span<const uint8_t> record);

// Whether a stored directory item names `directory` (given without its
// trailing '/'): an empty item never does; one trailing '/' of the item is
// dropped; then length and bytes must be equal.
bool DirectoryMatches(std::span<const uint8_t> stored, std::string_view directory);

// Reads a 32-bit field at `offset`; fails past the end.
inline bool ReadWord(std::span<const uint8_t> bytes, size_t offset, uint32_t* value) {
  return FileReader(bytes).U32At(offset, value);
}

}  // namespace registry

#endif  // ZAN_AGENT_REGISTRY_REGISTRY_FORMAT_H_
