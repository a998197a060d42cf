#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "hdsdk/subdoc_specs.h"

// A mutation spec's value as every transport sends it.
namespace hdsdk::internal {

inline constexpr uint8_t kSubdocFlagExpandMacros = 0x10;

struct EncodedSpec {
  std::string bytes;
  uint8_t flags = 0;  // path flags the value implies (xattr and macro expansion)
};

// A macro gives its text with flags 0x14; a multi-value spec its array's
// elements without the brackets ("not a JSON array" otherwise); any other
// value its JSON. Without a value, the opcodes that need one send "null".
base::Result<EncodedSpec> jsonMarshalMutateSpec(const MutateInSpec& spec);

}  // namespace hdsdk::internal
