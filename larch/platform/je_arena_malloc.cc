#include "platform/je_arena_malloc.h"

#include <jemalloc/jemalloc.h>

#include <atomic>
#include <mutex>
#include <new>
#include <ostream>
#include <shared_mutex>
#include <stdexcept>
#include <string>

#include "platform/je_arena_internal.h"
#include "platform/sysinfo.h"

namespace hd {

namespace {

using arena_internal::Charge;
using arena_internal::Credit;
using arena_internal::CreditSize;
using arena_internal::Uncharge;

constexpr uint32_t kDefaultFoldThreshold = 102400;

std::atomic<bool> thread_caches_enabled{true};

// A thread's allocation state. Constant-initialised and trivially
// destructible, so the allocation path needs no TLS initialisation guard.
struct ThreadLocalData {
  ThreadAllocState state{0, 0, NoClientIndex, uint8_t(AllocationDomain::None)};
  uint16_t tcaches[MaxArenaClients] = {};
};

thread_local ThreadLocalData tld;

inline int Flags() { return MALLOCX_ARENA(tld.state.arena) | int(tld.state.tcacheFlags); }

inline uint32_t NoClientTcacheFlags(bool wanted) {
  return wanted && thread_caches_enabled.load(std::memory_order_relaxed) ? 0 : MALLOCX_TCACHE_NONE;
}

// Destroys this thread's client tcaches at thread exit.
struct TcacheCleanup {
  ~TcacheCleanup() noexcept(false) {
    tld.state = ThreadAllocState{0, 0, NoClientIndex, uint8_t(AllocationDomain::None)};
    for (auto& id : tld.tcaches) {
      if (id == 0) continue;
      unsigned value = id;
      if (mallctl("tcache.destroy", nullptr, nullptr, &value, sizeof(value)) != 0) {
        throw std::logic_error("JEArenaMalloc::ThreadLocalDataDestroy: Could not destroy tcache");
      }
      id = 0;
    }
  }
};

uint16_t GetTCacheID(const ArenaClient& client) {
  uint16_t& id = tld.tcaches[client.index];
  if (id != 0) return id;
  unsigned value = 0;
  size_t len = sizeof(value);
  int rv = mallctl("tcache.create", &value, &len, nullptr, 0);
  if (rv != 0) {
    throw std::runtime_error("ThreadLocalData::getTCacheID: tcache.create failed rv:" +
                             std::to_string(rv));
  }
  if (value > UINT16_MAX) {
    throw std::runtime_error("ThreadLocalData::getTCacheID: tcache ID " + std::to_string(value) +
                             " is too large for uint16_t");
  }
  static thread_local TcacheCleanup cleanup;
  (void)cleanup;
  id = static_cast<uint16_t>(value);
  return id;
}

// The process-wide client slots. Allocated straight from jemalloc so that
// it never passes through the accounted path.
struct Clients {
  struct Slot {
    uint16_t arenas[2];
    bool inUse;
  };
  Slot slots[MaxArenaClients];
  // Guards slots: registration writes, setDomain reads.
  std::shared_mutex lock;
};

Clients& GetClients() {
  struct Holder {
    Clients* clients;
    Holder() {
      void* mem = mallocx(sizeof(Clients), MALLOCX_ZERO);
      if (mem == nullptr) throw std::bad_alloc();
      clients = new (mem) Clients();
    }
    ~Holder() {
      clients->~Clients();
      dallocx(clients, 0);
    }
  };
  static Holder holder;
  return *holder.clients;
}

// Every arena the library makes uses this table; each entry forwards to
// arena 0's default of the same slot.
struct AllocatorHooks {
  extent_hooks_t defaults{};
  extent_hooks_t hooks{};

