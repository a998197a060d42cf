#pragma once

// Shared between the arena allocator and its accounting; not for other
// users.

#include <cstddef>
#include <cstdint>

namespace hd::arena_internal {

// The calling thread's client index and domain select the counters; index
// NoClientIndex charges nothing. Return the usable bytes moved.
size_t Charge(uint8_t index, uint8_t domain, size_t size, size_t alignment);
void Uncharge(uint8_t index, uint8_t domain, size_t usable);
void Credit(uint8_t index, uint8_t domain, const void* block);
void CreditSize(uint8_t index, uint8_t domain, size_t size);

}  // namespace hd::arena_internal
