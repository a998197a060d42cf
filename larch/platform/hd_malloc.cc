#include "platform/hd_malloc.h"

#include <jemalloc/jemalloc.h>

#include <atomic>
#include <cstring>

#include "platform/je_arena_malloc.h"

namespace {

constexpr const char kMallocConf[] = "background_thread:true,narenas:1,prof:true,prof_active:false";

std::atomic<hd_new_hook_t> new_hook{nullptr};
std::atomic<hd_delete_hook_t> delete_hook{nullptr};

inline void CallNewHook(const void* ptr, size_t size) {
  if (auto hook = new_hook.load(std::memory_order_relaxed)) hook(ptr, size);
}

inline void CallDeleteHook(const void* ptr) {
  if (auto hook = delete_hook.load(std::memory_order_relaxed)) hook(ptr);
}

template <typename Hook>
bool AddHook(std::atomic<Hook>& slot, Hook hook) {
  if (hook == nullptr) return false;
  Hook expected = nullptr;
  return slot.compare_exchange_strong(expected, hook);
}

template <typename Hook>
bool RemoveHook(std::atomic<Hook>& slot, Hook hook) {
  if (hook == nullptr) return false;
  Hook expected = hook;
  return slot.compare_exchange_strong(expected, nullptr);
}

using hd::JEArenaMalloc;

}  // namespace

// jemalloc reads its option text at start-up from malloc_conf in this
// unprefixed build (je_malloc_conf in a prefixed one); both are exported.
extern "C" {
LARCH_EXPORT const char* je_malloc_conf = kMallocConf;
LARCH_EXPORT const char* malloc_conf = kMallocConf;
}

extern "C" {

void* hd_malloc(size_t size) noexcept {
  void* p = JEArenaMalloc::malloc(size);
  CallNewHook(p, size);
  return p;
}

void* hd_calloc(size_t count, size_t size) noexcept {
  void* p = JEArenaMalloc::calloc(count, size);
  CallNewHook(p, count * size);
  return p;
}

void* hd_realloc(void* ptr, size_t size) noexcept {
  CallDeleteHook(ptr);
  void* p = JEArenaMalloc::realloc(ptr, size);
  CallNewHook(p, size);
  return p;
}

void* hd_aligned_alloc(size_t alignment, size_t size) noexcept {
  void* p = JEArenaMalloc::aligned_alloc(alignment, size);
  CallNewHook(p, size);
  return p;
}

void hd_free(void* ptr) noexcept {
  CallDeleteHook(ptr);
  JEArenaMalloc::free(ptr);
}

void hd_aligned_free(void* ptr) noexcept {
  CallDeleteHook(ptr);
  JEArenaMalloc::aligned_free(ptr);
}

void hd_sized_free(void* ptr, size_t size) noexcept {
  CallDeleteHook(ptr);
  JEArenaMalloc::sized_free(ptr, size);
}

char* hd_strdup(const char* text) noexcept {
  size_t length = std::strlen(text) + 1;
  auto* p = static_cast<char*>(JEArenaMalloc::malloc(length));
  CallNewHook(p, length);
  if (p != nullptr) std::memcpy(p, text, length);
  return p;
}

size_t hd_malloc_usable_size(const void* ptr) noexcept {
  return JEArenaMalloc::malloc_usable_size(ptr);
}

bool hd_malloc_is_using_arenas() noexcept { return true; }

const char* hd_malloc_conf() noexcept { return kMallocConf; }

bool hd_add_new_hook(hd_new_hook_t hook) noexcept { return AddHook(new_hook, hook); }
bool hd_remove_new_hook(hd_new_hook_t hook) noexcept { return RemoveHook(new_hook, hook); }
bool hd_add_delete_hook(hd_delete_hook_t hook) noexcept { return AddHook(delete_hook, hook); }
bool hd_remove_delete_hook(hd_delete_hook_t hook) noexcept { return RemoveHook(delete_hook, hook); }

}  // extern "C"
