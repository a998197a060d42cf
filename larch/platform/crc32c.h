#pragma once

#include <cstddef>
#include <cstdint>

namespace hd {

// CRC-32C (Castagnoli) of [buf, buf + len), continuing `crc` (0 starts a new
// checksum): crc32c(b, n2, crc32c(a, n1, 0)) equals the CRC of a then b.
// Uses the SSE4.2 instruction when the CPU has it (chosen once at load).
uint32_t crc32c(const void* buf, uint64_t len, uint32_t crc);

// The two methods behind crc32c; same contract.
uint32_t crc32c_table_driven(const void* buf, uint64_t len, uint32_t crc);
// REQUIRES: the CPU supports SSE4.2.
uint32_t crc32c_sse42(const void* buf, uint64_t len, uint32_t crc);

// True when crc32c dispatches to the SSE4.2 method.
bool crc32c_uses_sse42();

}  // namespace hd
