// Heap wrappers of the library; the call-site tag is accepted and ignored.
#include "xm_malloc.h"

#include <cstdlib>

void* xm_malloc(size_t size, int /*tag*/) { return std::malloc(size); }
void* xm_calloc(size_t count, size_t size, int /*tag*/) { return std::calloc(count, size); }
void* xm_realloc(void* ptr, size_t size, int /*tag*/) { return std::realloc(ptr, size); }
void xm_free(void* ptr, int /*tag*/) { std::free(ptr); }
