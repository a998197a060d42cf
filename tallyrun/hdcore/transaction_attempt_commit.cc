#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "hdcore/agent.h"
#include "hdcore/error_records.h"
#include "hdcore/errors.h"
#include "hdcore/logging.h"
#include "hdcore/memd/codes.h"
#include "hdcore/transaction_attempt.h"
#include "hdcore/transaction_write_options.h"

// Commit: the COMMITTED write, the unstaging of every staged document and
// the removal of the entry. Everything after the COMMITTED write fails as
// "failed_post_commit" and is left to cleanup.
namespace hdcore {
namespace {

using C = TransactionErrorClass;
using R = TransactionErrorReason;
constexpr auto kRetryDelay = std::chrono::milliseconds(3);

bool BinaryContent(uint32_t flags) {
  return (flags >> 24) != 0 && (flags & 0x0F000000) == kBinaryCommonFlags;
}

}  // namespace

void transactionAttempt::waitForOpsAndLock(std::function<void(Unlock)> then) {
  auto self = shared_from_this();
  opsWg_.Wait([self, then = std::move(then)]() mutable {
    self->lock_.Lock([self, then = std::move(then)](Unlock unlock) mutable {
      if (self->opsWg_.IsEmpty()) return then(std::move(unlock));
      unlock();
      self->waitForOpsAndLock(std::move(then));
    });
  });
}

base::Error transactionAttempt::checkCanCommitLocked() {
  if (auto err = checkCanCommitRollbackLocked()) return err;
  if (!CanCommit()) {
    return operationFailed(
        classifyError(WrapError(ErrCommitNotAllowed, "previous operation prevents commit")), true,
        false, false, R::ReasonFailed);
  }
  return base::Error();
}

base::Error transactionAttempt::checkCanRollbackLocked() {
  if (auto err = checkCanCommitRollbackLocked()) return err;
  if (!ShouldRollback()) {
    return operationFailed(
        classifyError(WrapError(ErrRollbackNotAllowed, "previous operation prevents rollback")),
        true, false, false, R::ReasonFailed);
  }
  return base::Error();
}

void transactionAttempt::runDocLoop(std::vector<transactionStagedMutation> docs, DocStep step,
                                    std::function<void(std::vector<base::Error>)> done) {
  auto self = shared_from_this();
  // The loop waits on its own thread, never on a KV task.
  std::thread([self, docs = std::move(docs), step = std::move(step),
               done = std::move(done)]() mutable {
    struct Shared {
      std::mutex mu;
      std::condition_variable cv;
      size_t inFlight = 0;
      size_t finished = 0;
      std::vector<base::Error> errs;
    };
    auto s = std::make_shared<Shared>();
    const bool parallel = self->cfg_.enableParallelUnstaging;
    const int limit = self->cfg_.unstagingParallelismLimit;
    for (auto& m : docs) {
      std::unique_lock<std::mutex> lock(s->mu);
      if (!parallel) {
        s->cv.wait(lock, [&] { return s->inFlight == 0; });
        if (!s->errs.empty()) break;
      } else if (limit > 0) {
        s->cv.wait(lock, [&] { return s->inFlight < static_cast<size_t>(limit); });
      }
      ++s->inFlight;
      lock.unlock();
      step(std::move(m), [s](const base::Error& err) {
        std::lock_guard<std::mutex> l(s->mu);
        if (err) s->errs.push_back(err);
        --s->inFlight;
        ++s->finished;
        s->cv.notify_all();
      });
    }
    std::vector<base::Error> errs;
    {
      std::unique_lock<std::mutex> lock(s->mu);
      s->cv.wait(lock, [&] { return s->inFlight == 0; });
      errs = std::move(s->errs);
    }
    done(std::move(errs));
  }).detach();
}

void transactionAttempt::Commit(ErrorCallback cb) {
  cfg_.logger.logInfof(id_, "Performing commit");
  auto self = shared_from_this();
  waitForOpsAndLock([self, cb = std::move(cb)](Unlock unlock) {
    auto outcome = [self, cb, unlock](const base::Error& err) {
      unlock();
      self->commitOutcome(err, cb);
    };
    if (auto err = self->checkCanCommitLocked()) return outcome(err);
    self->applyStateBits(kStateBitShouldNotCommit, 0);
    self->checkExpiredAtomic("commit", "", false, [self, outcome](const classifiedError* expired) {
      if (expired) {
        return outcome(self->operationFailed(*expired, true, false, false, R::ReasonExpired));
      }
      if (self->state_ == TransactionAttemptState::NothingWritten) return outcome(base::Error());
      self->state_ = TransactionAttemptState::Committing;
      self->setATRCommittedLocked(false, [self, outcome](const base::Error& err) {
        if (err) {
          const auto* failed = AsOperationFailed(err);
          const auto reason = failed ? static_cast<R>(failed->ToRaise()) : R::ReasonFailed;
          if (reason == R::ReasonFailedPostCommit) {
            self->state_ = TransactionAttemptState::Committed;
          } else if (reason != R::ReasonCommitAmbiguous) {
            self->state_ = TransactionAttemptState::Pending;
          }
          return outcome(err);
        }
        self->state_ = TransactionAttemptState::Committed;
        self->runDocLoop(
            self->stagedMutations_,
            [self](transactionStagedMutation m, ErrorCallback done) {
              self->unstageDoc(std::move(m), std::move(done));
            },
            [self, outcome](std::vector<base::Error> errs) {
              if (auto err = mergeOperationFailedErrors(errs)) return outcome(err);
              self->setATRCompletedLocked([self, outcome](const base::Error& err) {
                if (!err) {
                  // A document finished by someone else leaves the
                  // unstaging reported incomplete: this attempt did not
                  // see it through.
                  if (!self->unstagedElsewhere_) self->state_ = TransactionAttemptState::Completed;
                  return outcome(base::Error());
                }
                const auto* failed = AsOperationFailed(err);
                if (failed && failed->ErrorClass() == static_cast<uint8_t>(C::ErrorClassHard)) {
                  return outcome(err);
                }
                // The entry is left to cleanup; the commit stands.
                outcome(base::Error());
              });
            });
      });
    });
  });
}

void transactionAttempt::commitOutcome(const base::Error& err, ErrorCallback cb) {
  auto self = shared_from_this();
  if (!err) {
    applyStateBits(kStateBitShouldNotRollback | kStateBitShouldNotRetry, 0);
    return ensureCleanUpRequest([cb] { cb(base::Error()); });
  }
  cfg_.logger.logInfof(id_, "Commit failed");
  if (!ShouldRollback()) {
    return ensureCleanUpRequest([cb, err] { cb(err); });
  }
  if (!HasExpired()) applyStateBits(kStateBitPreExpiryAutoRollback, 0);
  rollback([self, cb, err](const base::Error& rb_err) {
    if (rb_err) {
      self->cfg_.logger.logInfof(self->id_, "Rollback failed");
      LogDebugf("implicit rollback after commit failure errored: {}", rb_err.Message());
    }
    self->ensureCleanUpRequest([cb, err] { cb(err); });
  });
}

base::Error transactionAttempt::postCommitFailure(const classifiedError& c) {
  return operationFailed(c, true, true, false, R::ReasonFailedPostCommit);
}

base::Error transactionAttempt::overtimeFailure(const char* message) {
  if (!HasExpired()) return base::Error();
  return postCommitFailure(classifyError(WrapError(ErrAttemptExpired, message)));
}

void transactionAttempt::unstageDoc(transactionStagedMutation m, ErrorCallback cb) {
  auto self = shared_from_this();
  auto sent = supportsBucketCap(
      m.Agent, BucketCapability::ReviveDocument, "commit",
      [self, m, cb](bool server_side, const base::Error& err) {
        if (err) return cb(self->postCommitFailure(classifyError(err)));
        auto go = [self, server_side, cb](transactionStagedMutation doc) {
          switch (doc.OpType) {
            case TransactionStagedMutationType::Insert:
              return self->commitStagedInsert(false, server_side, cb, std::move(doc));
            case TransactionStagedMutationType::Replace:
              return self->commitStagedReplace(false, server_side, cb, std::move(doc));
            case TransactionStagedMutationType::Remove:
              return self->commitStagedRemove(false, cb, std::move(doc));
          }
          cb(self->postCommitFailure(
              classifyError(WrapError(ErrIllegalState, "unexpected staged mutation type"))));
        };
        if (server_side || m.OpType == TransactionStagedMutationType::Remove) return go(m);
        self->fetchBeforeUnstage(m, [self, go, cb](base::Result<transactionStagedMutation> doc) {
          if (!doc.ok()) return cb(doc.error());
          go(std::move(*doc));
        });
      });
  if (sent) cb(postCommitFailure(classifyError(sent)));
}

void transactionAttempt::fetchBeforeUnstage(
    transactionStagedMutation m, std::function<void(base::Result<transactionStagedMutation>)> cb) {
  auto self = shared_from_this();
  auto fail = [self, cb](const base::Error& err) {
    self->ReportResourceUnitsError(err);
    if (auto e = self->overtimeFailure("fetching staged data failed during overtime")) {
      return cb(e);
    }
    cb(self->postCommitFailure(classifyError(err)));
  };
  checkExpiredAtomic("commitDoc", m.Key, false, [self, m, cb, fail](const classifiedError* exp) {
    if (exp) self->setExpiryOvertimeAtomic();
    auto sent = self->supportsBucketCap(
        m.Agent, BucketCapability::BinaryXattr, "commit",
        [self, m, cb, fail](bool binary_capable, const base::Error& cap_err) {
          if (cap_err) return fail(cap_err);
          LookupInOptions o;
          o.Key = memd::Bytes(m.Key);
          o.ScopeName = m.ScopeName;
          o.CollectionName = m.CollectionName;
          o.Flags =
              m.OpType == TransactionStagedMutationType::Insert ? kSubdocDocFlagAccessDeleted : 0;
          o.Deadline = self->kvDeadline();
          o.User = m.OboUser;
          o.Ops = {makeSubDocOp(memd::CmdSubDocGet, kSubdocFlagXattrPath, "txn")};
          // Binary content lives in its own attribute, outside the JSON.
          if (binary_capable) {
            o.Ops.push_back(makeSubDocOp(
                memd::CmdSubDocGet, kSubdocFlagXattrPath | kSubdocFlagBinaryXattr, "txn.op.bin"));
          }
          auto op = m.Agent->LookupIn(
              o, [self, m, cb, fail](const LookupInResult* res, const base::Error& err) mutable {
                if (err) return fail(err);
                self->ReportResourceUnits(res->Internal.ResourceUnits);
                if (res->Ops.empty()) return fail(base::New("no result for the staged metadata"));
                if (res->Ops[0].Err) return fail(res->Ops[0].Err);
                auto txn = stagedByAttempt(res->Ops[0], self->id_);
                if (!txn.ok()) return fail(txn.error());
                if (!*txn) return fail(ErrOther);
                m.Cas = res->Cas;
                m.StagedUserFlags = (*txn)->Aux.UserFlags;
                if (res->Ops.size() > 1 && !res->Ops[1].Err) {
                  m.Staged = res->Ops[1].Value.str();
                } else {
                  m.Staged = (*txn)->Operation.Staged;
                }
                cb(std::move(m));
              });
          if (!op.ok()) fail(op.error());
        });
    if (sent) fail(sent);
  });
}

void transactionAttempt::unstageWrite(transactionStagedMutation m, bool remove, UnstageSend write,
                                      std::function<void(const base::Error&)> decide,
                                      ErrorCallback cb) {
  auto self = shared_from_this();
  checkExpiredAtomic("commitDoc", m.Key, false, [=](const classifiedError* exp) {
    if (exp) self->setExpiryOvertimeAtomic();
    auto before =
        remove ? &TransactionHooks::BeforeDocRemoved : &TransactionHooks::BeforeDocCommitted;
    ((*self->cfg_.hooks).*before)(m.Key, [=](const base::Error& hook_err) {
      if (hook_err) return decide(hook_err);
      auto send = [=](const transactionStagedMutation& doc) {
        write(doc, [=](base::Result<uint64_t> cas) {
          if (!cas.ok()) return decide(cas.error());
          auto first = remove ? &TransactionHooks::AfterDocRemovedPreRetry
                              : &TransactionHooks::AfterDocCommittedBeforeSavingCAS;
          auto second = remove ? &TransactionHooks::AfterDocRemovedPostRetry
                               : &TransactionHooks::AfterDocCommitted;
          ((*self->cfg_.hooks).*first)(m.Key, [=](const base::Error& e1) {
            if (e1) return decide(e1);
            ((*self->cfg_.hooks).*second)(m.Key, [=](const base::Error& e2) {
              if (e2) return decide(e2);
              cb(base::Error());
            });
          });
        });
      };
      // An attempt past its expiry may have been finished by the
      // lost-attempt cleaner, and the document staged anew by another
      // transaction since (a write without CAS, an add, would not notice).
      if (!self->HasExpired() && std::chrono::steady_clock::now() <= self->cfg_.expiryTime) {
        return send(m);
      }
      self->recheckStaging(m, cb, send);
    });
  });
}

void transactionAttempt::recheckStaging(transactionStagedMutation m, ErrorCallback cb,
                                        std::function<void(transactionStagedMutation)> then) {
  auto self = shared_from_this();
  auto fail = [self, cb](const base::Error& err) {
    self->ReportResourceUnitsError(err);
    cb(self->postCommitFailure(classifyError(err)));
  };
  LookupInOptions o;
  o.Key = memd::Bytes(m.Key);
  o.ScopeName = m.ScopeName;
  o.CollectionName = m.CollectionName;
  o.Flags = kSubdocDocFlagAccessDeleted;
  o.Deadline = kvDeadline();
  o.User = m.OboUser;
  o.Ops = {makeSubDocOp(memd::CmdSubDocGet, kSubdocFlagXattrPath, "txn")};
  auto left = [self, cb, key = m.Key] {
    self->cfg_.logger.logInfof(self->id_, "Document {} was unstaged by someone else, leaving it",
                               key);
    self->unstagedElsewhere_ = true;
    cb(base::Error());
  };
  auto op = m.Agent->LookupIn(
      o, [self, m, then, fail, left](const LookupInResult* res, const base::Error& err) mutable {
        if (err) {
          if (!base::Is(err, ErrDocumentNotFound)) return fail(err);
          self->ReportResourceUnitsError(err);
          return left();
        }
        self->ReportResourceUnits(res->Internal.ResourceUnits);
        if (res->Ops.empty()) return fail(base::New("no result for the staged metadata"));
        auto staged = stagedByAttempt(res->Ops[0], self->id_);
        if (!staged.ok()) return fail(staged.error());
        if (!*staged) return left();
        m.Cas = res->Cas;
        then(std::move(m));
      });
  if (!op.ok()) fail(op.error());
}

void transactionAttempt::sendUnstage(const transactionStagedMutation& m, uint64_t cas,
                                     uint8_t doc_flags, std::vector<SubDocOp> ops,
                                     std::function<void(base::Result<uint64_t>)> cb) {
  auto self = shared_from_this();
  auto sent = supportsBucketCap(
      m.Agent, BucketCapability::BinaryXattr, "commit",
      [self, m, cas, doc_flags, ops = std::move(ops), cb](bool capable,
                                                          const base::Error& err) mutable {
        if (err) return cb(err);
        const auto t =
            transactionsMutationTimeouts(self->cfg_.keyValueTimeout, self->cfg_.durabilityLevel);
        const uint32_t flags =
            capable ? (m.StagedUserFlags != 0 ? m.StagedUserFlags : kJSONCommonFlags) : 0;
        auto options = [&](auto* tag) {
          using O = std::remove_pointer_t<decltype(tag)>;
          return txnWriteOptions<O>(m.Key, m.ScopeName, m.CollectionName,
                                    transactionsDurabilityLevelToMemd(self->cfg_.durabilityLevel),
                                    t.durabilityTimeout, t.deadline, m.OboUser);
        };
        auto done = [self, cb](const MutationResult* res, const base::Error& e) {
          if (e) return cb(e);
          self->ReportResourceUnits(res->Internal.ResourceUnits);
          cb(res->Cas);
        };
        auto send = [&]() -> base::Result<std::shared_ptr<PendingOp>> {
          if (ops.empty()) {
            // A client-side insert: a new document, failing when one exists.
            auto a = options(static_cast<AddOptions*>(nullptr));
            a.Value = memd::Bytes(m.Staged);
            a.Flags = flags;
            return m.Agent->Add(a, done);
          }
          auto o = options(static_cast<MutateInOptions*>(nullptr));
          o.Cas = cas;
          o.Flags = doc_flags;
          o.Ops = std::move(ops);
          o.userFlags = flags;
          return m.Agent->MutateIn(o, [self, cb](const MutateInResult* res, const base::Error& e) {
            if (e) return cb(e);
            self->ReportResourceUnits(res->Internal.ResourceUnits);
            for (const auto& r : res->Ops) {
              if (r.Err) return cb(r.Err);
            }
            cb(res->Cas);
          });
        };
        auto op = send();
        if (!op.ok()) cb(op.error());
      });
  if (sent) cb(sent);
}

namespace {

// The spec that moves the staged content into the body on the server; binary
// content from "txn.op.bin", where it is staged ("txn.op.stgd" holds none,
// so moving it would empty the document).
SubDocOp ReviveBody(const transactionStagedMutation& m) {
  return BinaryContent(m.StagedUserFlags)
             ? makeSubDocOp(memd::CmdSubDocReplaceBodyWithXattr,
                            kSubdocFlagXattrPath | kSubdocFlagBinaryXattr, "txn.op.bin")
             : makeSubDocOp(memd::CmdSubDocReplaceBodyWithXattr, kSubdocFlagXattrPath,
                            "txn.op.stgd");
}

}  // namespace

// A CAS mismatch (or an existing document) is the mark of another writer:
// the document is re-read, and while it still carries this attempt's staging
// the kind's table goes on under the CAS read; else it is left as it is.
// This departs from a retry without CAS, which would write over a
// transaction that staged or wrote the document later.
bool transactionAttempt::retryAfterMismatch(classifiedError c, const transactionStagedMutation& m,
                                            bool ambiguity, const char* overtime, ErrorCallback cb,
                                            std::function<void(transactionStagedMutation)> retry) {
  if (c.Class != C::ErrorClassDocExists && c.Class != C::ErrorClassCasMismatch) return false;
  c.Class = C::ErrorClassCasMismatch;
  auto self = shared_from_this();
  recheckStaging(m, cb, [self, c, ambiguity, overtime, cb, retry](transactionStagedMutation doc) {
    if (auto e = self->overtimeFailure(overtime)) return cb(e);
    if (ambiguity) return cb(self->postCommitFailure(c));
    self->after(kRetryDelay, [retry, doc] { retry(doc); });
  });
  return true;
}

void transactionAttempt::commitStagedInsert(bool ambiguity, bool server_side, ErrorCallback cb,
                                            transactionStagedMutation m) {
  auto self = shared_from_this();
  auto decide = [=](const base::Error& err) {
    self->ReportResourceUnitsError(err);
    auto c = classifyError(err);
    const char* overtime = "committing an insert failed during overtime";
    if (self->retryAfterMismatch(c, m, ambiguity, overtime, cb, [=](transactionStagedMutation doc) {
          self->commitStagedReplace(false, server_side, cb, std::move(doc));
        })) {
      return;
    }
    if (auto e = self->overtimeFailure(overtime)) return cb(e);
    switch (c.Class) {
      case C::ErrorClassAmbiguous:
        return self->after(kRetryDelay,
                           [=] { self->commitStagedInsert(true, server_side, cb, m); });
      case C::ErrorClassExpiry:
        self->setExpiryOvertimeAtomic();
        return self->after(kRetryDelay,
                           [=] { self->commitStagedInsert(ambiguity, server_side, cb, m); });
      default:
        return cb(self->postCommitFailure(c));
    }
  };
  auto write = [=](const transactionStagedMutation& doc,
                   std::function<void(base::Result<uint64_t>)> done) {
    if (server_side) {
      return self->sendUnstage(
          doc, doc.Cas, kSubdocDocFlagAccessDeleted | kSubdocDocFlagReviveDocument,
          {ReviveBody(doc), makeSubDocOp(memd::CmdSubDocDelete, kSubdocFlagXattrPath, "txn")},
          done);
    }
    if (doc.Staged.empty()) {
      return done(WrapError(ErrIllegalState, "staged content is missing"));
    }
    self->sendUnstage(doc, 0, 0, {}, done);
  };
  unstageWrite(m, false, write, decide, cb);
}

void transactionAttempt::commitStagedReplace(bool ambiguity, bool server_side, ErrorCallback cb,
                                             transactionStagedMutation m) {
  auto self = shared_from_this();
  auto decide = [=](const base::Error& err) {
    self->ReportResourceUnitsError(err);
    auto c = classifyError(err);
    const char* overtime = "committing a replace failed during overtime";
    if (self->retryAfterMismatch(c, m, ambiguity, overtime, cb, [=](transactionStagedMutation doc) {
          self->commitStagedReplace(ambiguity, server_side, cb, std::move(doc));
        })) {
      return;
    }
    if (auto e = self->overtimeFailure(overtime)) return cb(e);
    switch (c.Class) {
      case C::ErrorClassDocNotFound:
        return self->commitStagedInsert(ambiguity, server_side, cb, m);
      case C::ErrorClassAmbiguous:
        return self->after(kRetryDelay,
                           [=] { self->commitStagedReplace(true, server_side, cb, m); });
      case C::ErrorClassExpiry:
        self->setExpiryOvertimeAtomic();
        return self->after(kRetryDelay,
                           [=] { self->commitStagedReplace(ambiguity, server_side, cb, m); });
      default:
        return cb(self->postCommitFailure(c));
    }
  };
  auto write = [=](const transactionStagedMutation& doc,
                   std::function<void(base::Result<uint64_t>)> done) {
    if (server_side) {
      return self->sendUnstage(
          doc, doc.Cas, 0,
          {ReviveBody(doc), makeSubDocOp(memd::CmdSubDocDelete, kSubdocFlagXattrPath, "txn")},
          done);
    }
    if (doc.Staged.empty()) {
      return done(WrapError(ErrIllegalState, "staged content is missing"));
    }
    self->sendUnstage(doc, doc.Cas, 0,
                      {makeSubDocOp(memd::CmdSubDocDictSet, kSubdocFlagXattrPath, "txn", "null"),
                       makeSubDocOp(memd::CmdSubDocDelete, kSubdocFlagXattrPath, "txn"),
                       makeSubDocOp(memd::CmdSet, 0, "", doc.Staged)},
                      done);
  };
  unstageWrite(m, false, write, decide, cb);
}

// The remove is sent under the staging's CAS (or the CAS of a re-read):
// a remove without CAS would delete a document that another transaction
// wrote after this attempt's work on it was finished elsewhere.
void transactionAttempt::commitStagedRemove(bool ambiguity, ErrorCallback cb,
                                            transactionStagedMutation m) {
  auto self = shared_from_this();
  auto decide = [=](const base::Error& err) {
    self->ReportResourceUnitsError(err);
    auto c = classifyError(err);
    const char* overtime = "committing a remove failed during overtime";
    if (self->retryAfterMismatch(c, m, false, overtime, cb, [=](transactionStagedMutation doc) {
          self->commitStagedRemove(ambiguity, cb, std::move(doc));
        })) {
      return;
    }
    if (auto e = self->overtimeFailure(overtime)) return cb(e);
    switch (c.Class) {
      case C::ErrorClassAmbiguous:
        return self->after(kRetryDelay, [=] { self->commitStagedRemove(true, cb, m); });
      case C::ErrorClassExpiry:
        self->setExpiryOvertimeAtomic();
        return self->after(kRetryDelay, [=] { self->commitStagedRemove(ambiguity, cb, m); });
      default:
        return cb(self->postCommitFailure(c));
    }
  };
  auto write = [=](const transactionStagedMutation& doc,
                   std::function<void(base::Result<uint64_t>)> done) {
    const auto t =
        transactionsMutationTimeouts(self->cfg_.keyValueTimeout, self->cfg_.durabilityLevel);
    auto d = txnWriteOptions<DeleteOptions>(
        doc.Key, doc.ScopeName, doc.CollectionName,
        transactionsDurabilityLevelToMemd(self->cfg_.durabilityLevel), t.durabilityTimeout,
        t.deadline, doc.OboUser);
    d.Cas = doc.Cas;
    auto op = doc.Agent->Delete(d, [self, done](const DeleteResult* res, const base::Error& err) {
      if (err) return done(err);
      self->ReportResourceUnits(res->Internal.ResourceUnits);
      done(res->Cas);
    });
    if (!op.ok()) done(op.error());
  };
  unstageWrite(m, true, write, decide, cb);
}

}  // namespace hdcore
