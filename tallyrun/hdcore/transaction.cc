#include "hdcore/transaction.h"

#include "base/strconv.h"
#include "hdcore/errors.h"
#include "hdcore/ids.h"

namespace hdcore {

std::shared_ptr<transactionAttempt> Transaction::current() {
  std::lock_guard<std::mutex> lock(mu_);
  return attempt_;
}

transactionAttemptConfig Transaction::attemptConfig() const {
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
  return a;
}

base::Error Transaction::NewAttempt() {
  auto id = TryRandomUUIDString();
  if (!id.ok()) return id.error();
  auto attempt = std::make_shared<transactionAttempt>(attemptConfig(), std::move(*id));
  std::lock_guard<std::mutex> lock(mu_);
  attempt_ = std::move(attempt);
  return base::Error();
}

base::Error Transaction::resumeAttempt(const jsonSerializedAttempt& rec,
                                       const TransactionsBucketAgentProviderFn& agents) {
  if (rec.AttemptID.empty()) return base::New("invalid txn data - no attempt id");
  TransactionBucketAgent atr;
  if (!rec.AtrID.empty()) {
    if (rec.AtrBucket.empty()) return base::New("invalid atr data - no bucket");
    auto provided = agents(rec.AtrBucket);
    if (!provided.ok()) return provided.error();
    atr = std::move(*provided);
  }
  std::vector<transactionStagedMutation> staged;
  for (const auto& m : rec.Mutations) {
    if (m.Bucket.empty()) return base::New("invalid staged mutation - no bucket");
    if (m.ID.empty()) return base::New("invalid staged mutation - no key");
    if (m.Cas.empty()) return base::New("invalid staged mutation - no cas");
    if (m.Type.empty()) return base::New("invalid staged mutation - no type");
    auto provided = agents(m.Bucket);
    if (!provided.ok()) return provided.error();
    auto cas = base::ParseUint(m.Cas, 10);
    if (!cas.ok()) return cas.error();
    TransactionStagedMutationType type;
    if (m.Type == "INSERT") {
      type = TransactionStagedMutationType::Insert;
    } else if (m.Type == "REPLACE") {
      type = TransactionStagedMutationType::Replace;
    } else if (m.Type == "REMOVE") {
      type = TransactionStagedMutationType::Remove;
    } else {
      return base::New("invalid mutation type string");
    }
    transactionStagedMutation s;
    s.OpType = type;
    s.Agent = provided->agent;
    s.OboUser = provided->oboUser;
    s.ScopeName = m.Scope;
    s.CollectionName = m.Collection;
    s.Key = m.ID;
    s.Cas = *cas;
    staged.push_back(std::move(s));
  }
  auto attempt = std::make_shared<transactionAttempt>(attemptConfig(), rec.AttemptID);
  attempt->restore(std::move(atr), rec.AtrScope, rec.AtrCollection, rec.AtrID, std::move(staged));
  std::lock_guard<std::mutex> lock(mu_);
  attempt_ = std::move(attempt);
  return base::Error();
}

base::Error Transaction::Commit(transactionAttempt::ErrorCallback cb) {
  auto a = current();
  if (!a) return ErrAttemptNotStarted;
  a->Commit(std::move(cb));
  return base::Error();
}

base::Error Transaction::Rollback(transactionAttempt::ErrorCallback cb) {
  auto a = current();
  if (!a) return ErrAttemptNotStarted;
  a->Rollback(std::move(cb));
  return base::Error();
}

base::Error Transaction::SerializeAttempt(std::function<void(base::Result<std::string>)> cb) {
  auto a = current();
  if (!a) return ErrAttemptNotStarted;
  a->Serialize(std::move(cb));
  return base::Error();
}

base::Error Transaction::GetMulti(TransactionGetMultiOptions opts, TransactionGetMultiCallback cb) {
  auto a = current();
  if (!a) return ErrAttemptNotStarted;
  a->GetMulti(std::move(opts), std::move(cb));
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
