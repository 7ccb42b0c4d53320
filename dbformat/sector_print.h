// Fingerprints of 512-byte sectors: the CRC-32C of each sector of a buffer.
// An in-place conversion records the prints of what it is about to
// overwrite, so that after a power cut each sector can be told to hold its
// old bytes or its new ones. A table-driven path runs anywhere; on x86-64
// processors with SSE4.2 the crc32 instruction is used instead, chosen once
// at run time.
#ifndef ZAN_DBFORMAT_SECTOR_PRINT_H_
#define ZAN_DBFORMAT_SECTOR_PRINT_H_

#include <cstddef>
#include <cstdint>

namespace dbformat {

// Bytes per fingerprinted sector.
inline constexpr size_t kPrintSector = 512;

// CRC-32C (Castagnoli polynomial 0x1EDC6F41, reflected 0x82F63B78, initial
// value and final xor 0xFFFFFFFF, as iSCSI and ext4 use) of `len` bytes at
// `data`, continuing from `crc` (the result of an earlier call over the
// bytes before, or 0 to start).
uint32_t Crc32c(const uint8_t* data, size_t len, uint32_t crc = 0);

// The CRC-32C of each of the len / kPrintSector sectors at `data` (len a
// multiple of kPrintSector) into out[0..).
void SectorPrints(const uint8_t* data, size_t len, uint32_t* out);

// The same for `n` sectors of kPrintSector bytes each, wherever they lie:
// sector i at sectors[i].
void SectorPrintsOf(const uint8_t* const* sectors, size_t n, uint32_t* out);

// For tests only: Crc32c computed by the table-driven path whatever the
// processor, so that the two paths can be compared on one machine.
uint32_t Crc32cPortableForTest(const uint8_t* data, size_t len, uint32_t crc);

}  // namespace dbformat

#endif  // ZAN_DBFORMAT_SECTOR_PRINT_H_
