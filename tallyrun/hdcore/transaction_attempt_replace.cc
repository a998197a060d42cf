#include <fmt/format.h>

#include "hdcore/agent.h"
#include "hdcore/error_records.h"
#include "hdcore/errors.h"
#include "hdcore/ids.h"
#include "hdcore/memd/codes.h"
#include "hdcore/transaction_attempt.h"

// Staged replaces and removes: the "txn" attribute of a document read
// earlier, guarded by the CAS of that read; the body stays.
namespace hdcore {
namespace {

using C = TransactionErrorClass;
using R = TransactionErrorReason;

}  // namespace

void transactionAttempt::Replace(TransactionReplaceOptions opts, TransactionStoreCallback cb) {
  replace(std::move(opts), failureCleanup("Replace failed", std::move(cb)));
}

void transactionAttempt::Remove(TransactionRemoveOptions opts, TransactionStoreCallback cb) {
  remove(std::move(opts), failureCleanup("Remove failed", std::move(cb)));
}

// Runs the common start of a replace or remove: the gate, the expiry check
// and the search of this attempt's staged mutations for the document.
void transactionAttempt::beginDocWrite(
    const TransactionGetResult& doc, const std::string& stage, TransactionStoreCallback cb,
    std::function<void(std::optional<transactionStagedMutation>, TransactionStoreCallback)> then) {
  auto self = shared_from_this();
  beginOpAndLock([=](Unlock unlock, std::function<void()> end_op) {
    TransactionStoreCallback finish = [end_op, cb](base::Result<TransactionGetResult> res) {
      end_op();
      cb(std::move(res));
    };
    if (auto err = self->checkCanPerformOpLocked()) {
      unlock();
      return finish(err);
    }
    self->checkExpiredAtomic(stage, doc.key, false, [=](const classifiedError* expired) {
      if (expired) {
        unlock();
        return finish(self->operationFailed(*expired, true, false, false, R::ReasonExpired));
      }
      const int i = self->getStagedMutationLocked(doc.agent->BucketName(), doc.scopeName,
                                                  doc.collectionName, doc.key);
      std::optional<transactionStagedMutation> existing;
      if (i >= 0) existing = self->stagedMutations_[static_cast<size_t>(i)];
      unlock();
      then(std::move(existing), finish);
    });
  });
}

void transactionAttempt::replace(TransactionReplaceOptions opts, TransactionStoreCallback cb) {
  const auto& doc = opts.Document;
  cfg_.logger.logInfof(id_, "Performing replace for {}",
                       docKey(doc.agent, doc.scopeName, doc.collectionName, doc.key));
  auto self = shared_from_this();
  const std::string op_id = RandomUUIDString();
  beginDocWrite(
      doc, "replace", std::move(cb),
      [=](std::optional<transactionStagedMutation> staged, TransactionStoreCallback finish) {
        const auto& d = opts.Document;
        if (staged) {
          switch (staged->OpType) {
            case TransactionStagedMutationType::Insert:
              self->cfg_.logger.logInfof(self->id_,
                                         "Staged insert exists on doc, performing insert");
              return self->stageInsert(d.agent, d.oboUser, d.scopeName, d.collectionName, d.Cas,
                                       d.key, opts.Value, op_id, opts.Flags, finish);
            case TransactionStagedMutationType::Remove:
              return finish(self->operationFailed(
                  classifyError(WrapError(
                      ErrDocumentNotFound,
                      "attempted to replace a document previously removed in this transaction")),
                  true, false, false, R::ReasonFailed));
            case TransactionStagedMutationType::Replace:
              self->cfg_.logger.logInfof(self->id_, "Staged replace exists on doc, this is ok");
              break;
          }
        }
        self->pollAndConfirmThen("WW_RP", d, staged, finish, [=] {
          const auto& d3 = opts.Document;
          self->stageReplace(d3.agent, d3.oboUser, d3.scopeName, d3.collectionName, d3.Cas, d3.key,
                             opts.Value, op_id, opts.Flags, d3.Flags, finish);
        });
      });
}

void transactionAttempt::remove(TransactionRemoveOptions opts, TransactionStoreCallback cb) {
  const auto& doc = opts.Document;
  cfg_.logger.logInfof(id_, "Performing remove for {}",
                       docKey(doc.agent, doc.scopeName, doc.collectionName, doc.key));
  auto self = shared_from_this();
  const std::string op_id = RandomUUIDString();
  beginDocWrite(
      doc, "remove", std::move(cb),
      [=](std::optional<transactionStagedMutation> staged, TransactionStoreCallback finish) {
        const auto& d = opts.Document;
        if (staged) {
          switch (staged->OpType) {
            case TransactionStagedMutationType::Insert:
              self->cfg_.logger.logInfof(self->id_,
                                         "Staged insert exists on doc, removing txn metadata");
              return self->stageRemoveOfInsert(d.agent, d.oboUser, d.scopeName, d.collectionName,
                                               d.Cas, d.key, finish);
            case TransactionStagedMutationType::Remove:
              return finish(self->operationFailed(
                  classifyError(WrapError(
                      ErrDocumentNotFound,
                      "attempted to remove a document previously removed in this transaction")),
                  true, false, false, R::ReasonFailed));
            case TransactionStagedMutationType::Replace:
              self->cfg_.logger.logInfof(self->id_, "Staged replace exists on doc, this is ok");
              break;
          }
        }
        self->pollAndConfirmThen("WW_RM", d, staged, finish, [=] {
          const auto& d3 = opts.Document;
          self->stageRemove(d3.agent, d3.oboUser, d3.scopeName, d3.collectionName, d3.Cas, d3.key,
                            op_id, finish);
        });
      });
}

void transactionAttempt::pollAndConfirmThen(const std::string& stage,
                                            const TransactionGetResult& doc,
                                            std::optional<transactionStagedMutation> staged,
                                            TransactionStoreCallback finish,
                                            std::function<void()> then) {
  auto self = shared_from_this();
  writeWriteConflictPoll(stage, doc.agent, doc.scopeName, doc.Cas, doc.collectionName, doc.key,
                         doc.Meta, std::move(staged),
                         [self, doc, finish, then](const base::Error& ww_err) {
                           if (ww_err) return finish(ww_err);
                           self->confirmATRPending(doc.agent, doc.oboUser, doc.key,
                                                   [finish, then](const base::Error& err) {
                                                     if (err) return finish(err);
                                                     then();
                                                   });
                         });
}

std::function<void(const base::Error&)> transactionAttempt::stagingOutcome(
    TransactionStoreCallback cb) {
  auto self = shared_from_this();
  return [self, cb](const base::Error& err) {
    self->ReportResourceUnitsError(err);
    auto c = classifyError(err);
    switch (c.Class) {
      case C::ErrorClassTransient:
      case C::ErrorClassAmbiguous:
      case C::ErrorClassCasMismatch:
        return cb(self->operationFailed(c, false, false, false, R::ReasonFailed));
      case C::ErrorClassDocNotFound:
        return cb(self->operationFailed(
            classifyError(WrapError(ErrDocumentNotFound, "document not found during staging")),
            false, false, false, R::ReasonFailed));
      case C::ErrorClassDocExists:
        c.Class = C::ErrorClassCasMismatch;
        return cb(self->operationFailed(c, false, false, false, R::ReasonFailed));
      case C::ErrorClassHard:
        return cb(self->operationFailed(c, true, true, false, R::ReasonFailed));
      case C::ErrorClassExpiry:
        self->setExpiryOvertimeAtomic();
        return cb(self->operationFailed(c, true, false, false, R::ReasonExpired));
      default:
        return cb(self->operationFailed(c, true, false, false, R::ReasonFailed));
    }
  };
}

void transactionAttempt::sendStaging(
    transactionStagedMutation m, std::vector<SubDocOp> ops, uint8_t doc_flags, uint32_t user_flags,
    void (TransactionHooks::*after)(const std::string&, HookCallback),
    std::function<void(const base::Error&)> fail, TransactionStoreCallback cb) {
  auto self = shared_from_this();
  const auto t = transactionsMutationTimeouts(cfg_.keyValueTimeout, cfg_.durabilityLevel);
  MutateInOptions o;
  o.Key = memd::Bytes(m.Key);
  o.ScopeName = m.ScopeName;
  o.CollectionName = m.CollectionName;
  o.Cas = m.Cas;
  o.Flags = doc_flags;
  o.Ops = std::move(ops);
  o.DurabilityLevel = transactionsDurabilityLevelToMemd(cfg_.durabilityLevel);
  o.DurabilityLevelTimeout = t.durabilityTimeout;
  o.Deadline = t.deadline;
  o.User = m.OboUser;
  o.userFlags = user_flags;
  auto op = m.Agent->MutateIn(
      o, [self, m, after, fail, cb](const MutateInResult* res, const base::Error& err) mutable {
        if (err) return fail(err);
        self->ReportResourceUnits(res->Internal.ResourceUnits);
        m.Cas = res->Cas;
        ((*self->cfg_.hooks).*after)(m.Key, [self, m, fail, cb](const base::Error& after_err) {
          if (after_err) return fail(after_err);
          self->recordStagedMutation(m, [m, cb] {
            TransactionGetResult out;
            out.agent = m.Agent;
            out.oboUser = m.OboUser;
            out.scopeName = m.ScopeName;
            out.collectionName = m.CollectionName;
            out.key = m.Key;
            out.Cas = m.Cas;
            out.Flags = m.StagedUserFlags;
            cb(std::move(out));
          });
        });
      });
  if (!op.ok()) fail(op.error());
}

void transactionAttempt::stageReplace(const std::shared_ptr<Agent>& agent,
                                      const std::string& obo_user, const std::string& scope,
                                      const std::string& collection, uint64_t cas,
                                      const std::string& key, const std::string& value,
                                      const std::string& op_id, uint32_t new_flags,
                                      uint32_t doc_flags, TransactionStoreCallback cb) {
  stageContent({TransactionStagedMutationType::Replace, agent, obo_user, scope, collection, key,
                cas, value, op_id, new_flags},
               doc_flags, stagingOutcome(cb), cb);
}

void transactionAttempt::stageContent(transactionStagedMutation m, uint32_t doc_flags,
                                      std::function<void(const base::Error&)> fail,
                                      TransactionStoreCallback cb) {
  auto self = shared_from_this();
  const bool insert = m.OpType == TransactionStagedMutationType::Insert;
  // A replace stages under the stage name of a remove.
  checkExpiredAtomic(insert ? "insert" : "remove", m.Key, false, [=](const classifiedError* exp) {
    if (exp) return fail(exp->Source);
    auto before =
        insert ? &TransactionHooks::BeforeStagedInsert : &TransactionHooks::BeforeStagedReplace;
    ((*self->cfg_.hooks).*before)(m.Key, [=](const base::Error& hook_err) mutable {
      if (hook_err) return fail(hook_err);
      auto binary = isBinary(m.StagedUserFlags);
      if (!binary.ok()) return fail(binary.error());
      auto sent = self->supportsBucketCap(
          m.Agent, BucketCapability::BinaryXattr, "insert",
          [=](bool capable, const base::Error& cap_err) mutable {
            if (cap_err) return fail(cap_err);
            if (*binary && !capable) return fail(binaryUnsupported());
            const uint32_t requested = m.StagedUserFlags;
            if (!capable) m.StagedUserFlags = 0;
            jsonTxnXattr x = self->stagingRecord(insert ? "insert" : "replace", m.OperationID);
            if (!insert) x.Restore = jsonTxnXattrRestore{};
            x.Aux.UserFlags = insert ? requested : m.StagedUserFlags;
            if (*binary) {
              x.ForwardCompat = BinaryForwardCompat();
            } else {
              x.Operation.Staged = m.Staged;
            }
            auto txn = encodeTxnXattr(x);
            if (!txn.ok()) return fail(txn.error());
            const auto bin = *binary ? std::optional<std::string>(m.Staged) : std::nullopt;
            if (insert) {
              const uint8_t flags =
                  m.Cas == 0 ? kSubdocDocFlagAddDoc | kSubdocDocFlagAccessDeleted |
                                   kSubdocDocFlagCreateAsDeleted
                             : kSubdocDocFlagAccessDeleted | kSubdocDocFlagCreateAsDeleted;
              return self->sendStaging(m, insertWriteSet(m.Cas != 0, *txn, bin), flags,
                                       m.StagedUserFlags,
                                       &TransactionHooks::AfterStagedInsertComplete, fail, cb);
            }
            self->sendStaging(m, replaceWriteSet(*txn, bin), kSubdocDocFlagAccessDeleted,
                              *binary ? doc_flags : 0,
                              &TransactionHooks::AfterStagedReplaceComplete, fail, cb);
          });
      if (sent) fail(sent);
    });
  });
}

void transactionAttempt::stageRemove(const std::shared_ptr<Agent>& agent,
                                     const std::string& obo_user, const std::string& scope,
                                     const std::string& collection, uint64_t cas,
                                     const std::string& key, const std::string& op_id,
                                     TransactionStoreCallback cb) {
  auto self = shared_from_this();
  auto fail = stagingOutcome(cb);
  checkExpiredAtomic("remove", key, false, [=](const classifiedError* expired) {
    if (expired) return fail(expired->Source);
    self->cfg_.hooks->BeforeStagedRemove(key, [=](const base::Error& hook_err) {
      if (hook_err) return fail(hook_err);
      transactionStagedMutation m{TransactionStagedMutationType::Remove,
                                  agent,
                                  obo_user,
                                  scope,
                                  collection,
                                  key,
                                  cas,
                                  "",
                                  op_id,
                                  0};
      jsonTxnXattr x = self->stagingRecord("remove", "");
      x.Restore = jsonTxnXattrRestore{};
      auto txn = encodeTxnXattr(x);
      if (!txn.ok()) return fail(txn.error());
      self->sendStaging(m, removeWriteSet(*txn), kSubdocDocFlagAccessDeleted, 0,
                        &TransactionHooks::AfterStagedRemoveComplete, fail, cb);
    });
  });
}

void transactionAttempt::stageRemoveOfInsert(const std::shared_ptr<Agent>& agent,
                                             const std::string& obo_user, const std::string& scope,
                                             const std::string& collection, uint64_t cas,
                                             const std::string& key, TransactionStoreCallback cb) {
  auto self = shared_from_this();
  auto fail = [self, cb](const base::Error& err) {
    self->ReportResourceUnitsError(err);
    auto c = classifyError(err);
    switch (c.Class) {
      case C::ErrorClassTransient:
      case C::ErrorClassAmbiguous:
        return cb(self->operationFailed(c, false, false, false, R::ReasonFailed));
      case C::ErrorClassDocNotFound:
        return cb(self->operationFailed(
            classifyError(
                WrapError(ErrDocumentNotFound, "staged document was modified since insert")),
            false, false, false, R::ReasonFailed));
      case C::ErrorClassDocExists:
      case C::ErrorClassCasMismatch:
        c.Class = C::ErrorClassCasMismatch;
        return cb(self->operationFailed(c, false, false, false, R::ReasonFailed));
      case C::ErrorClassHard:
        return cb(self->operationFailed(c, true, true, false, R::ReasonFailed));
      case C::ErrorClassExpiry:
        return cb(self->operationFailed(c, true, true, false, R::ReasonExpired));
      default:
        return cb(self->operationFailed(c, true, false, false, R::ReasonFailed));
    }
  };
  checkExpiredAtomic("removeStagedInsert", key, false, [=](const classifiedError* expired) {
    if (expired) return fail(expired->Source);
    self->cfg_.hooks->BeforeRemoveStagedInsert(key, [=](const base::Error& hook_err) {
      if (hook_err) return fail(hook_err);
      const auto t =
          transactionsMutationTimeouts(self->cfg_.keyValueTimeout, self->cfg_.durabilityLevel);
      MutateInOptions o;
      o.Key = memd::Bytes(key);
      o.ScopeName = scope;
      o.CollectionName = collection;
      o.Cas = cas;
      o.Flags = kSubdocDocFlagAccessDeleted;
      o.Ops = {makeSubDocOp(memd::CmdSubDocDelete, kSubdocFlagXattrPath, "txn")};
      o.DurabilityLevel = transactionsDurabilityLevelToMemd(self->cfg_.durabilityLevel);
      o.DurabilityLevelTimeout = t.durabilityTimeout;
      o.Deadline = t.deadline;
      o.User = obo_user;
      auto op = agent->MutateIn(o, [=](const MutateInResult* res, const base::Error& err) {
        if (err) return fail(err);
        self->ReportResourceUnits(res->Internal.ResourceUnits);
        const uint64_t new_cas = res->Cas;
        self->cfg_.hooks->AfterRemoveStagedInsert(key, [=](const base::Error& after_err) {
          if (after_err) return fail(after_err);
          self->removeStagedMutation(agent->BucketName(), scope, collection, key, [=] {
            TransactionGetResult out;
            out.agent = agent;
            out.oboUser = obo_user;
            out.scopeName = scope;
            out.collectionName = collection;
            out.key = key;
            out.Cas = new_cas;
            cb(std::move(out));
          });
        });
      });
      if (!op.ok()) fail(op.error());
    });
  });
}

jsonTxnXattr transactionAttempt::stagingRecord(const std::string& type,
                                               const std::string& op_id) const {
  jsonTxnXattr x;
  x.ID = {cfg_.transactionID, id_, op_id};
  x.ATR = {atrKey_, atrAgent_ ? atrAgent_->BucketName() : "", atrCollectionName_, atrScopeName_};
  x.Operation.Type = type;
  return x;
}

base::Error binaryUnsupported() {
  return WrapError(ErrFeatureNotAvailable,
                   "binary documents in transactions are only supported from server version 8.0.0 "
                   "onward");
}

}  // namespace hdcore