  static void* Alloc(extent_hooks_t*, void* addr, size_t size, size_t alignment, bool* zero,
                     bool* commit, unsigned arena) {
    return instance.defaults.alloc(&instance.defaults, addr, size, alignment, zero, commit, arena);
  }
  static bool Dalloc(extent_hooks_t*, void* addr, size_t size, bool committed, unsigned arena) {
    return instance.defaults.dalloc(&instance.defaults, addr, size, committed, arena);
  }
  static void Destroy(extent_hooks_t*, void* addr, size_t size, bool committed, unsigned arena) {
    instance.defaults.destroy(&instance.defaults, addr, size, committed, arena);
  }
  static bool Commit(extent_hooks_t*, void* addr, size_t size, size_t offset, size_t length,
                     unsigned arena) {
    return instance.defaults.commit(&instance.defaults, addr, size, offset, length, arena);
  }
  static bool Decommit(extent_hooks_t*, void* addr, size_t size, size_t offset, size_t length,
                       unsigned arena) {
    return instance.defaults.decommit(&instance.defaults, addr, size, offset, length, arena);
  }
  static bool PurgeLazy(extent_hooks_t*, void* addr, size_t size, size_t offset, size_t length,
                        unsigned arena) {
    return instance.defaults.purge_lazy(&instance.defaults, addr, size, offset, length, arena);
  }
  static bool PurgeForced(extent_hooks_t*, void* addr, size_t size, size_t offset, size_t length,
                          unsigned arena) {
    return instance.defaults.purge_forced(&instance.defaults, addr, size, offset, length, arena);
  }
  static bool Split(extent_hooks_t*, void* addr, size_t size, size_t a, size_t b, bool committed,
                    unsigned arena) {
    return instance.defaults.split(&instance.defaults, addr, size, a, b, committed, arena);
  }
  static bool Merge(extent_hooks_t*, void* addr_a, size_t size_a, void* addr_b, size_t size_b,
                    bool committed, unsigned arena) {
    return instance.defaults.merge(&instance.defaults, addr_a, size_a, addr_b, size_b, committed,
                                   arena);
  }

  AllocatorHooks() {
    extent_hooks_t* current = nullptr;
    size_t len = sizeof(current);
    int rv = mallctl("arena.0.extent_hooks", &current, &len, nullptr, 0);
    if (rv != 0 || current == nullptr) {
      throw std::runtime_error(
          "AllocatorHooks::initialise failed reading arena.0.extent_hooks rv:" +
          std::to_string(rv));
    }
    defaults = *current;
    // A slot jemalloc leaves empty stays empty: it means "not supported".
    hooks.alloc = defaults.alloc ? Alloc : nullptr;
    hooks.dalloc = defaults.dalloc ? Dalloc : nullptr;
    hooks.destroy = defaults.destroy ? Destroy : nullptr;
    hooks.commit = defaults.commit ? Commit : nullptr;
    hooks.decommit = defaults.decommit ? Decommit : nullptr;
    hooks.purge_lazy = defaults.purge_lazy ? PurgeLazy : nullptr;
    hooks.purge_forced = defaults.purge_forced ? PurgeForced : nullptr;
    hooks.split = defaults.split ? Split : nullptr;
    hooks.merge = defaults.merge ? Merge : nullptr;
  }

