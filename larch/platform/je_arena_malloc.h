#pragma once

// Per-client jemalloc arenas with per-core accounting.
//
// A client registers and gets its own arena; a thread working for it
// switches to it, and from then on every allocation and release the thread
// makes through the platform allocator goes to that arena and is charged to
// the client's counters (per domain). A thread with no client uses arena 0
// and is charged to nobody. Charging follows the releasing thread, not the
// block.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>

namespace hd {

enum class AllocationDomain : uint8_t { Primary = 0, Secondary = 1, None = 2 };

std::ostream& operator<<(std::ostream& os, AllocationDomain domain);

constexpr uint8_t NoClientIndex = 100;
constexpr size_t MaxArenaClients = 100;

// The handle a client gets at registration and passes back.
struct ArenaClient {
  ArenaClient();
  ArenaClient(uint32_t foldThreshold, uint16_t primaryArena, uint16_t secondaryArena, uint8_t index,
              bool threadCache)
      : foldThreshold(foldThreshold),
        arenas{primaryArena, secondaryArena},
        index(index),
        threadCache(threadCache) {}

  // foldThreshold = maxBytes * (percentage / 100) / configured CPU count,
  // capped at UINT32_MAX. Only the handle changes; see applyFoldThreshold.
  void setFoldThreshold(size_t maxBytes, float percentage);

  uint32_t foldThreshold;
  uint16_t arenas[2];
  uint8_t index;
  bool threadCache;
};

// What switching returns and accepts back: a thread's allocation state.
struct ThreadAllocState {
  uint32_t tcacheFlags;
  uint16_t arena;
  uint8_t clientIndex;
  uint8_t domain;
};
static_assert(sizeof(ThreadAllocState) == 8);

struct ArenaFragmentation {
  uint64_t allocated = 0;
  uint64_t resident = 0;
};

std::ostream& operator<<(std::ostream& os, const ArenaFragmentation& f);

class JEArenaMalloc {
 public:
  // Client registry. Failures throw std::runtime_error / out_of_range /
  // invalid_argument with texts naming the operation.
  static ArenaClient registerClient(bool threadCache);
  static void unregisterClient(const ArenaClient& client);
  static uint16_t makeArena();

  // Thread switching; affects the calling thread only.
  static ThreadAllocState switchToClient(const ArenaClient& client, AllocationDomain domain,
                                         bool threadCache);
  static ThreadAllocState switchToClient(const ArenaClient& client);
  static ThreadAllocState switchToClient(const ThreadAllocState& state);
  static ThreadAllocState switchFromClient();
  static void switchFromClient(ThreadAllocState& saved) { saved = switchFromClient(); }
  static void restoreClient(const ThreadAllocState& saved) { switchToClient(saved); }
  static AllocationDomain setDomain(AllocationDomain domain);
  static uint8_t getCurrentClientIndex();
  static uint16_t getCurrentArena();
  static bool setThreadCachesEnabled(bool enabled);
  static bool usesArenas() { return true; }

  // Allocation, as the hd_ family uses it. Size 0 becomes 8. Nothing stays
  // charged for an allocation that fails.
  static void* malloc(size_t size) noexcept;
  static void* calloc(size_t count, size_t size) noexcept;
  static void* realloc(void* ptr, size_t size) noexcept;
  static void* aligned_alloc(size_t alignment, size_t size) noexcept;
  static void free(void* ptr) noexcept;
  static void aligned_free(void* ptr) noexcept;
  static void sized_free(void* ptr, size_t size) noexcept;
  static size_t malloc_usable_size(const void* ptr) noexcept;

  // Accounting queries.
  static void resetClientCounters(const ArenaClient& client);
  static void applyFoldThreshold(const ArenaClient& client);
  static size_t getExactAllocated(const ArenaClient& client);
  static size_t getExactAllocated(const ArenaClient& client, AllocationDomain domain);
  static size_t getApproxAllocated(const ArenaClient& client);
  static size_t getApproxAllocated(const ArenaClient& client, AllocationDomain domain);
  static size_t getPreciseAllocated(const ArenaClient&) { return 0; }

  // jemalloc statistics and maintenance.
  static int purgeAllArenas();
  static void purgeArena(const ArenaClient& client);
  // Both return true when jemalloc reports an error.
  static bool readControl(const char* name, uint32_t* value);
  static bool readControl(const char* name, uint64_t* value);
  static int writeControl(const char* name, const void* value, size_t length);
  // True when any statistic could not be read.
  static bool getArenaStats(const ArenaClient& client, std::map<std::string, uint64_t>& stats);
  static bool getGlobalArenaStats(std::map<std::string, uint64_t>& stats);
  static ArenaFragmentation getFragmentation(const ArenaClient& client);
  static ArenaFragmentation getGlobalFragmentation();
  static std::string getAllocatorReport();
};

// The facade the rest of the library uses.
using ArenaAllocator = JEArenaMalloc;

}  // namespace hd
