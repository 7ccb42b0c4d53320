// The progress record of an in-place conversion: a small file beside the
// file being converted (its name plus ".progress") that says which tool
// converts it and how, which file it belongs to, how far the conversion has
// come, and the original bytes of the batch being written. With it an
// interrupted conversion can be completed or undone.
//
// This unit is the record's format alone: encoding and bounded, checked
// decoding of its parts. The file and its durable updates are in
// progress_file.h.
//
// Layout (every number little-endian):
//   [0, 4096)             identity: magic "ZANPROG1", version, fields, checksum
//   [4096, 4096 + head)   the original bytes of the file's head (label or
//                         journal header), written once
//   two slots, from SlotOffset(identity, 0) and (.., 1): a 4096-byte slot
//   header (magic "ZANSLOT1", sequence, mode, positions, batch, checksums)
//   followed by room for batch_max bytes of original data.
//   from ProgressNotesOffset(identity): the notes, an area that only grows:
//   chunks of a 4-byte length, an 8-byte checksum and that many bytes of a
//   tool's own entries (what it needs, beyond the batch, to undo the
//   conversion), or of the sector prints of writes guarded without their
//   original bytes (print_notes.h). A slot vouches for the notes up to its
//   notes_length.
// Slots are written in turn; the valid slot with the higher sequence is the
// current one, so a slot torn by a crash leaves the other one in force.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dbformat {

inline constexpr char kProgressSuffix[] = ".progress";

// The record's path for the file named `file`.
std::string ProgressRecordPath(const std::string& file);

enum ProgressTool : uint8_t { kToolBlockseal = 1, kToolOrderflip = 2 };

inline constexpr size_t kProgressBlock = 4096;
inline constexpr size_t kProgressMaxKeyId = 63;
inline constexpr size_t kProgressMaxHead = 65536;
inline constexpr uint64_t kProgressMaxBatch = uint64_t{1} << 28;
inline constexpr uint32_t kProgressMaxUnit = 65536;

struct ProgressKeyId {
  uint8_t len = 0;
  uint8_t bytes[kProgressMaxKeyId] = {};
};

// What the conversion is and which file it belongs to. Written once when
// the record is created.
struct ProgressIdentity {
  uint8_t tool = 0;
  uint8_t operation = 0;  // the tool's own code
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;          // the file's size when the conversion began
  uint32_t unit_size = 0;     // bytes per converted unit (block)
  uint64_t data_start = 0;    // offset of the first unit; the head lies before it
  uint64_t data_end = 0;      // end of the units to convert
  uint32_t aux = 0;           // a tool's own setting (a journal's old sub-block size)
  ProgressKeyId in_key;       // key the conversion decrypts with (IDs only)
  ProgressKeyId out_key;      // key it encrypts with
  uint64_t batch_max = 0;     // largest batch a slot holds
  std::vector<uint8_t> head;  // original bytes of [0, head.size())
};

enum ProgressMode : uint8_t {
  kProgressForward = 1,   // converting: [data_start, done) converted
  kProgressRollback = 2,  // undoing: [data_start, done) back as it was,
                          // [done, limit) still converted
};

// One state of the conversion.
struct ProgressSlot {
  uint64_t sequence = 0;
  uint8_t mode = kProgressForward;
  // Forward: below `done` every byte is final; the head is final once done
  // reaches data_start. Rollback: see ProgressMode.
  uint64_t done = 0;
  uint64_t limit = 0;  // rollback: where the forward conversion had stopped
  // The bytes of [batch_offset, batch_offset + batch_length) as they were
  // before the batch was written (length 0: no batch in flight).
  uint64_t batch_offset = 0;
  uint64_t batch_length = 0;
  // Bytes of the notes area (chunk headers included) that are valid.
  uint64_t notes_length = 0;
  // Writes guarded by sector prints (print_notes.h) rather than original
  // bytes: each sector of [done, prints_end) holds its bytes from before
  // or from after the write, and the notes hold the prints that tell
  // which. At or below `done`: none.
  uint64_t prints_end = 0;
};

// Checksum of the record's parts: two running sums over 64-bit words
// (Fletcher's scheme), position-dependent, at memory speed.
uint64_t ProgressChecksum(const uint8_t* data, size_t len);

// Offset of slot `index` (0 or 1) in the record of `id`.
uint64_t ProgressSlotOffset(const ProgressIdentity& id, int index);

// Offset of the notes area in the record of `id`: after both slots.
uint64_t ProgressNotesOffset(const ProgressIdentity& id);

// Bytes of a notes chunk's header (length, checksum).
inline constexpr size_t kProgressNoteChunkHeader = 12;

// Encodes the identity block (kProgressBlock bytes) into `out`. The head's
// bytes go separately to [kProgressBlock, ..).
void EncodeProgressIdentity(const ProgressIdentity& id, uint8_t* out);

// Decodes an identity block of `len` bytes. The head's length and checksum
// come back in *head_len and *head_sum (the head itself is not filled in).
// False, with the reason in *why, when the block is damaged or out of range.
bool DecodeProgressIdentity(const uint8_t* data, size_t len, ProgressIdentity* id, size_t* head_len,
                            uint64_t* head_sum, std::string* why);

// Encodes a slot header (kProgressBlock bytes) for `slot` whose batch data
// has checksum `data_sum`.
void EncodeProgressSlot(const ProgressSlot& slot, uint64_t data_sum, uint8_t* out);

// Decodes a slot header and checks it against `id` (its batch within the
// file and the slot's room). False when damaged or out of range.
bool DecodeProgressSlot(const uint8_t* data, size_t len, const ProgressIdentity& id,
                        ProgressSlot* slot, uint64_t* data_sum, std::string* why);

}  // namespace dbformat
