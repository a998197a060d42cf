#pragma once

#include <cstdint>
#include <iosfwd>
#include <nlohmann/json_fwd.hpp>

#include "platform/export.h"

namespace larch {

// Counters of encryption at rest; the encryption manager adds its own into
// a record with AddStats.
struct EncryptionStats {
  uint64_t NEncrypt = 0;
  uint64_t NDecrypt = 0;
  // Plaintext bytes encrypted.
  uint64_t NEncryptBytes = 0;
  // Plaintext bytes produced by decryption.
  uint64_t NDecryptBytes = 0;
};

// Replaces `out` with the record's 4-member object.
LARCH_EXPORT void EncryptionStatsToJSON(nlohmann::json& out, const EncryptionStats& s);
LARCH_EXPORT std::ostream& operator<<(std::ostream& os, const EncryptionStats& s);

}  // namespace larch
