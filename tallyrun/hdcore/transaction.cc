#include "hdcore/transaction.h"

#include "hdcore/errors.h"
#include "hdcore/ids.h"

namespace hdcore {

std::shared_ptr<transactionAttempt> Transaction::current() {
  std::lock_guard<std::mutex> lock(mu_);
  return attempt_;
}

base::Error Transaction::NewAttempt() {
  auto id = TryRandomUUIDString();
  if (!id.ok()) return id.error();
  transactionAttemptConfig a;
  a.expiryTime = cfg_.expiryTime;
  a.txnStartTime = cfg_.startTime;
  a.keyValueTimeout = cfg_.keyValueTimeout;
  a.durabilityLevel = cfg_.durabilityLevel;
  a.transactionID = cfg_.transactionID;
  a.hooks = cfg_.hooks;
  a.enableNonFatalGets = cfg_.enableNonFatalGets;
  a.enableParallelUnstaging = cfg_.enableParallelUnstaging;
  a.enableExplicitATRs = cfg_.enableExplicitATRs;
  a.unstagingParallelismLimit = cfg_.unstagingParallelismLimit;
  a.atrLocation = cfg_.atrLocation;
  a.bucketAgentProvider = cfg_.bucketAgentProvider;
  a.addCleanupRequest = cfg_.addCleanupRequest;
  a.addLostCleanupLocation = cfg_.addLostCleanupLocation;
  a.logger = cfg_.logger;
  a.recordResourceUnit = cfg_.recordResourceUnit;
  auto attempt = std::make_shared<transactionAttempt>(std::move(a), std::move(*id));
  std::lock_guard<std::mutex> lock(mu_);
  attempt_ = std::move(attempt);
  return base::Error();
}

TransactionAttempt Transaction::Attempt() {
  auto a = current();
  return a ? a->State() : TransactionAttempt{};
}

base::Error Transaction::Get(TransactionGetOptions opts, TransactionGetCallback cb) {
  auto a = current();
  if (!a) return ErrAttemptNotStarted;
  a->Get(std::move(opts), std::move(cb));
  return base::Error();
}

base::Error Transaction::Insert(TransactionInsertOptions opts, TransactionStoreCallback cb) {
  auto a = current();
  if (!a) return ErrAttemptNotStarted;
  a->Insert(std::move(opts), std::move(cb));
  return base::Error();
}

base::Error Transaction::Replace(TransactionReplaceOptions opts, TransactionStoreCallback cb) {
  auto a = current();
  if (!a) return ErrAttemptNotStarted;
  a->Replace(std::move(opts), std::move(cb));
  return base::Error();
}

base::Error Transaction::Remove(TransactionRemoveOptions opts, TransactionStoreCallback cb) {
  auto a = current();
  if (!a) return ErrAttemptNotStarted;
  a->Remove(std::move(opts), std::move(cb));
  return base::Error();
}

bool Transaction::HasExpired() {
  auto a = current();
  return a && a->HasExpired();
}
bool Transaction::CanCommit() {
  auto a = current();
  return a && a->CanCommit();
}
bool Transaction::ShouldRollback() {
  auto a = current();
  return a && a->ShouldRollback();
}
bool Transaction::ShouldRetry() {
  auto a = current();
  return a && a->ShouldRetry();
}
TransactionErrorReason Transaction::FinalErrorToRaise() {
  auto a = current();
  return a ? a->FinalErrorToRaise() : TransactionErrorReason::ReasonNone;
}
std::chrono::nanoseconds Transaction::TimeRemaining() {
  auto a = current();
  return a ? a->TimeRemaining() : std::chrono::nanoseconds(0);
}
std::vector<TransactionStagedMutation> Transaction::GetMutations() {
  auto a = current();
  return a ? a->GetMutations() : std::vector<TransactionStagedMutation>{};
}
TransactionATRLocation Transaction::GetATRLocation() {
  auto a = current();
  return a ? a->GetATRLocation() : cfg_.atrLocation;
}
base::Error Transaction::SetATRLocation(const TransactionATRLocation& location) {
  auto a = current();
  if (!a) return base::New("cannot set ATR location without an active attempt");
  return a->SetATRLocation(location);
}
TransactionOptions Transaction::Config() {
  auto a = current();
  TransactionOptions out;
  out.CustomATRLocation = cfg_.atrLocation;
  out.ExpirationTime = a ? a->TimeRemaining() : std::chrono::nanoseconds(0);
  out.DurabilityLevel = cfg_.durabilityLevel;
  out.KeyValueTimeout = cfg_.keyValueTimeout;
  return out;
}
void Transaction::UpdateState(const TransactionUpdateStateOptions& opts) {
  if (auto a = current()) a->UpdateState(opts);
}

}  // namespace hdcore
