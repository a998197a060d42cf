#include "hdcore/transaction_types.h"

#include "base/deadline.h"

namespace hdcore {

std::string TransactionAttemptStateName(TransactionAttemptState state) {
  switch (state) {
    case TransactionAttemptState::NothingWritten:
      return "nothing_written";
    case TransactionAttemptState::Pending:
      return "pending";
    case TransactionAttemptState::Committing:
      return "committing";
    case TransactionAttemptState::Committed:
      return "committed";
    case TransactionAttemptState::Completed:
      return "completed";
    case TransactionAttemptState::Aborted:
      return "aborted";
    case TransactionAttemptState::RolledBack:
      return "rolled_back";
  }
  return "unknown";
}

std::string TransactionDurabilityLevelName(TransactionDurabilityLevel level) {
  switch (level) {
    case TransactionDurabilityLevel::Unset:
      return "UNSET";
    case TransactionDurabilityLevel::None:
      return "NONE";
    case TransactionDurabilityLevel::Majority:
      return "MAJORITY";
    case TransactionDurabilityLevel::MajorityAndPersistToActive:
      return "MAJORITY_AND_PERSIST_TO_ACTIVE";
    case TransactionDurabilityLevel::PersistToMajority:
      return "PERSIST_TO_MAJORITY";
  }
  return "";
}

uint8_t transactionsDurabilityLevelToMemd(TransactionDurabilityLevel level) {
  switch (level) {
    case TransactionDurabilityLevel::Majority:
      return 1;
    case TransactionDurabilityLevel::MajorityAndPersistToActive:
      return 2;
    case TransactionDurabilityLevel::PersistToMajority:
      return 3;
    default:
      return 0;
  }
}

TransactionMutationTimeouts transactionsMutationTimeouts(std::chrono::nanoseconds kv_timeout,
                                                         TransactionDurabilityLevel level) {
  TransactionMutationTimeouts out;
  if (kv_timeout <= std::chrono::nanoseconds(0)) return out;
  out.deadline = base::DeadlineAfter(kv_timeout);
  if (static_cast<int>(level) >= static_cast<int>(TransactionDurabilityLevel::Majority)) {
    out.durabilityTimeout = kv_timeout;
  }
  return out;
}

}  // namespace hdcore
