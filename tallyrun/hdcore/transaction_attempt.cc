#include "hdcore/transaction_attempt.h"

#include <fmt/format.h>

#include <bitset>
#include <future>

#include "base/deadline.h"
#include "base/timer.h"
#include "hdcore/agent.h"
#include "hdcore/error_records.h"
#include "hdcore/errors.h"

namespace hdcore {
namespace {

std::string Binary8(uint32_t v) {
  std::string s = std::bitset<32>(v).to_string();
  const size_t first = s.find('1');
  const size_t keep = first == std::string::npos ? 8 : std::max<size_t>(8, 32 - first);
  return s.substr(32 - keep);
}

}  // namespace

transactionAttempt::transactionAttempt(transactionAttemptConfig cfg, std::string id)
    : cfg_(std::move(cfg)), id_(std::move(id)), atrLocation_(cfg_.atrLocation) {}

TransactionAttempt transactionAttempt::State() {
  lock_.LockSync();
  TransactionAttempt out;
  out.State = state_;
  out.ID = id_;
  out.AtrID = atrKey_;
  out.AtrBucketName = atrAgent_ ? atrAgent_->BucketName() : "";
  out.AtrScopeName = atrScopeName_;
  out.AtrCollectionName = atrCollectionName_;
  out.UnstagingComplete = state_ == TransactionAttemptState::Completed;
  lock_.UnlockSync();
  out.Expired = HasExpired();
  out.PreExpiryAutoRollback = (bits() & kStateBitPreExpiryAutoRollback) != 0;
  return out;
}

void transactionAttempt::UpdateState(const TransactionUpdateStateOptions& opts) {
  cfg_.logger.logInfof(id_, "Updating state to {}", opts.String());
  uint32_t b = 0;
  if (opts.ShouldNotCommit) b |= kStateBitShouldNotCommit;
  if (opts.ShouldNotRollback) b |= kStateBitShouldNotRollback;
  if (opts.ShouldNotRetry) b |= kStateBitShouldNotRetry;
  if (opts.Reason == TransactionErrorReason::ReasonExpired) b |= kStateBitHasExpired;
  applyStateBits(b, static_cast<uint32_t>(opts.Reason));
  lock_.LockSync();
  if (static_cast<int>(opts.State) > 0) state_ = opts.State;
  lock_.UnlockSync();
}

std::vector<TransactionStagedMutation> transactionAttempt::GetMutations() {
  lock_.LockSync();
  std::vector<TransactionStagedMutation> out;
  out.reserve(stagedMutations_.size());
  for (const auto& m : stagedMutations_) {
    out.push_back({m.OpType, m.Agent->BucketName(), m.ScopeName, m.CollectionName, m.Key, m.Cas,
                   m.Staged, m.OperationID, m.StagedUserFlags});
  }
  lock_.UnlockSync();
  return out;
}

TransactionATRLocation transactionAttempt::GetATRLocation() {
  lock_.LockSync();
  TransactionATRLocation out =
      atrAgent_ ? TransactionATRLocation{atrAgent_, "", atrScopeName_, atrCollectionName_}
                : atrLocation_;
  lock_.UnlockSync();
  return out;
}

base::Error transactionAttempt::SetATRLocation(const TransactionATRLocation& location) {
  cfg_.logger.logInfof(id_, "Setting ATR location to {}",
                       loggableATRKey(location.Agent ? location.Agent->BucketName() : "",
                                      location.ScopeName, location.CollectionName, ""));
  lock_.LockSync();
  base::Error err;
  if (atrAgent_) {
    err = base::New("atr location cannot be set after mutations have occurred");
  } else if (atrLocation_.Agent) {
    err = base::New("atr location can only be set once");
  } else {
    atrLocation_ = location;
  }
  lock_.UnlockSync();
  return err;
}

std::chrono::nanoseconds transactionAttempt::TimeRemaining() const {
  const auto now = std::chrono::steady_clock::now();
  return now < cfg_.expiryTime ? cfg_.expiryTime - now : std::chrono::nanoseconds(0);
}

void transactionAttempt::ReportResourceUnits(const std::optional<ResourceUnitResult>& units) {
  if (units && cfg_.recordResourceUnit) cfg_.recordResourceUnit(*units);
}

void transactionAttempt::ReportResourceUnitsError(const base::Error& err) {
  if (const auto* kv = base::As<KeyValueError>(err); kv && kv->Internal.resource_units) {
    ReportResourceUnits(
        ResourceUnitResult{static_cast<uint16_t>(kv->Internal.resource_units->ReadUnits),
                           static_cast<uint16_t>(kv->Internal.resource_units->WriteUnits)});
  }
}

void transactionAttempt::applyStateBits(uint32_t add, uint32_t reason) {
  uint32_t old = stateBits_.load(std::memory_order_acquire);
  for (;;) {
    uint32_t next = old | add;
    if (reason > ((old & kStateBitsMaskFinalError) >> kStateBitsPositionFinalError)) {
      next = (next & ~kStateBitsMaskFinalError) |
             ((reason << kStateBitsPositionFinalError) & kStateBitsMaskFinalError);
    }
    cfg_.logger.logInfof(id_, "Applying state bits: {}, error bits: {}, old: {}, new: {}",
                         Binary8(add), Binary8(reason), Binary8(old), Binary8(next));
    if (stateBits_.compare_exchange_weak(old, next, std::memory_order_acq_rel)) return;
  }
}

base::Error transactionAttempt::operationFailed(const classifiedError& err, bool should_not_retry,
                                                bool should_not_rollback, bool can_still_commit,
                                                TransactionErrorReason reason) {
  cfg_.logger.logInfof(
      id_,
      "Operation failed: can still commit: {}, should not rollback: {}, should not retry: {}, "
      "reason: {}",
      can_still_commit, should_not_rollback, should_not_retry, TransactionErrorReasonName(reason));
  uint32_t b = 0;
  if (!can_still_commit) b |= kStateBitShouldNotCommit;
  if (should_not_rollback) b |= kStateBitShouldNotRollback;
  if (should_not_retry) b |= kStateBitShouldNotRetry;
  if (reason == TransactionErrorReason::ReasonExpired) b |= kStateBitHasExpired;
  applyStateBits(b, static_cast<uint32_t>(reason));
  return newOperationFailedError(err, should_not_retry, should_not_rollback, reason);
}

void transactionAttempt::beginOpAndLock(
    std::function<void(Unlock unlock, std::function<void()> end_op)> then) {
  auto self = shared_from_this();
  lock_.Lock([self, then = std::move(then)](Unlock unlock) {
    self->opsWg_.Add(1);
    then(std::move(unlock), [self] { self->opsWg_.Done(); });
  });
}

base::Error transactionAttempt::gateFailure(const char* message, const base::Error& inner,
                                            bool no_rollback) {
  return operationFailed(classifyError(WrapError(inner, message)), true, no_rollback, false,
                         TransactionErrorReason::ReasonFailed);
}

base::Error transactionAttempt::checkCanCommitRollbackLocked() {
  switch (state_) {
    case TransactionAttemptState::NothingWritten:
    case TransactionAttemptState::Pending:
      return base::Error();
    case TransactionAttemptState::Committing:
      return gateFailure("transaction is ambiguously committed", ErrIllegalState, true);
    case TransactionAttemptState::Committed:
    case TransactionAttemptState::Completed:
      return gateFailure("transaction already committed", ErrIllegalState, true);
    case TransactionAttemptState::Aborted:
    case TransactionAttemptState::RolledBack:
      return gateFailure("transaction already aborted", ErrIllegalState, true);
  }
  return operationFailed(
      classifyError(WrapError(ErrIllegalState, fmt::format("invalid transaction state: {}",
                                                           TransactionAttemptStateName(state_)))),
      true, true, false, TransactionErrorReason::ReasonFailed);
}

base::Error transactionAttempt::checkCanPerformOpLocked() {
  if (state_ == TransactionAttemptState::NothingWritten ||
      state_ == TransactionAttemptState::Pending) {
    if (!CanCommit()) {
      return gateFailure("previous operation prevents further operations",
                         ErrPreviousOperationFailed, false);
    }
    return base::Error();
  }
  return checkCanCommitRollbackLocked();
}

void transactionAttempt::setExpiryOvertimeAtomic() {
  cfg_.logger.logInfof(id_, "Entering expiry overtime");
  applyStateBits(kStateBitHasExpired, 0);
}

void transactionAttempt::checkExpiredAtomic(const std::string& stage, const std::string& key,
                                            bool allow_overtime,
                                            std::function<void(const classifiedError*)> then) {
  if (allow_overtime && HasExpired()) {
    then(nullptr);
    return;
  }
  auto self = shared_from_this();
  cfg_.hooks->HasExpiredClientSideHook(
      stage, key, [self, then = std::move(then)](bool expired, const base::Error& err) {
        classifiedError c;
        if (err) {
          c = classifyError(WrapError(err, "HasExpired hook returned an unexpected error"));
        } else if (expired) {
          c = classifyError(WrapError(ErrAttemptExpired, "a hook has marked this attempt expired"));
        } else if (std::chrono::steady_clock::now() > self->cfg_.expiryTime) {
          c = classifyError(WrapError(ErrAttemptExpired, "the expiry for the attempt was reached"));
        } else {
          then(nullptr);
          return;
        }
        then(&c);
      });
}

int transactionAttempt::getStagedMutationLocked(const std::string& bucket, const std::string& scope,
                                                const std::string& collection,
                                                const std::string& key) const {
  for (size_t i = 0; i < stagedMutations_.size(); ++i) {
    const auto& m = stagedMutations_[i];
    if (m.Agent->BucketName() == bucket && m.ScopeName == scope && m.CollectionName == collection &&
        m.Key == key) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

void transactionAttempt::recordStagedMutation(transactionStagedMutation mutation,
                                              std::function<void()> then) {
  mutation.Staged.clear();
  auto self = shared_from_this();
  lock_.Lock([self, mutation = std::move(mutation), then = std::move(then)](Unlock unlock) {
    const int i = self->getStagedMutationLocked(mutation.Agent->BucketName(), mutation.ScopeName,
                                                mutation.CollectionName, mutation.Key);
    if (i >= 0) {
      self->stagedMutations_[static_cast<size_t>(i)] = mutation;
    } else {
      self->stagedMutations_.push_back(mutation);
    }
    unlock();
    then();
  });
}

void transactionAttempt::removeStagedMutation(const std::string& bucket, const std::string& scope,
                                              const std::string& collection, const std::string& key,
                                              std::function<void()> then) {
  auto self = shared_from_this();
  lock_.Lock([=, then = std::move(then)](Unlock unlock) {
    const int i = self->getStagedMutationLocked(bucket, scope, collection, key);
    if (i >= 0) self->stagedMutations_.erase(self->stagedMutations_.begin() + i);
    unlock();
    then();
  });
}

void transactionAttempt::ensureCleanUpRequest(std::function<void()> then) {
  // The asynchronous lock form: the holder may be waiting for a reply that
  // only this task's I/O loop can deliver.
  auto self = shared_from_this();
  lock_.Lock([self, then = std::move(then)](Unlock unlock) {
    if (self->state_ == TransactionAttemptState::Completed ||
        self->state_ == TransactionAttemptState::RolledBack) {
      unlock();
      self->cfg_.logger.logInfof(
          self->id_, "Attempt state completed or rolled back, will not add cleanup request");
      then();
      return;
    }
    if (self->hasCleanupRequest_) {
      unlock();
      self->cfg_.logger.logInfof(
          self->id_, "Attempt already created cleanup request, will not add cleanup request");
      then();
      return;
    }
    self->hasCleanupRequest_ = true;
    TransactionsCleanupRequest req;
    req.AttemptID = self->id_;
    req.AtrID = self->atrKey_;
    req.AtrCollectionName = self->atrCollectionName_;
    req.AtrScopeName = self->atrScopeName_;
    req.AtrBucketName = self->atrAgent_ ? self->atrAgent_->BucketName() : "";
    for (const auto& m : self->stagedMutations_) {
      TransactionsDocRecord rec{m.CollectionName, m.ScopeName, m.Agent->BucketName(), m.Key};
      switch (m.OpType) {
        case TransactionStagedMutationType::Insert:
          req.Inserts.push_back(rec);
          break;
        case TransactionStagedMutationType::Replace:
          req.Replaces.push_back(rec);
          break;
        case TransactionStagedMutationType::Remove:
          req.Removes.push_back(rec);
          break;
      }
    }
    // Committing goes out as pending; the cleaner's ".p" add then refuses
    // to drop an entry whose COMMITTED write did land.
    req.State = self->state_ == TransactionAttemptState::Committing
                    ? TransactionAttemptState::Pending
                    : self->state_;
    req.DurabilityLevel = self->cfg_.durabilityLevel;
    req.Age = std::chrono::steady_clock::now() - self->cfg_.txnStartTime;
    unlock();
    self->cfg_.logger.logInfof(
        self->id_, "Adding cleanup request for atr {}, cleanup state: {}",
        loggableATRKey(req.AtrBucketName, req.AtrScopeName, req.AtrCollectionName, req.AtrID),
        TransactionAttemptStateName(req.State));
    if (self->cfg_.addCleanupRequest) self->cfg_.addCleanupRequest(std::move(req));
    then();
  });
}

base::Error transactionAttempt::supportsBucketCap(
    const std::shared_ptr<Agent>& agent, BucketCapability cap, const std::string& op_name,
    std::function<void(bool, const base::Error&)> then) {
  auto op = agent->kv_mux().BlockUntilFirstConfig(
      cfg_.expiryTime, op_name,
      [cap, then = std::move(then)](std::shared_ptr<const KvMuxState> state,
                                    const base::Error& err) {
        if (err) {
          then(false, err);
          return;
        }
        then(state->BucketCapabilityStatus(cap) == CapabilityStatus::Supported, base::Error());
      });
  return op.ok() ? base::Error() : op.error();
}

std::chrono::steady_clock::time_point transactionAttempt::kvDeadline() const {
  if (cfg_.keyValueTimeout <= std::chrono::nanoseconds(0)) return {};
  return base::DeadlineAfter(cfg_.keyValueTimeout);
}

void transactionAttempt::after(std::chrono::nanoseconds d, std::function<void()> fn) {
  base::Timer::AfterFunc(d, std::move(fn));
}

loggableDocKey transactionAttempt::docKey(const std::shared_ptr<Agent>& agent,
                                          const std::string& scope, const std::string& collection,
                                          const std::string& key) const {
  return loggableDocKey(agent ? agent->BucketName() : "", scope, collection, key);
}

base::Result<bool> isBinary(uint32_t flags) {
  if (flags == 0) return false;
  if ((flags >> 24) != 0) {
    switch (flags & 0x0F000000) {
      case kJSONCommonFlags:
        return false;
      case kBinaryCommonFlags:
        return true;
    }
  }
  return WrapError(ErrEncodingFailure,
                   fmt::format("unsupported user flags for transactional content: {:#x}", flags));
}

std::string TransactionUpdateStateOptions::String() const {
  return fmt::format(
      "Should not commit: {}, should not rollback: {}, should not retry: {}, state: {}, reason: "
      "{}",
      ShouldNotCommit, ShouldNotRollback, ShouldNotRetry, TransactionAttemptStateName(State),
      TransactionErrorReasonName(Reason));
}

}  // namespace hdcore