  static AllocatorHooks instance;
};

// After the accounting table (same translation-unit order is not needed:
// the accounting table is independent of the hooks).
AllocatorHooks AllocatorHooks::instance;

}  // namespace

std::ostream& operator<<(std::ostream& os, AllocationDomain domain) {
  switch (domain) {
    case AllocationDomain::Secondary:
      return os << "Secondary";
    case AllocationDomain::None:
      return os << "None";
    default:
      return os << "Primary";
  }
}

ArenaClient::ArenaClient()
    : foldThreshold(kDefaultFoldThreshold),
      arenas{0, 0},
      index(NoClientIndex),
      threadCache(thread_caches_enabled.load()) {}

void ArenaClient::setFoldThreshold(size_t maxBytes, float percentage) {
  double value = double(maxBytes) * (double(percentage) / 100.0) / double(get_cpu_count());
  foldThreshold = value >= double(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(value);
}

uint16_t JEArenaMalloc::makeArena() {
  unsigned arena = 0;
  size_t len = sizeof(arena);
  int rv = mallctl("arenas.create", &arena, &len, nullptr, 0);
  if (rv != 0) {
    throw std::runtime_error("JEArenaMalloc::makeArena not create arena. rv:" + std::to_string(rv));
  }
  if (arena > UINT16_MAX) throw std::runtime_error("JEArenaMalloc::makeArena arena ID too large");
  std::string name = "arena." + std::to_string(arena) + ".extent_hooks";
  extent_hooks_t* hooks = &AllocatorHooks::instance.hooks;
  rv = mallctl(name.c_str(), nullptr, nullptr, &hooks, sizeof(hooks));
  if (rv != 0) {
    throw std::runtime_error("JEArenaMalloc::makeArena failed " + name +
                             " rv:" + std::to_string(rv));
  }
  return static_cast<uint16_t>(arena);
}

ArenaClient JEArenaMalloc::registerClient(bool threadCache) {
  Clients& clients = GetClients();
  std::unique_lock guard(clients.lock);
  for (uint8_t i = 0; i < MaxArenaClients; ++i) {
    auto& slot = clients.slots[i];
    if (slot.inUse) continue;
    if (slot.arenas[0] == 0) {
      uint16_t arena = makeArena();
      if (arena == 0) {
        throw std::runtime_error("JEArenaMalloc::registerClient did not expect to have arena 0");
      }
      slot.arenas[0] = slot.arenas[1] = arena;
    }
    slot.inUse = true;
    ArenaClient client(kDefaultFoldThreshold, slot.arenas[0], slot.arenas[1], i,
                       threadCache && thread_caches_enabled.load());
    resetClientCounters(client);
    return client;
  }
  throw std::runtime_error(
      "JEArenaMalloc::registerClient all available arenas are allocated to clients");
}

void JEArenaMalloc::unregisterClient(const ArenaClient& client) {
  Clients& clients = GetClients();
  std::unique_lock guard(clients.lock);
  if (client.index >= MaxArenaClients) {
    throw std::out_of_range("JEArenaMalloc::unregisterClient client.index:" +
                            std::to_string(client.index));
  }
  auto& slot = clients.slots[client.index];
  if (!slot.inUse) {
    throw std::invalid_argument(
        "JEArenaMalloc::unregisterClient the client is not in-use client.index:" +
        std::to_string(client.index));
  }
  slot.inUse = false;
}

ThreadAllocState JEArenaMalloc::switchToClient(const ArenaClient& client, AllocationDomain domain,
                                               bool threadCache) {
  ThreadAllocState previous = tld.state;
  ThreadAllocState next;
  if (client.index == NoClientIndex) {
    next = {NoClientTcacheFlags(client.threadCache), 0, NoClientIndex,
            uint8_t(AllocationDomain::None)};
  } else {
    if (uint8_t(domain) > 1) {
      throw std::out_of_range("JEArenaMalloc::switchToClient domain:" +
                              std::to_string(int(domain)));
    }
    uint32_t flags = MALLOCX_TCACHE_NONE;
    uint16_t id = GetTCacheID(client);
    if (threadCache && client.threadCache && thread_caches_enabled.load()) {
      flags = MALLOCX_TCACHE(id);
    }
    next = {flags, client.arenas[uint8_t(domain)], client.index, uint8_t(domain)};
  }
  tld.state = next;
  return previous;
}

ThreadAllocState JEArenaMalloc::switchToClient(const ArenaClient& client) {
  return switchToClient(client, AllocationDomain::Primary, true);
}

ThreadAllocState JEArenaMalloc::switchToClient(const ThreadAllocState& state) {
  ThreadAllocState previous = tld.state;
  tld.state = state;
  return previous;
}

ThreadAllocState JEArenaMalloc::switchFromClient() {
  ThreadAllocState previous = tld.state;
  tld.state = {NoClientTcacheFlags(true), 0, NoClientIndex, uint8_t(AllocationDomain::None)};
  return previous;
}

AllocationDomain JEArenaMalloc::setDomain(AllocationDomain domain) {
  auto previous = static_cast<AllocationDomain>(tld.state.domain);
  if (tld.state.clientIndex == NoClientIndex) {
    tld.state.domain = uint8_t(domain);
    tld.state.arena = 0;
    return previous;
  }
  Clients& clients = GetClients();
  std::shared_lock guard(clients.lock);
  if (tld.state.clientIndex >= MaxArenaClients || uint8_t(domain) > 1) {
    throw std::out_of_range("JEArenaMalloc::setDomain domain:" + std::to_string(int(domain)));
  }
  tld.state.arena = clients.slots[tld.state.clientIndex].arenas[uint8_t(domain)];
  tld.state.domain = uint8_t(domain);
  return previous;
}

uint8_t JEArenaMalloc::getCurrentClientIndex() { return tld.state.clientIndex; }
uint16_t JEArenaMalloc::getCurrentArena() { return tld.state.arena; }

bool JEArenaMalloc::setThreadCachesEnabled(bool enabled) {
  return thread_caches_enabled.exchange(enabled);
}

void* JEArenaMalloc::malloc(size_t size) noexcept {
  if (size == 0) size = 8;
  const auto& s = tld.state;
  size_t charged = Charge(s.clientIndex, s.domain, size, 0);
  void* p = mallocx(size, Flags());
  if (p == nullptr) Uncharge(s.clientIndex, s.domain, charged);
  return p;
}

void* JEArenaMalloc::calloc(size_t count, size_t size) noexcept {
  size_t n;
  if (__builtin_mul_overflow(count, size, &n)) return nullptr;
  if (n == 0) n = 8;
  const auto& s = tld.state;
  size_t charged = Charge(s.clientIndex, s.domain, n, 0);
  void* p = mallocx(n, Flags() | MALLOCX_ZERO);
  if (p == nullptr) Uncharge(s.clientIndex, s.domain, charged);
  return p;
}

void* JEArenaMalloc::realloc(void* ptr, size_t size) noexcept {
  if (ptr == nullptr) return malloc(size);
  if (size == 0) size = 8;
  const auto& s = tld.state;
  Credit(s.clientIndex, s.domain, ptr);
  size_t charged = Charge(s.clientIndex, s.domain, size, 0);
  void* p = rallocx(ptr, size, Flags());
  if (p == nullptr) {
    // The old block is still there: charge it back, drop the new charge.
    Uncharge(s.clientIndex, s.domain, charged);
    Charge(s.clientIndex, s.domain, sallocx(ptr, 0), 0);
  }
  return p;
}

void* JEArenaMalloc::aligned_alloc(size_t alignment, size_t size) noexcept {
  if (size == 0) size = 8;
  const auto& s = tld.state;
  size_t charged = Charge(s.clientIndex, s.domain, size, alignment);
  void* p = mallocx(size, Flags() | MALLOCX_ALIGN(alignment));
  if (p == nullptr) Uncharge(s.clientIndex, s.domain, charged);
  return p;
}

void JEArenaMalloc::free(void* ptr) noexcept {
  if (ptr == nullptr) return;
  Credit(tld.state.clientIndex, tld.state.domain, ptr);
  dallocx(ptr, Flags());
}

void JEArenaMalloc::aligned_free(void* ptr) noexcept { free(ptr); }

void JEArenaMalloc::sized_free(void* ptr, size_t size) noexcept {
  if (ptr == nullptr) return;
  if (size == 0) size = 8;  // what malloc made of it
  CreditSize(tld.state.clientIndex, tld.state.domain, size);
  sdallocx(ptr, size, Flags());
}

size_t JEArenaMalloc::malloc_usable_size(const void* ptr) noexcept {
  return ptr == nullptr ? 0 : sallocx(const_cast<void*>(ptr), 0);
}

}  // namespace hd
