#include <fmt/format.h>

#include "hdcore/agent.h"
#include "hdcore/error_records.h"
#include "hdcore/errors.h"
#include "hdcore/ids.h"
#include "hdcore/memd/codes.h"
#include "hdcore/transaction_attempt.h"

// Another attempt's state, the write-write conflict poll and the attempt's
// forward-compatibility check.
namespace hdcore {
namespace {

using C = TransactionErrorClass;
using R = TransactionErrorReason;
constexpr auto kPollDeadline = std::chrono::seconds(1);
constexpr auto kPollInterval = std::chrono::milliseconds(200);

base::Error WWConflict(const base::Error& source, const std::shared_ptr<Agent>& agent,
                       const std::string& scope, const std::string& collection,
                       const std::string& key) {
  auto rec = std::make_shared<WriteWriteConflictError>();
  rec->Source = source;
  rec->BucketName = agent->BucketName();
  rec->ScopeName = scope;
  rec->CollectionName = collection;
  rec->DocumentKey = key;
  return base::Error(std::move(rec));
}

}  // namespace

void transactionAttempt::getTxnState(
    const std::string& atr_bucket, const std::string& atr_scope, const std::string& atr_collection,
    const std::string& atr_id, const std::string& attempt_id,
    std::function<void(std::optional<jsonAtrAttempt>,
                       std::optional<std::chrono::steady_clock::time_point>,
                       const classifiedError*)>
        then) {
  cfg_.logger.logInfof(id_, "Getting txn state");
  auto self = shared_from_this();
  auto finish = [self, then](const base::Error& err) {
    self->ReportResourceUnitsError(err);
    auto c = classifyError(err);
    if (c.Class == C::ErrorClassDocNotFound) {
      self->cfg_.logger.logInfof(self->id_, "ATR doc not found");
      return then(std::nullopt, std::nullopt, nullptr);
    }
    if (c.Class == C::ErrorClassPathNotFound) {
      self->cfg_.logger.logInfof(self->id_, "Attempt entry not found");
      return then(std::nullopt, std::nullopt, nullptr);
    }
    then(std::nullopt, std::nullopt, &c);
  };
  auto provided = cfg_.bucketAgentProvider(atr_bucket);
  if (!provided.ok()) {
    cfg_.logger.logInfof(id_, "Failed to get atr agent");
    return finish(provided.error());
  }
  auto agent = provided->agent;
  auto obo = provided->oboUser;
  cfg_.hooks->BeforeCheckATREntryForBlockingDoc(atr_id, [=](const base::Error& hook_err) {
    if (hook_err) return finish(hook_err);
    LookupInOptions o;
    o.Key = memd::Bytes(atr_id);
    o.ScopeName = atr_scope;
    o.CollectionName = atr_collection;
    o.User = obo;
    o.Deadline = self->kvDeadline();
    SubDocOp entry, hlc;
    entry.Op = hlc.Op = memd::CmdSubDocGet;
    entry.Flags = hlc.Flags = kSubdocFlagXattrPath;
    entry.Path = "attempts." + attempt_id;
    hlc.Path = "$vbucket.HLC";
    o.Ops = {entry, hlc};
    auto op = agent->LookupIn(o, [=](const LookupInResult* res, const base::Error& err) {
      if (err) return finish(err);
      self->ReportResourceUnits(res->Internal.ResourceUnits);
      for (const auto& r : res->Ops) {
        if (r.Err) return finish(r.Err);
      }
      if (res->Ops.size() < 2) return finish(base::New("short reply reading the ATR entry"));
      auto atr = decodeAtrAttempt(res->Ops[0].Value.view());
      if (!atr.ok()) return finish(atr.error());
      auto now_secs = decodeHLCNowSecs(res->Ops[1].Value.view());
      if (!now_secs.ok()) return finish(now_secs.error());
      auto tst_ms = ParseCASToMilliseconds(atr->PendingCAS);
      if (!tst_ms.ok()) return finish(tst_ms.error());
      const int64_t left_ms = *tst_ms + atr->ExpiryTime - *now_secs * 1000;
      then(std::move(*atr), std::chrono::steady_clock::now() + std::chrono::milliseconds(left_ms),
           nullptr);
    });
    if (!op.ok()) finish(op.error());
  });
}

void transactionAttempt::checkForwardCompatability(
    const std::string& key, const std::string& bucket, const std::string& scope,
    const TransactionForwardCompatibilityMap* fc, const std::string& collection,
    const std::string& stage, bool can_still_commit, ErrorCallback cb) {
  cfg_.logger.logInfof(id_, "Checking forward compatibility");
  auto decision = hdcore::checkForwardCompatability(stage, fc);
  if (!decision.ok()) {
    cfg_.logger.logInfof(id_, "Forward compatability error");
    return cb(operationFailed(classifyError(decision.error()), false, false, can_still_commit,
                              R::ReasonFailed));
  }
  if (decision->compatible) return cb(base::Error());
  auto rec = std::make_shared<ForwardCompatError>();
  rec->BucketName = bucket;
  rec->ScopeName = scope;
  rec->CollectionName = collection;
  rec->DocumentKey = key;
  const base::Error fc_err(std::move(rec));
  if (!decision->shouldRetry) {
    cfg_.logger.logInfof(id_, "Forward compatability failed - incompatible");
    return cb(
        operationFailed(classifyError(fc_err), true, false, can_still_commit, R::ReasonFailed));
  }
  auto self = shared_from_this();
  auto fail = [self, fc_err, can_still_commit, cb] {
    self->cfg_.logger.logInfof(self->id_,
                               "Forward compatability failed - incompatible, should retry");
    cb(self->operationFailed(classifyError(fc_err), false, false, can_still_commit,
                             R::ReasonFailed));
  };
  if (decision->retryInterval < std::chrono::nanoseconds(1)) return fail();
  after(decision->retryInterval, fail);
}

void transactionAttempt::writeWriteConflictPoll(
    const std::string& stage, const std::shared_ptr<Agent>& agent, const std::string& scope,
    uint64_t cas, const std::string& collection, const std::string& key,
    std::shared_ptr<const TransactionMutableItemMeta> meta,
    std::optional<transactionStagedMutation> staged, ErrorCallback cb) {
  if (!meta) {
    cfg_.logger.logInfof(id_, "Meta is nil, no write-write conflict");
    return cb(base::Error());
  }
  if (meta->TransactionID == cfg_.transactionID) {
    if (meta->AttemptID != id_) {
      cfg_.logger.logInfof(id_, "Transaction meta matches ours, no write-write conflict");
      return cb(base::Error());
    }
    if (staged) {
      if (cas == staged->Cas) return cb(base::Error());
      return cb(operationFailed(
          classifyError(
              WrapError(ErrCasMismatch, "cas mismatch occured against local staged mutation")),
          false, false, false, R::ReasonFailed));
    }
    return cb(operationFailed(
        classifyError(WrapError(
            ErrIllegalState, "attempted to overwrite local staged mutation but couldn't find it")),
        true, false, false, R::ReasonFailed));
  }
  auto poll = std::make_shared<wwPoll>(wwPoll{stage, agent, scope, collection, key, std::move(meta),
                                              std::chrono::steady_clock::now() + kPollDeadline,
                                              std::move(cb)});
  writeWriteConflictRound(std::move(poll));
}

void transactionAttempt::writeWriteConflictRound(std::shared_ptr<const wwPoll> p) {
  auto self = shared_from_this();
  cfg_.logger.logInfof(id_, "Performing write-write conflict poll");
  if (std::chrono::steady_clock::now() >= p->deadline) {
    cfg_.logger.logInfof(id_, "Deadline expired during write-write poll");
    const auto src = base::Errorf("deadline expired before WWC was resolved on {}.{}.{}.{}",
                                  p->meta->ATR.BucketName, p->meta->ATR.ScopeName,
                                  p->meta->ATR.CollectionName, p->meta->ATR.DocID);
    return p->cb(
        operationFailed(classifyError(WWConflict(src, p->agent, p->scope, p->collection, p->key)),
                        false, false, false, R::ReasonFailed));
  }
  const auto* fc = p->meta->ForwardCompat.empty() ? nullptr : &p->meta->ForwardCompat;
  checkForwardCompatability(
      p->key, p->agent->BucketName(), p->scope, fc, p->collection, p->stage, false,
      [self, p](const base::Error& fc_err) {
        if (fc_err) return p->cb(fc_err);
        self->checkExpiredAtomic(
            "writeWriteConflict", p->key, false, [self, p](const classifiedError* exp) {
              if (exp)
                return p->cb(self->operationFailed(*exp, true, false, false, R::ReasonExpired));
              const auto& atr = p->meta->ATR;
              self->getTxnState(
                  atr.BucketName, atr.ScopeName, atr.CollectionName, atr.DocID, p->meta->AttemptID,
                  [self, p](std::optional<jsonAtrAttempt> entry,
                            std::optional<std::chrono::steady_clock::time_point>,
                            const classifiedError* err) {
                    if (err) {
                      return p->cb(self->operationFailed(
                          classifyError(
                              WWConflict(err->Source, p->agent, p->scope, p->collection, p->key)),
                          false, false, false, R::ReasonFailed));
                    }
                    if (!entry) {
                      self->cfg_.logger.logInfof(
                          self->id_, "ATR entry missing, completing write-write conflict poll");
                      return p->cb(base::Error());
                    }
                    if (entry->State == "COMPLETED" || entry->State == "ROLLED_BACK") {
                      self->cfg_.logger.logInfof(
                          self->id_, "Attempt state {}, completing write-write conflict poll",
                          entry->State);
                      return p->cb(base::Error());
                    }
                    self->after(kPollInterval, [self, p] { self->writeWriteConflictRound(p); });
                  });
            });
      });
}

}  // namespace hdcore
