// Per-client memory counters and jemalloc statistics.
//
// Each client slot has one cell per configured CPU (its own cache line) and
// folded totals. An update adds to the current CPU's cell; only when a cell
// drifts past the fold threshold is it swapped to 0 and added to the totals.
// For each domain, total + sum of cells is the net charge, up to updates in
// flight. Counters are signed: a client may release more than it allocated.

#include <jemalloc/jemalloc.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ostream>
#include <string>

#include "platform/je_arena_internal.h"
#include "platform/je_arena_malloc.h"
#include "platform/sysinfo.h"

namespace hd {

namespace {

struct alignas(64) CoreCounters {
  std::atomic<int64_t> domain[2] = {0, 0};
};

struct ClientAccounting {
  ClientAccounting() : numCells(static_cast<unsigned>(get_cpu_count())) {
    cells = new CoreCounters[numCells];
  }
  ~ClientAccounting() { delete[] cells; }

  CoreCounters& Cell() {
    int cpu = sched_getcpu();
    return cells[static_cast<unsigned>(cpu < 0 ? 0 : cpu) % numCells];
  }

  void Adjust(uint8_t domain, int64_t delta) {
    auto& counter = Cell().domain[domain];
    int64_t value = counter.fetch_add(delta, std::memory_order_relaxed) + delta;
    if (std::abs(value) > foldThreshold.load(std::memory_order_relaxed)) {
      Fold(domain, counter);
    }
  }

  void Fold(uint8_t domain, std::atomic<int64_t>& counter) {
    int64_t taken = counter.exchange(0, std::memory_order_relaxed);
    domainTotals[domain].fetch_add(taken, std::memory_order_relaxed);
    total.fetch_add(taken, std::memory_order_relaxed);
  }

  void FoldAll(uint8_t domain) {
    for (unsigned i = 0; i < numCells; ++i) Fold(domain, cells[i].domain[domain]);
  }

