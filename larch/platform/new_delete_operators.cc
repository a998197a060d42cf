// Replacement global allocation operators: every form routes to the hd_
// family, so a process that links the library directly allocates through the
// arena allocator. Loaded with dlopen and local symbols they stay inert: the
// host's and the library's calls bind to the operators already in the
// process. Sanitizer builds leave this file out, since their runtimes
// replace the operators too.

#include <cstddef>
#include <new>

#include "platform/export.h"
#include "platform/hd_malloc.h"

namespace {

inline void* OrThrow(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

LARCH_EXPORT void* operator new(size_t size) { return OrThrow(hd_malloc(size)); }
LARCH_EXPORT void* operator new[](size_t size) { return OrThrow(hd_malloc(size)); }
LARCH_EXPORT void* operator new(size_t size, std::align_val_t al) {
  return OrThrow(hd_aligned_alloc(static_cast<size_t>(al), size));
}
LARCH_EXPORT void* operator new[](size_t size, std::align_val_t al) {
  return OrThrow(hd_aligned_alloc(static_cast<size_t>(al), size));
}
LARCH_EXPORT void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return hd_malloc(size);
}
LARCH_EXPORT void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return hd_malloc(size);
}
LARCH_EXPORT void* operator new(size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
  return hd_aligned_alloc(static_cast<size_t>(al), size);
}
LARCH_EXPORT void* operator new[](size_t size, std::align_val_t al,
                                  const std::nothrow_t&) noexcept {
  return hd_aligned_alloc(static_cast<size_t>(al), size);
}

LARCH_EXPORT void operator delete(void* p) noexcept { hd_free(p); }
LARCH_EXPORT void operator delete[](void* p) noexcept { hd_free(p); }
LARCH_EXPORT void operator delete(void* p, const std::nothrow_t&) noexcept { hd_free(p); }
LARCH_EXPORT void operator delete[](void* p, const std::nothrow_t&) noexcept { hd_free(p); }
LARCH_EXPORT void operator delete(void* p, std::align_val_t) noexcept { hd_aligned_free(p); }
LARCH_EXPORT void operator delete[](void* p, std::align_val_t) noexcept { hd_aligned_free(p); }
LARCH_EXPORT void operator delete(void* p, size_t size) noexcept { hd_sized_free(p, size); }
LARCH_EXPORT void operator delete[](void* p, size_t size) noexcept { hd_sized_free(p, size); }
LARCH_EXPORT void operator delete(void* p, size_t, std::align_val_t) noexcept {
  hd_aligned_free(p);
}
LARCH_EXPORT void operator delete[](void* p, size_t, std::align_val_t) noexcept {
  hd_aligned_free(p);
}

// No malloc_usable_size here: exported, it bound the host's calls on its own
// (glibc) malloc blocks to jemalloc's lookup, which faults on them, and
// jemalloc has no query that is safe on a foreign pointer. Blocks of these
// operators are measured with hd_malloc_usable_size.
