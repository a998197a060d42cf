#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "util/slice.h"
#include "util/status.h"

namespace larch {

// Byte order of the first min(|a|, |b|) bytes: 0 when one is a prefix of the
// other.
int PrefixCompare(const Slice& a, const Slice& b);
// Byte order of the first min(|a|, |b|, n) bytes; no tie-break on length.
int PrefixCompareN(const Slice& a, const Slice& b, uint64_t n);
// The tree's bloom-filter hash of an MVCC key: KeyHash32 of its first
// `prefixSize` bytes when `prefixSize` is not 0 (key-prefix mode), else of
// its user key (the key without the 9-byte version suffix).
uint32_t TreeKeyHash(const Slice& mvccKey, uint64_t prefixSize);

// Renders a user key as the text of a JSON object.
using UserKeyPrinter = std::function<std::pair<std::string, Status>(const Slice& userKey)>;

// The printer's object for the user key plus "op" (the operation's name)
// and "sn" (the sequence number), written compactly. Throws
// std::runtime_error "MVCC Key Stringer Failed. Status:<status>" when the
// printer fails, std::logic_error for an operation without a name, and the
// JSON library's errors when the printer's text is not an object.
std::string MVCCKeyToString(const UserKeyPrinter& printer, const Slice& mvccKey);

}  // namespace larch
