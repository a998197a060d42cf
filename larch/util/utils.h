#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/export.h"
#include "util/slice.h"

namespace larch {

// MurmurHash3_x86_32 of the key with seed 0x1234567: the bloom filter's key
// hash.
uint32_t KeyHash32(const Slice& key);

// The steady clock in nanoseconds.
int64_t SteadyNowNanos();

// `parts` joined with "/", with nothing added or removed.
std::string PathJoin(const std::vector<std::string>& parts);

// "<ud>" + text + "</ud>": marks user data in log text for redaction.
std::string WrapUserData(const char* data, size_t size);
// Throws std::logic_error for a null pointer.
std::string WrapUserData(const char* text);
std::string WrapUserData(const Slice& text);
std::string WrapUserData(const std::string& text);

}  // namespace larch
