#include <fmt/format.h>

#include "hdcore/agent.h"
#include "hdcore/error_records.h"
#include "hdcore/errors.h"
#include "hdcore/memd/codes.h"
#include "hdcore/transaction_attempt.h"

// Rollback: the ABORTED write, the stripping of every staging and the
// removal of the entry. Bodies are never written.
namespace hdcore {
namespace {

using C = TransactionErrorClass;
using R = TransactionErrorReason;
constexpr auto kRetryDelay = std::chrono::milliseconds(3);

}  // namespace

void transactionAttempt::Rollback(ErrorCallback cb) {
  auto self = shared_from_this();
  rollback([self, cb = std::move(cb)](const base::Error& err) {
    if (err) self->cfg_.logger.logInfof(self->id_, "Rollback failed");
    self->ensureCleanUpRequest([cb, err] { cb(err); });
  });
}

void transactionAttempt::rollback(ErrorCallback cb) {
  cfg_.logger.logInfof(id_, "Rolling back");
  auto self = shared_from_this();
  waitForOpsAndLock([self, cb = std::move(cb)](Unlock unlock) {
    auto finish = [unlock, cb](const base::Error& err) {
      unlock();
      cb(err);
    };
    if (auto err = self->checkCanRollbackLocked()) return finish(err);
    self->applyStateBits(kStateBitShouldNotCommit | kStateBitShouldNotRollback, 0);
    if (self->state_ == TransactionAttemptState::NothingWritten) return finish(base::Error());
    self->checkExpiredAtomic("rollback", "", true, [self, finish](const classifiedError* exp) {
      if (exp) self->setExpiryOvertimeAtomic();
      self->setATRAbortedLocked([self, finish](const base::Error& err) {
        if (err) return finish(err);
        self->state_ = TransactionAttemptState::Aborted;
        self->runDocLoop(
            self->stagedMutations_,
            [self](transactionStagedMutation m, ErrorCallback done) {
              const bool insert = m.OpType == TransactionStagedMutationType::Insert;
              if (insert || m.OpType == TransactionStagedMutationType::Replace ||
                  m.OpType == TransactionStagedMutationType::Remove) {
                return self->unstageRollbackDoc(std::move(m), insert, std::move(done));
              }
              done(self->operationFailed(
                  classifyError(WrapError(ErrIllegalState, "unexpected staged mutation type")),
                  true, true, false, R::ReasonNone));
            },
            [self, finish](std::vector<base::Error> errs) {
              if (auto err = mergeOperationFailedErrors(errs)) return finish(err);
              self->setATRRolledBackLocked([self, finish](const base::Error& err) {
                if (!err) self->state_ = TransactionAttemptState::RolledBack;
                finish(err);
              });
            });
      });
    });
  });
}

void transactionAttempt::unstageRollbackDoc(transactionStagedMutation m, bool insert,
                                            ErrorCallback cb) {
  auto self = shared_from_this();
  auto decide = [=](const base::Error& err) {
    self->ReportResourceUnitsError(err);
    auto c = classifyError(err);
    auto fail = [&](const classifiedError& e) {
      cb(self->operationFailed(e, true, true, false, R::ReasonNone));
    };
    auto retry = [&] {
      self->after(kRetryDelay, [=] { self->unstageRollbackDoc(m, insert, cb); });
    };
    if (self->HasExpired()) {
      return fail(classifyError(
          WrapError(ErrAttemptExpired, insert ? "removing a staged insert failed during overtime"
                                              : "removing a staged remove or replace failed "
                                                "during overtime")));
    }
    switch (c.Class) {
      case C::ErrorClassDocNotFound:
        if (insert) return cb(base::Error());
        return fail(c);
      case C::ErrorClassPathNotFound:
        return cb(base::Error());
      case C::ErrorClassDocExists:
        c.Class = C::ErrorClassCasMismatch;
        return fail(c);
      case C::ErrorClassCasMismatch:
      case C::ErrorClassHard:
        return fail(c);
      case C::ErrorClassExpiry:
        self->setExpiryOvertimeAtomic();
        return retry();
      default:
        return retry();
    }
  };
  auto before = insert ? &TransactionHooks::BeforeRollbackDeleteInserted
                       : &TransactionHooks::BeforeDocRolledBack;
  auto after = insert ? &TransactionHooks::AfterRollbackDeleteInserted
                      : &TransactionHooks::AfterRollbackReplaceOrRemove;
  checkExpiredAtomic(
      insert ? "deleteInserted" : "rollbackDoc", m.Key, true, [=](const classifiedError* exp) {
        if (exp) return decide(exp->Source);
        ((*self->cfg_.hooks).*before)(m.Key, [=](const base::Error& hook_err) {
          if (hook_err) return decide(hook_err);
          MutateInOptions o;
          o.Key = memd::Bytes(m.Key);
          o.ScopeName = m.ScopeName;
          o.CollectionName = m.CollectionName;
          o.Cas = m.Cas;
          o.Flags = insert ? kSubdocDocFlagAccessDeleted : 0;
          o.User = m.OboUser;
          // A deadline of its own: a silent server must not hold the
          // attempt's lock for ever.
          o.Deadline = self->kvDeadline();
          o.Ops = {makeSubDocOp(memd::CmdSubDocDictSet, kSubdocFlagXattrPath, "txn", "null"),
                   makeSubDocOp(memd::CmdSubDocDelete, kSubdocFlagXattrPath, "txn")};
          auto op = m.Agent->MutateIn(o, [=](const MutateInResult* res, const base::Error& err) {
            if (err) return decide(err);
            self->ReportResourceUnits(res->Internal.ResourceUnits);
            for (const auto& r : res->Ops) {
              if (r.Err) return decide(r.Err);
            }
            ((*self->cfg_.hooks).*after)(m.Key, [=](const base::Error& after_err) {
              if (after_err) return decide(after_err);
              cb(base::Error());
            });
          });
          if (!op.ok()) decide(op.error());
        });
      });
}

}  // namespace hdcore
