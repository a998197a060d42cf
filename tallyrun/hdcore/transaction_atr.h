#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "hdcore/transaction_forward_compat.h"
#include "hdcore/transaction_types.h"

// Active transaction records: the 1024 ATR document ids, the choice of one
// for a key, and the JSON of one attempt's entry.
namespace hdcore {

inline constexpr size_t kNumATRIDs = 1024;

// (CRC-32 of the key >> 16) & 0x3FF: the key's vbucket in a 1024-vbucket
// bucket.
uint32_t atrIndexForKey(std::string_view key);
// "_txn:atr-<i>-#<n>" with the smallest hexadecimal n that hashes the id to
// index i. REQUIRES: i < kNumATRIDs.
const std::string& atrIDForIndex(size_t i);

// A document reference of an entry.
struct jsonAtrMutation {
  std::string BucketName;      // "bkt"
  std::string ScopeName;       // "scp"
  std::string CollectionName;  // "col"
  std::string DocID;           // "id"
};

// One attempt's entry under "attempts.<attempt id>"; missing members stay
// empty.
struct jsonAtrAttempt {
  std::string TransactionID;  // "tid"
  int64_t ExpiryTime = 0;     // "exp", milliseconds
  std::string State;          // "st"
  std::string PendingCAS;     // "tst"
  std::string CommitCAS;      // "tsc"
  std::string CompletedCAS;   // "tsco"
  std::string AbortCAS;       // "tsrs"
  std::string RolledBackCAS;  // "tsrc"
  std::vector<jsonAtrMutation> Inserts, Replaces, Removes;
  std::string DurabilityLevel;  // "d"
  TransactionForwardCompatibilityMap ForwardCompat;
};

base::Result<jsonAtrAttempt> decodeAtrAttempt(std::string_view json);
// The "attempts" object of an ATR, by attempt id.
base::Result<std::map<std::string, jsonAtrAttempt>> decodeAtrAttempts(std::string_view json);
// A JSON array of references, "[]" when empty.
std::string encodeAtrMutations(const std::vector<jsonAtrMutation>& muts);
// "n", "m", "pa", "pm"; "m" for any other level.
std::string atrDurabilityCode(TransactionDurabilityLevel level);

}  // namespace hdcore
