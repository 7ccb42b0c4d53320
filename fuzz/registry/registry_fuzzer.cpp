// Fuzz target: the input is the content of a registry file. It is decoded
// the way the directory check reads a file: the header, then each entry's
// record, then the record's items; the header's names are searched too.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "registry.h"
#include "registry_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> file(data, size);
  std::span<const uint8_t> start = file.first(std::min(size, registry::kHeaderSize));
  registry::HeaderInfo info = registry::ParseHeader(start);
  if (info.status != registry::HeaderStatus::kOk) return 0;
  if (info.count > registry::EntryCapacity(info.old_format)) std::abort();

  // The header as the directory check holds it: a block of the full size,
  // zero past the file's bytes. Kept from input to input; clearing and
  // faulting in a fresh 74 KB block every time cost more than the decoding.
  // Only the front (the last file's bytes) and the count, written anew
  // below, can differ from zero; nothing else writes to it.
  static std::vector<uint8_t> header(registry::kHeaderSize, 0);
  static size_t dirty = 0;
  std::memcpy(header.data(), start.data(), start.size());
  if (dirty > start.size()) std::memset(header.data() + start.size(), 0, dirty - start.size());
  dirty = start.size();
  std::memcpy(header.data() + registry::kCountOffset, &info.count, sizeof info.count);

  for (uint32_t i = 0; i < info.count; ++i) {
    int32_t offset = 0;
    if (!registry::EntryRecordOffset(header, info.old_format, i, &offset)) std::abort();
    if (offset < 0 || static_cast<size_t>(offset) < registry::MinRecordOffset(info.old_format)) {
      break;
    }
    if (static_cast<size_t>(offset) > size || size - offset < registry::kRecordSize) break;
    auto item = registry::FirstDirectoryItem(file.subspan(offset, registry::kRecordSize));
    if (item) {
      if (item->data() < data + offset || item->data() + item->size() > data + offset + 1024) {
        std::abort();
      }
      registry::DirectoryMatches(*item, "/opt/q1");
    }
    std::span<const uint8_t> name;
    if (registry::EntryName(header, i, &name)) {
      int index = -1;
      int found = regsearch(header.data(), static_cast<int>(name.size()),
                            reinterpret_cast<const char*>(name.data()), &index);
      // The insertion point lies among the entries; a found name is one of them.
      bool inside = index >= 0 && static_cast<uint32_t>(index) <= info.count;
      if (!inside || (found && static_cast<uint32_t>(index) == info.count)) std::abort();
    }
  }
  return 0;
}
