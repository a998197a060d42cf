#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace larch {

// Cheap per-thread pseudo-random values (minimal-standard LCG seeded from
// the system's random device); not for cryptography. Allocations made here
// are charged to no memory-accounting client.

// In [0, 1].
float GetRandomDouble();
// True when p >= a GetRandomDouble draw.
bool GetRandomBool(double p);
// Uniform in [a, b]. REQUIRES: a <= b.
uint64_t GetRandomInt(uint64_t a, uint64_t b);
uint64_t GetRandomUpTo(uint64_t a);
uint64_t GetRandomUInt64();
// Raw bytes, or characters of "0123456789abcdefghijklmnopqrstuvwxyz".
void FillRandomBytes(char* buffer, size_t length, bool raw);
std::string GetRandomString(size_t length, bool raw);

}  // namespace larch
