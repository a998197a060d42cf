#pragma once

// Shared between the arena allocator and its accounting; not for other
// users.

#include <cstddef>
#include <cstdint>

namespace hd::arena_internal {

// Configured CPUs, sizing the per-core counters.
// TODO(issue-3 seam): becomes hd::get_cpu_count once named threads and the
// CPU count land in platform/.
unsigned ConfiguredCpuCount();

// The calling thread's client index and domain select the counters; index
// NoClientIndex charges nothing. Return the usable bytes moved.
size_t Charge(uint8_t index, uint8_t domain, size_t size, size_t alignment);
void Uncharge(uint8_t index, uint8_t domain, size_t usable);
void Credit(uint8_t index, uint8_t domain, const void* block);
void CreditSize(uint8_t index, uint8_t domain, size_t size);

}  // namespace hd::arena_internal
