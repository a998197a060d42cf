#pragma once

// JSON helpers of the transaction records; for their .cc files only, to keep
// the JSON library out of widely included headers.

#include <nlohmann/json.hpp>
#include <string>

#include "hdcore/transaction_forward_compat.h"

namespace hdcore::txn_json {

// The text of a JSON string value.
inline std::string Quote(const std::string& s) {
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The member's string, or empty.
inline std::string Str(const nlohmann::json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// "fc" of `j` into `out`; members of the wrong type are skipped.
void DecodeForwardCompat(const nlohmann::json& j, TransactionForwardCompatibilityMap& out);
// The map as a JSON object, stages ascending, members omitted when empty.
std::string EncodeForwardCompat(const TransactionForwardCompatibilityMap& fc);

}  // namespace hdcore::txn_json
