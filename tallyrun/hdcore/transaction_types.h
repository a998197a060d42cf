#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// Small enumerations shared by the transaction records.
namespace hdcore {

enum class TransactionAttemptState : int {
  NothingWritten = 1,
  Pending = 2,
  Committing = 3,
  Committed = 4,
  Completed = 5,
  Aborted = 6,
  RolledBack = 7,
};

// "nothing_written" ... "rolled_back"; any other value "unknown".
std::string TransactionAttemptStateName(TransactionAttemptState state);

enum class TransactionDurabilityLevel : int {
  Unset = 0,
  None = 1,
  Majority = 2,
  MajorityAndPersistToActive = 3,
  PersistToMajority = 4,
};

// "UNSET", "NONE", "MAJORITY", "MAJORITY_AND_PERSIST_TO_ACTIVE",
// "PERSIST_TO_MAJORITY"; empty for any other value.
std::string TransactionDurabilityLevelName(TransactionDurabilityLevel level);

// The KV durability byte: none 0, majority 1, majority and persist to
// active 2, persist to majority 3. Unset (and anything unknown) sends no
// requirement, 0, rather than an undefined byte.
uint8_t transactionsDurabilityLevelToMemd(TransactionDurabilityLevel level);

// Deadline (none for a timeout not above zero) and durability timeout (the
// KV timeout for MAJORITY and stronger, else 0) of a transactional write.
struct TransactionMutationTimeouts {
  std::chrono::steady_clock::time_point deadline;
  std::chrono::nanoseconds durabilityTimeout{0};
};
TransactionMutationTimeouts transactionsMutationTimeouts(std::chrono::nanoseconds kv_timeout,
                                                         TransactionDurabilityLevel level);

enum class TransactionStagedMutationType : int { Insert = 1, Replace = 2, Remove = 3 };

}  // namespace hdcore
