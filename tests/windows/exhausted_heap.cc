// Linked into a test build of the patcher with the allocation functions
// wrapped (-Wl,--wrap=malloc and so on): from its first request for a
// transfer buffer on, every allocation of the program fails, as when the
// heap is exhausted. What the patcher then still prints and shows needs no
// heap.
#include <cstddef>

extern "C" {
void* __real_malloc(size_t size);
void* __real_calloc(size_t count, size_t size);
void* __real_realloc(void* block, size_t size);
void* __real__aligned_malloc(size_t size, size_t alignment);

namespace {
bool exhausted = false;
// A transfer buffer is a megabyte; nothing else the patcher asks for is
// that large.
bool grant(size_t size) {
  if (size >= 0x100000) exhausted = true;
  return !exhausted;
}
}  // namespace

void* __wrap_malloc(size_t size) { return grant(size) ? __real_malloc(size) : nullptr; }
void* __wrap_calloc(size_t count, size_t size) {
  return grant(count * size) ? __real_calloc(count, size) : nullptr;
}
void* __wrap_realloc(void* block, size_t size) {
  return grant(size) ? __real_realloc(block, size) : nullptr;
}
void* __wrap__aligned_malloc(size_t size, size_t alignment) {
  return grant(size) ? __real__aligned_malloc(size, alignment) : nullptr;
}
}
