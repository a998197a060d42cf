#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace hd::crypto {

// Fills `out` from OpenSSL's process-wide generator. Any thread.
void randomBytes(std::span<uint8_t> out);

// A deterministic random bit generator, seeded from the operating system at
// creation. Not shared between threads.
class RandomBitGenerator {
 public:
  // A SHA-256 Hash-DRBG (256-bit strength, no prediction resistance).
  // `propertyQuery` goes to the algorithm fetch; null for the default.
  static std::unique_ptr<RandomBitGenerator> create(const char* propertyQuery);

  virtual void generate(std::span<uint8_t> out) = 0;
  virtual ~RandomBitGenerator() = default;
};

}  // namespace hd::crypto
