// Thin wrappers over the C heap used by the library's allocations. The tag
// names the call site (source-file number in the upper 16 bits, line in the
// lower 16) and is ignored.
#ifndef ZAN_KERNEL_COMMON_XM_MALLOC_H_
#define ZAN_KERNEL_COMMON_XM_MALLOC_H_

#include <cstddef>

void* xm_malloc(size_t size, int tag);
void* xm_calloc(size_t count, size_t size, int tag);
void* xm_realloc(void* ptr, size_t size, int tag);
void xm_free(void* ptr, int tag);

#define XM_TAG(file_number) ((int)(((unsigned)(file_number) << 16) | (unsigned)__LINE__))

#endif  // ZAN_KERNEL_COMMON_XM_MALLOC_H_
