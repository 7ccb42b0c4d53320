/*
 * Holds the constants of each block size in one static table and returns pointers into it, so
 * callers share the rows and free nothing.
 */
#include "size_table.h"

namespace dbformat {

const SizeConstants kSizeTable[kMaxSizeIndex + 1] = {
    {2048, 0, 0, 0, 0, 0, 0, 0},
    {4096, 4068, 30720, 16, 5, 30737, 30812, 4294932480u},
    {8192, 8164, 62464, 8, 2, 62473, 62508, 4294899712u},
    {16384, 16356, 125952, 4, 1, 125957, 0, 4294837248u},
    {32768, 32740, 252928, 2, 1, 252931, 0, 4294464512u},
    {65536, 65508, 506880, 1, 1, 506883, 0, 4294287360u},
};

const SizeConstants* LookupSizeConstants(uint32_t size_index) {
  // The index is unsigned, so the upper bound suffices.
  if (size_index > kMaxSizeIndex) return nullptr;
  return &kSizeTable[size_index];
}

}  // namespace dbformat