  const unsigned numCells;
  CoreCounters* cells;
  std::atomic<int64_t> domainTotals[2] = {0, 0};
  std::atomic<int64_t> total{0};
  std::atomic<int64_t> foldThreshold{0};
};

ClientAccounting accounting[MaxArenaClients];

size_t Clamp(int64_t v) { return v < 0 ? 0 : static_cast<size_t>(v); }

ClientAccounting& Slot(const ArenaClient& client) { return accounting[client.index]; }

bool ReadU64(const std::string& name, uint64_t* value) {
  size_t len = sizeof(*value);
  return mallctl(name.c_str(), value, &len, nullptr, 0) != 0;
}

void RefreshEpoch() {
  uint64_t epoch = 1;
  size_t len = sizeof(epoch);
  mallctl("epoch", &epoch, &len, &epoch, sizeof(epoch));
}

bool ArenaStats(unsigned arena, std::map<std::string, uint64_t>& stats) {
  RefreshEpoch();
  stats["arena"] = arena;
  bool failed = false;
  const std::string prefix = "stats.arenas." + std::to_string(arena) + ".";
  for (const char* key : {"small.allocated", "large.allocated", "retained", "internal", "resident",
                          "mapped", "base"}) {
    uint64_t value = 0;
    if (ReadU64(prefix + key, &value)) {
      failed = true;
    } else {
      stats[key] = value;
    }
  }
  stats["allocated"] = stats["small.allocated"] + stats["large.allocated"];
  stats["fragmentation_size"] = stats["resident"] - stats["allocated"];
  return failed;
}

ArenaFragmentation Fragmentation(unsigned arena) {
  RefreshEpoch();
  const std::string prefix = "stats.arenas." + std::to_string(arena) + ".";
  uint64_t small = 0, large = 0, resident = 0;
  if (ReadU64(prefix + "small.allocated", &small)) small = 0;
  if (ReadU64(prefix + "large.allocated", &large)) large = 0;
  if (ReadU64(prefix + "resident", &resident)) resident = 0;
  return ArenaFragmentation{small + large, resident};
}

}  // namespace

namespace arena_internal {

size_t Charge(uint8_t index, uint8_t domain, size_t size, size_t alignment) {
  if (index >= MaxArenaClients) return 0;
  size_t usable = nallocx(size, alignment == 0 ? 0 : MALLOCX_ALIGN(alignment));
  accounting[index].Adjust(domain, static_cast<int64_t>(usable));
  return usable;
}

void Uncharge(uint8_t index, uint8_t domain, size_t usable) {
  if (index >= MaxArenaClients || usable == 0) return;
  accounting[index].Adjust(domain, -static_cast<int64_t>(usable));
}

void Credit(uint8_t index, uint8_t domain, const void* block) {
  if (index >= MaxArenaClients) return;
  accounting[index].Adjust(domain, -static_cast<int64_t>(sallocx(const_cast<void*>(block), 0)));
}

void CreditSize(uint8_t index, uint8_t domain, size_t size) {
  if (index >= MaxArenaClients) return;
  accounting[index].Adjust(domain, -static_cast<int64_t>(nallocx(size, 0)));
}

}  // namespace arena_internal

std::ostream& operator<<(std::ostream& os, const ArenaFragmentation& f) {
  return os << "allocated:" << f.allocated << ", resident:" << f.resident << ", fragmentation:"
            << (double(f.resident) - double(f.allocated)) / double(f.resident);
}

void JEArenaMalloc::resetClientCounters(const ArenaClient& client) {
  auto& slot = Slot(client);
  for (unsigned i = 0; i < slot.numCells; ++i) {
    slot.cells[i].domain[0] = 0;
    slot.cells[i].domain[1] = 0;
  }
  slot.domainTotals[0] = 0;
  slot.domainTotals[1] = 0;
  slot.total = 0;
  slot.foldThreshold = client.foldThreshold;
}

void JEArenaMalloc::applyFoldThreshold(const ArenaClient& client) {
  Slot(client).foldThreshold = client.foldThreshold;
}

size_t JEArenaMalloc::getExactAllocated(const ArenaClient& client) {
  return Clamp(int64_t(getExactAllocated(client, AllocationDomain::Primary) +
                       getExactAllocated(client, AllocationDomain::Secondary)));
}

size_t JEArenaMalloc::getExactAllocated(const ArenaClient& client, AllocationDomain domain) {
  auto& slot = Slot(client);
  slot.FoldAll(uint8_t(domain));
  return Clamp(slot.domainTotals[uint8_t(domain)].load());
}

size_t JEArenaMalloc::getApproxAllocated(const ArenaClient& client) {
  return Clamp(Slot(client).total.load());
}

size_t JEArenaMalloc::getApproxAllocated(const ArenaClient& client, AllocationDomain domain) {
  return Clamp(Slot(client).domainTotals[uint8_t(domain)].load());
}

int JEArenaMalloc::purgeAllArenas() {
#define HD_STRINGIFY_(x) #x
#define HD_STRINGIFY(x) HD_STRINGIFY_(x)
  return mallctl("arena." HD_STRINGIFY(MALLCTL_ARENAS_ALL) ".purge", nullptr, nullptr, nullptr, 0);
#undef HD_STRINGIFY
#undef HD_STRINGIFY_
}

void JEArenaMalloc::purgeArena(const ArenaClient& client) {
  std::string name = "arena." + std::to_string(client.arenas[0]) + ".purge";
  mallctl(name.c_str(), nullptr, nullptr, nullptr, 0);
}

bool JEArenaMalloc::readControl(const char* name, uint32_t* value) {
  size_t len = sizeof(*value);
  return mallctl(name, value, &len, nullptr, 0) != 0;
}

bool JEArenaMalloc::readControl(const char* name, uint64_t* value) {
  size_t len = sizeof(*value);
  return mallctl(name, value, &len, nullptr, 0) != 0;
}

int JEArenaMalloc::writeControl(const char* name, const void* value, size_t length) {
  return mallctl(name, nullptr, nullptr, const_cast<void*>(value), length);
}

bool JEArenaMalloc::getArenaStats(const ArenaClient& client,
                                  std::map<std::string, uint64_t>& stats) {
  return ArenaStats(client.arenas[0], stats);
}

bool JEArenaMalloc::getGlobalArenaStats(std::map<std::string, uint64_t>& stats) {
  return ArenaStats(0, stats);
}

ArenaFragmentation JEArenaMalloc::getFragmentation(const ArenaClient& client) {
  return Fragmentation(client.arenas[0]);
}

ArenaFragmentation JEArenaMalloc::getGlobalFragmentation() { return Fragmentation(0); }

std::string JEArenaMalloc::getAllocatorReport() {
  std::string report;
  report.reserve(8192);
  malloc_stats_print(
      [](void* out, const char* text) { static_cast<std::string*>(out)->append(text); }, &report,
      "");
  return report;
}

}  // namespace hd
