#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

// The serialized form of an attempt, handed from one process to another so
// that the second can commit or roll back what the first staged.
namespace hdcore {

struct jsonSerializedMutation {
  std::string Bucket;      // "bkt"
  std::string Scope;       // "scp"
  std::string Collection;  // "coll"
  std::string ID;          // "id": the document key
  std::string Cas;         // "cas": decimal text
  std::string Type;        // "INSERT", "REPLACE", "REMOVE"
};

struct jsonSerializedAttempt {
  std::string TransactionID;  // "id"."txn"
  std::string AttemptID;      // "id"."atmpt"
  std::string AtrBucket;      // "atr"."bkt"
  std::string AtrScope;       // "atr"."scp"
  std::string AtrCollection;  // "atr"."coll"
  std::string AtrID;          // "atr"."id"
  int64_t KvTimeoutMs = 0;    // "config"."kvTimeoutMs"
  std::string DurabilityLevel;
  int64_t NumAtrs = 0;
  int64_t TimeLeftMs = 0;  // "state"."timeLeftMs"
  std::vector<jsonSerializedMutation> Mutations;
};

// Every key written, in its fixed order; empty texts as "".
std::string encodeSerializedAttempt(const jsonSerializedAttempt& a);
// Members of the wrong type fail; missing ones stay empty.
base::Result<jsonSerializedAttempt> decodeSerializedAttempt(std::string_view json);

}  // namespace hdcore
