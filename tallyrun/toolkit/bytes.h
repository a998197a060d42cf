#pragma once

#include <cstdint>
#include <string>

namespace toolkit {

// "1023B", "1.00KiB", "1.50MiB" ... up to "EiB", two decimals from KiB on.
std::string Bytes(uint64_t n);

}  // namespace toolkit
