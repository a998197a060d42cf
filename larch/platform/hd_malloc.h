#pragma once

// The library's allocation family. Every block goes to the arena allocator,
// which places it in the arena of the calling thread's memory-accounting
// client and charges it there. The global operators new and delete, when
// built in, route here; so do the aligned I/O buffers and the C API's
// allocation helpers.

#include <cstddef>

#include "platform/export.h"

extern "C" {

LARCH_EXPORT void* hd_malloc(size_t size) noexcept;
// Null, without allocating, when count * size overflows.
LARCH_EXPORT void* hd_calloc(size_t count, size_t size) noexcept;
LARCH_EXPORT void* hd_realloc(void* ptr, size_t size) noexcept;
LARCH_EXPORT void* hd_aligned_alloc(size_t alignment, size_t size) noexcept;
LARCH_EXPORT void hd_free(void* ptr) noexcept;
LARCH_EXPORT void hd_aligned_free(void* ptr) noexcept;
LARCH_EXPORT void hd_sized_free(void* ptr, size_t size) noexcept;
LARCH_EXPORT char* hd_strdup(const char* text) noexcept;
// 0 for null. Only for blocks of this family (and so of the operators):
// jemalloc faults on a pointer it does not own.
LARCH_EXPORT size_t hd_malloc_usable_size(const void* ptr) noexcept;
LARCH_EXPORT bool hd_malloc_is_using_arenas() noexcept;
// The jemalloc option text the library starts jemalloc with.
LARCH_EXPORT const char* hd_malloc_conf() noexcept;

// Observers of every call of the family. The hooks see null results and
// releases of null too. They must be safe to call from any thread until
// well after their removal: a call already past the slot's load may still
// run a removed hook.
typedef void (*hd_new_hook_t)(const void* ptr, size_t size);
typedef void (*hd_delete_hook_t)(const void* ptr);

// Each returns false, changing nothing, when the slot is taken (add) or
// holds another function (remove).
LARCH_EXPORT bool hd_add_new_hook(hd_new_hook_t hook) noexcept;
LARCH_EXPORT bool hd_remove_new_hook(hd_new_hook_t hook) noexcept;
LARCH_EXPORT bool hd_add_delete_hook(hd_delete_hook_t hook) noexcept;
LARCH_EXPORT bool hd_remove_delete_hook(hd_delete_hook_t hook) noexcept;

}  // extern "C"
