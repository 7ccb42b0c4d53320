// Building registry contents in the unit's buffers, for the programs that
// write the registry (and for tests). Fill `hdr` and `reg` with these, then
// write them with WriteRegHeader and WriteCfgRecord under an exclusive lock.
#ifndef ZAN_AGENT_REGISTRY_REGISTRY_WRITER_H_
#define ZAN_AGENT_REGISTRY_REGISTRY_WRITER_H_

#include <cstdint>
#include <string_view>

namespace registry {

// Clears `hdr` to an empty current-format header (magic words, no entries).
void InitHeader();

// Inserts an entry for `name` (at most 31 bytes) whose record lies at
// `record_offset`, keeping the entries sorted. False when the name is too
// long, already present, or the header is full.
bool AddEntry(std::string_view name, int32_t record_offset);

// Clears `reg` to a record without items.
void InitRecord();

// Appends an item to `reg`; false when it does not fit (the end mark
// included).
bool AddItem(uint8_t type, std::string_view data);

// Offset of the record slot `index` behind a current-format header.
int32_t RecordOffset(int index);

}  // namespace registry

#endif  // ZAN_AGENT_REGISTRY_REGISTRY_WRITER_H_
