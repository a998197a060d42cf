#include <fmt/format.h>

#include "hdcore/agent.h"
#include "hdcore/error_records.h"
#include "hdcore/errors.h"
#include "hdcore/ids.h"
#include "hdcore/memd/codes.h"
#include "hdcore/transaction_attempt.h"

// Staged inserts: a tombstone whose "txn" attribute carries the content.
namespace hdcore {
namespace {

using C = TransactionErrorClass;
using R = TransactionErrorReason;
constexpr auto kRetryDelay = std::chrono::milliseconds(3);

TransactionGetResult StoredResult(const std::shared_ptr<Agent>& agent, const std::string& obo,
                                  const std::string& scope, const std::string& collection,
                                  const std::string& key, uint64_t cas, uint32_t flags) {
  TransactionGetResult out;
  out.agent = agent;
  out.oboUser = obo;
  out.scopeName = scope;
  out.collectionName = collection;
  out.key = key;
  out.Cas = cas;
  out.Flags = flags;
  return out;
}

}  // namespace

TransactionStoreCallback transactionAttempt::failureCleanup(const char* log_line,
                                                            TransactionStoreCallback cb) {
  auto self = shared_from_this();
  return [self, log_line, cb = std::move(cb)](base::Result<TransactionGetResult> res) {
    if (res.ok()) return cb(std::move(res));
    if (log_line != nullptr) self->cfg_.logger.logInfof(self->id_, "{}", log_line);
    const auto* failed = AsOperationFailed(res.error());
    if (failed != nullptr && !failed->Rollback()) {
      return self->ensureCleanUpRequest(
          [cb, res = std::move(res)]() mutable { cb(std::move(res)); });
    }
    cb(std::move(res));
  };
}

void transactionAttempt::Insert(TransactionInsertOptions opts, TransactionStoreCallback cb) {
  insert(std::move(opts), failureCleanup(nullptr, std::move(cb)));
}

void transactionAttempt::insert(TransactionInsertOptions opts, TransactionStoreCallback cb) {
  cfg_.logger.logInfof(id_, "Performing insert for {}",
                       docKey(opts.Agent, opts.ScopeName, opts.CollectionName, opts.Key));
  auto self = shared_from_this();
  beginOpAndLock([self, opts = std::move(opts), cb](Unlock unlock, std::function<void()> end_op) {
    auto finish = [end_op, cb](base::Result<TransactionGetResult> res) {
      end_op();
      cb(std::move(res));
    };
    if (auto err = self->checkCanPerformOpLocked()) {
      unlock();
      return finish(err);
    }
    const std::string op_id = RandomUUIDString();
    self->checkExpiredAtomic("insert", opts.Key, false, [=](const classifiedError* expired) {
      if (expired) {
        unlock();
        return finish(self->operationFailed(*expired, true, false, false, R::ReasonExpired));
      }
      const int i = self->getStagedMutationLocked(opts.Agent->BucketName(), opts.ScopeName,
                                                  opts.CollectionName, opts.Key);
      std::optional<transactionStagedMutation> existing;
      if (i >= 0) existing = self->stagedMutations_[static_cast<size_t>(i)];
      unlock();
      if (existing) {
        switch (existing->OpType) {
          case TransactionStagedMutationType::Insert:
            return finish(WrapError(
                ErrDocumentExists,
                "attempted to insert a document previously inserted in this transaction"));
          case TransactionStagedMutationType::Replace:
            return finish(WrapError(
                ErrDocumentExists,
                "attempted to insert a document previously replaced in this transaction"));
          case TransactionStagedMutationType::Remove:
            self->cfg_.logger.logInfof(self->id_,
                                       "Staged remove exists on doc, performing replace");
            return self->stageReplace(opts.Agent, opts.OboUser, opts.ScopeName, opts.CollectionName,
                                      existing->Cas, opts.Key, opts.Value, op_id, opts.Flags,
                                      existing->StagedUserFlags, finish);
        }
        return finish(self->operationFailed(
            classifyError(WrapError(ErrIllegalState, "unexpected staged mutation type")), true,
            false, false, R::ReasonFailed));
      }
      self->confirmATRPending(opts.Agent, opts.OboUser, opts.Key, [=](const base::Error& err) {
        if (err) return finish(err);
        self->stageInsert(opts.Agent, opts.OboUser, opts.ScopeName, opts.CollectionName, 0,
                          opts.Key, opts.Value, op_id, opts.Flags, finish);
      });
    });
  });
}

void transactionAttempt::stageInsert(const std::shared_ptr<Agent>& agent,
                                     const std::string& obo_user, const std::string& scope,
                                     const std::string& collection, uint64_t cas,
                                     const std::string& key, const std::string& value,
                                     const std::string& op_id, uint32_t flags,
                                     TransactionStoreCallback cb) {
  auto self = shared_from_this();
  auto decide = [=](const base::Error& err) {
    self->ReportResourceUnitsError(err);
    auto c = classifyError(err);
    switch (c.Class) {
      case C::ErrorClassTransient:
        return cb(self->operationFailed(c, false, false, false, R::ReasonFailed));
      case C::ErrorClassDocExists:
      case C::ErrorClassCasMismatch:
        return self->resolveConflictedInsert(agent, obo_user, scope, collection, flags, key, value,
                                             op_id, cb);
      case C::ErrorClassHard:
        return cb(self->operationFailed(c, true, true, false, R::ReasonFailed));
      case C::ErrorClassAmbiguous:
        return self->after(kRetryDelay, [=] {
          self->stageInsert(agent, obo_user, scope, collection, cas, key, value, op_id, flags, cb);
        });
      case C::ErrorClassExpiry:
        self->setExpiryOvertimeAtomic();
        return cb(self->operationFailed(c, true, false, false, R::ReasonExpired));
      default:
        return cb(self->operationFailed(c, true, false, false, R::ReasonFailed));
    }
  };
  stageContent({TransactionStagedMutationType::Insert, agent, obo_user, scope, collection, key, cas,
                value, op_id, flags},
               0, decide, cb);
}

void transactionAttempt::resolveConflictedInsert(
    const std::shared_ptr<Agent>& agent, const std::string& obo_user, const std::string& scope,
    const std::string& collection, uint32_t flags, const std::string& key, const std::string& value,
    const std::string& op_id, TransactionStoreCallback cb) {
  cfg_.logger.logInfof(id_, "Resolving conflicted insert for {} opId={}",
                       docKey(agent, scope, collection, key), op_id);
  auto self = shared_from_this();
  auto meta_failed = [=](const base::Error& err) {
    self->ReportResourceUnitsError(err);
    auto c = classifyError(err);
    const bool retryable = c.Class == C::ErrorClassTransient ||
                           c.Class == C::ErrorClassDocNotFound ||
                           c.Class == C::ErrorClassPathNotFound;
    cb(self->operationFailed(c, !retryable, false, false, R::ReasonFailed));
  };
  // Deletes a live document that blocks the insert, under the CAS it was
  // read with, so a document changed since is never removed.
  auto cleanup_staged_insert = [=](uint64_t read_cas, bool tombstone,
                                   std::function<void(uint64_t)> then) {
    if (tombstone) return then(read_cas);
    auto delete_failed = [=](const base::Error& err) {
      self->ReportResourceUnitsError(err);
      auto c = classifyError(err);
      const bool retryable =
          c.Class == C::ErrorClassTransient || c.Class == C::ErrorClassDocNotFound ||
          c.Class == C::ErrorClassCasMismatch || c.Class == C::ErrorClassDocExists;
      cb(self->operationFailed(c, !retryable, false, false, R::ReasonFailed));
    };
    self->cfg_.hooks->BeforeRemovingDocDuringStagedInsert(key, [=](const base::Error& hook_err) {
      if (hook_err) return delete_failed(hook_err);
      DeleteOptions d;
      d.Key = memd::Bytes(key);
      d.ScopeName = scope;
      d.CollectionName = collection;
      // The CAS read: without it the delete could remove a document another
      // writer put there since.
      d.Cas = read_cas;
      d.Deadline = self->kvDeadline();
      d.User = obo_user;
      auto op = agent->Delete(d, [=](const DeleteResult* res, const base::Error& err) {
        if (err) return delete_failed(err);
        self->ReportResourceUnits(res->Internal.ResourceUnits);
        then(res->Cas);
      });
      if (!op.ok()) delete_failed(op.error());
    });
  };
  cfg_.hooks->BeforeGetDocInExistsDuringStagedInsert(key, [=](const base::Error& hook_err) {
    if (hook_err) return meta_failed(hook_err);
    LookupInOptions o;
    o.Key = memd::Bytes(key);
    o.ScopeName = scope;
    o.CollectionName = collection;
    o.Flags = kSubdocDocFlagAccessDeleted;
    o.Deadline = self->kvDeadline();
    o.User = obo_user;
    SubDocOp txn_spec;
    txn_spec.Op = memd::CmdSubDocGet;
    txn_spec.Flags = kSubdocFlagXattrPath;
    txn_spec.Path = "txn";
    o.Ops = {txn_spec};
    auto op = agent->LookupIn(o, [=](const LookupInResult* res, const base::Error& err) {
      if (err) return meta_failed(err);
      self->ReportResourceUnits(res->Internal.ResourceUnits);
      const bool tombstone = res->Internal.IsDeleted;
      const uint64_t read_cas = res->Cas;
      if (res->Ops.empty() || res->Ops[0].Err) {
        if (tombstone) {
          return self->stageInsert(agent, obo_user, scope, collection, read_cas, key, value, op_id,
                                   flags, cb);
        }
        return cb(ErrDocumentExists);
      }
      auto txn = decodeTxnXattr(res->Ops[0].Value.view());
      if (!txn.ok()) return meta_failed(txn.error());
      auto meta = metaFromTxnXattr(*txn);
      const auto* fc = meta->ForwardCompat.empty() ? nullptr : &meta->ForwardCompat;
      self->checkForwardCompatability(
          key, agent->BucketName(), scope, fc, collection, "WW_IG", false,
          [=](const base::Error& fc_err) {
            if (fc_err) return cb(fc_err);
            if (txn->Operation.Type != "insert") {
              return cb(WrapError(ErrDocumentExists, "found staged non-insert mutation"));
            }
            if (txn->ID.Transaction == self->cfg_.transactionID && txn->ID.Attempt == self->id_) {
              if (txn->ID.Operation != op_id) {
                return cb(self->operationFailed(classifyError(ErrConcurrentOperationsDetected),
                                                true, false, false, R::ReasonFailed));
              }
              // This operation's own staging reached the server.
              transactionStagedMutation m;
              m.OpType = TransactionStagedMutationType::Insert;
              m.Agent = agent;
              m.OboUser = obo_user;
              m.ScopeName = scope;
              m.CollectionName = collection;
              m.Key = key;
              m.Cas = read_cas;
              m.OperationID = op_id;
              m.StagedUserFlags = flags;
              return self->recordStagedMutation(m, [=] {
                auto out = StoredResult(agent, obo_user, scope, collection, key, read_cas, flags);
                out.Meta = meta;
                cb(std::move(out));
              });
            }
            self->writeWriteConflictPoll(
                "WW_I", agent, scope, read_cas, collection, key, meta, std::nullopt,
                [=](const base::Error& ww_err) {
                  if (ww_err) return cb(ww_err);
                  cleanup_staged_insert(read_cas, tombstone, [=](uint64_t stage_cas) {
                    self->stageInsert(agent, obo_user, scope, collection, stage_cas, key, value,
                                      op_id, flags, cb);
                  });
                });
          });
    });
    if (!op.ok()) meta_failed(op.error());
  });
}

}  // namespace hdcore
