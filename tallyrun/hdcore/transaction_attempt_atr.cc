#include <fmt/format.h>

#include "hdcore/agent.h"
#include "hdcore/error_records.h"
#include "hdcore/errors.h"
#include "hdcore/memd/codes.h"
#include "hdcore/transaction_attempt.h"

// The attempt's ATR: choosing it and moving its entry between states.
namespace hdcore {
namespace {

using C = TransactionErrorClass;
using R = TransactionErrorReason;
constexpr auto kRetryDelay = std::chrono::milliseconds(3);

constexpr uint8_t kX = kSubdocFlagXattrPath;
constexpr uint8_t kXP = kSubdocFlagXattrPath | kSubdocFlagMkDirP;
constexpr uint8_t kXPM = kXP | kSubdocFlagExpandMacros;
constexpr uint8_t kXM = kX | kSubdocFlagExpandMacros;

classifiedError Retyped(const base::Error& as, const classifiedError& c) {
  auto rec = std::make_shared<BasicRetypedError>();
  rec->ErrType = as;
  rec->Source = c.Source;
  return {base::Error(std::move(rec)), c.Class};
}

classifiedError Wrapped(const base::Error& inner, const char* message) {
  return classifyError(WrapError(inner, message));
}

}  // namespace

std::string transactionAttempt::atrEntryPath(const std::string& key) const {
  return key.empty() ? "attempts." + id_ : "attempts." + id_ + "." + key;
}

void transactionAttempt::selectAtrLocked(const std::shared_ptr<Agent>& agent,
                                         const std::string& obo_user, const std::string& key,
                                         ErrorCallback cb) {
  std::string atr_id = atrIDForIndex(atrIndexForKey(key));
  auto self = shared_from_this();
  cfg_.hooks->RandomATRIDForVbucket([self, agent, obo_user, atr_id, cb = std::move(cb)](
                                        const std::string& hook_id, const base::Error& err) {
    auto fail = [&](const base::Error& e) {
      cb(self->operationFailed(classifyError(e), true, true, false, R::ReasonFailed));
    };
    if (err) return fail(err);
    const std::string id = hook_id.empty() ? atr_id : hook_id;
    if (self->atrLocation_.Agent) {
      self->atrAgent_ = self->atrLocation_.Agent;
      self->atrOboUser_ = self->atrLocation_.OboUser;
      self->atrScopeName_ = self->atrLocation_.ScopeName;
      self->atrCollectionName_ = self->atrLocation_.CollectionName;
    } else if (self->cfg_.enableExplicitATRs) {
      return fail(base::New("atrs must be explicitly defined"));
    } else {
      self->atrAgent_ = agent;
      self->atrOboUser_ = obo_user;
      self->atrScopeName_ = "_default";
      self->atrCollectionName_ = "_default";
    }
    self->atrKey_ = id;
    cb(base::Error());
  });
}

void transactionAttempt::confirmATRPending(const std::shared_ptr<Agent>& agent,
                                           const std::string& obo_user, const std::string& key,
                                           ErrorCallback cb) {
  auto self = shared_from_this();
  lock_.Lock([self, agent, obo_user, key, cb = std::move(cb)](Unlock unlock) {
    if (self->state_ != TransactionAttemptState::NothingWritten) {
      unlock();
      cb(base::Error());
      return;
    }
    self->selectAtrLocked(agent, obo_user, key, [self, unlock, cb](const base::Error& err) {
      if (err) {
        unlock();
        cb(err);
        return;
      }
      self->setATRPendingLocked([self, unlock, cb](const base::Error& err) {
        if (!err) self->state_ = TransactionAttemptState::Pending;
        unlock();
        cb(err);
      });
    });
  });
}

void transactionAttempt::atrMutateInWrapper(const std::string& op_name, std::vector<SubDocOp> ops,
                                            uint8_t doc_flags,
                                            std::function<void(base::Result<MutateInResult>)> cb) {
  auto self = shared_from_this();
  auto sent = supportsBucketCap(
      atrAgent_, BucketCapability::BinaryXattr, op_name,
      [self, ops = std::move(ops), doc_flags, cb](bool binary, const base::Error& err) mutable {
        if (err) return cb(err);
        const auto t =
            transactionsMutationTimeouts(self->cfg_.keyValueTimeout, self->cfg_.durabilityLevel);
        MutateInOptions o;
        o.Key = memd::Bytes(self->atrKey_);
        o.ScopeName = self->atrScopeName_;
        o.CollectionName = self->atrCollectionName_;
        o.Ops = std::move(ops);
        o.Flags = doc_flags;
        o.DurabilityLevel = transactionsDurabilityLevelToMemd(self->cfg_.durabilityLevel);
        o.DurabilityLevelTimeout = t.durabilityTimeout;
        o.Deadline = t.deadline;
        o.User = self->atrOboUser_;
        if (binary) o.userFlags = kBinaryCommonFlags;
        auto op =
            self->atrAgent_->MutateIn(o, [cb](const MutateInResult* res, const base::Error& e) {
              if (e) return cb(e);
              cb(*res);
            });
        if (!op.ok()) cb(op.error());
      });
  if (sent) cb(sent);
}

void transactionAttempt::atrTransition(const std::string& stage, bool allow_overtime,
                                       void (TransactionHooks::*before)(HookCallback),
                                       void (TransactionHooks::*after)(HookCallback),
                                       const std::string& op_name,
                                       std::function<base::Result<std::vector<SubDocOp>>()> build,
                                       std::function<void(const base::Error&)> done) {
  auto self = shared_from_this();
  // `done` gets the raw failure (none on success); the transition's table
  // decides.
  checkExpiredAtomic(stage, "", allow_overtime, [=](const classifiedError* expired) {
    if (expired) return done(expired->Source);
    ((*self->cfg_.hooks).*before)([=](const base::Error& hook_err) {
      if (hook_err) return done(hook_err);
      auto ops = build();
      if (!ops.ok()) return done(ops.error());
      const uint8_t flags = stage == "atrPending" ? kSubdocDocFlagMkDoc : 0;
      self->atrMutateInWrapper(
          op_name, std::move(*ops), flags, [=](base::Result<MutateInResult> res) {
            if (!res.ok()) return done(res.error());
            self->ReportResourceUnits(res->Internal.ResourceUnits);
            for (const auto& r : res->Ops) {
              if (r.Err) return done(r.Err);
            }
            ((*self->cfg_.hooks).*after)([=](const base::Error& after_err) { done(after_err); });
          });
    });
  });
}

void transactionAttempt::setATRPendingLocked(ErrorCallback cb) {
  auto self = shared_from_this();
  auto build = [self]() -> base::Result<std::vector<SubDocOp>> {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(self->TimeRemaining());
    self->cfg_.logger.logInfof(self->id_, "Setting ATR {} pending",
                               loggableATRKey(self->atrAgent_->BucketName(), self->atrScopeName_,
                                              self->atrCollectionName_, self->atrKey_));
    return std::vector<SubDocOp>{
        makeSubDocOp(memd::CmdSubDocDictAdd, kXPM, self->atrEntryPath("tst"),
                     "\"${Mutation.CAS}\""),
        makeSubDocOp(memd::CmdSubDocDictAdd, kXP, self->atrEntryPath("tid"),
                     txnQuote(self->cfg_.transactionID)),
        makeSubDocOp(memd::CmdSubDocDictAdd, kXP, self->atrEntryPath("st"), "\"PENDING\""),
        makeSubDocOp(memd::CmdSubDocDictAdd, kXP, self->atrEntryPath("exp"),
                     std::to_string(left.count())),
        makeSubDocOp(memd::CmdSet, 0, "", std::string(1, '\0')),
        makeSubDocOp(memd::CmdSubDocDictAdd, kXP, self->atrEntryPath("d"),
                     txnQuote(atrDurabilityCode(self->cfg_.durabilityLevel))),
    };
  };
  atrTransition(
      "atrPending", false, &TransactionHooks::BeforeATRPending, &TransactionHooks::AfterATRPending,
      "setATRPendingLocked", build, [self, cb](const base::Error& err) {
        if (!err) {
          if (self->cfg_.addLostCleanupLocation) {
            self->cfg_.addLostCleanupLocation(self->atrAgent_->BucketName(), self->atrScopeName_,
                                              self->atrCollectionName_);
          }
          return cb(base::Error());
        }
        self->ReportResourceUnitsError(err);
        auto c = classifyError(err);
        switch (c.Class) {
          case C::ErrorClassTransient:
            return cb(self->operationFailed(c, false, false, false, R::ReasonFailed));
          case C::ErrorClassPathExists:
            return cb(base::Error());
          case C::ErrorClassHard:
            return cb(self->operationFailed(c, true, true, false, R::ReasonFailed));
          case C::ErrorClassAmbiguous:
            return self->after(kRetryDelay, [self, cb] { self->setATRPendingLocked(cb); });
          case C::ErrorClassExpiry:
            return cb(self->operationFailed(c, true, false, false, R::ReasonExpired));
          case C::ErrorClassValueTooLarge:
            return cb(
                self->operationFailed(Retyped(ErrAtrFull, c), true, false, false, R::ReasonFailed));
          default:
            return cb(self->operationFailed(c, true, false, false, R::ReasonFailed));
        }
      });
}

base::Result<std::vector<jsonAtrMutation>> transactionAttempt::atrMutationList(
    TransactionStagedMutationType type) {
  std::vector<jsonAtrMutation> out;
  for (const auto& m : stagedMutations_) {
    if (m.OpType != TransactionStagedMutationType::Insert &&
        m.OpType != TransactionStagedMutationType::Replace &&
        m.OpType != TransactionStagedMutationType::Remove) {
      return WrapError(ErrIllegalState, "unexpected staged mutation type");
    }
    if (m.OpType == type) {
      out.push_back({m.Agent->BucketName(), m.ScopeName, m.CollectionName, m.Key});
    }
  }
  return out;
}

namespace {

// The three lists of an entry, or the failure of an unknown staged kind.
base::Result<std::vector<std::string>> EncodedLists(
    const std::function<base::Result<std::vector<jsonAtrMutation>>(TransactionStagedMutationType)>&
        list) {
  std::vector<std::string> out;
  for (auto type : {TransactionStagedMutationType::Insert, TransactionStagedMutationType::Replace,
                    TransactionStagedMutationType::Remove}) {
    auto l = list(type);
    if (!l.ok()) return l.error();
    out.push_back(encodeAtrMutations(*l));
  }
  return out;
}

}  // namespace

void transactionAttempt::setATRCommittedLocked(bool ambiguity_resolution, ErrorCallback cb) {
  auto self = shared_from_this();
  auto build = [self]() -> base::Result<std::vector<SubDocOp>> {
    auto lists = EncodedLists([self](auto t) { return self->atrMutationList(t); });
    if (!lists.ok()) return lists.error();
    return std::vector<SubDocOp>{
        makeSubDocOp(memd::CmdSubDocDictSet, kX, self->atrEntryPath("st"), "\"COMMITTED\""),
        makeSubDocOp(memd::CmdSubDocDictSet, kXM, self->atrEntryPath("tsc"), "\"${Mutation.CAS}\""),
        makeSubDocOp(memd::CmdSubDocDictAdd, kX, self->atrEntryPath("p"), "0"),
        makeSubDocOp(memd::CmdSubDocDictSet, kX, self->atrEntryPath("ins"), (*lists)[0]),
        makeSubDocOp(memd::CmdSubDocDictSet, kX, self->atrEntryPath("rep"), (*lists)[1]),
        makeSubDocOp(memd::CmdSubDocDictSet, kX, self->atrEntryPath("rem"), (*lists)[2]),
    };
  };
  atrTransition(
      "atrCommit", false, &TransactionHooks::BeforeATRCommit, &TransactionHooks::AfterATRCommit,
      "setATRCommittedLocked", build, [self, cb, ambiguity_resolution](const base::Error& err) {
        if (!err) return cb(base::Error());
        self->ReportResourceUnitsError(err);
        const R reason = ambiguity_resolution ? R::ReasonCommitAmbiguous : R::ReasonFailed;
        auto c = classifyError(err);
        auto retry = [self, cb](bool flag) {
          self->after(kRetryDelay, [self, cb, flag] { self->setATRCommittedLocked(flag, cb); });
        };
        switch (c.Class) {
          case C::ErrorClassTransient:
            if (ambiguity_resolution) return retry(true);
            return cb(self->operationFailed(c, false, false, false, reason));
          case C::ErrorClassDocNotFound:
            return cb(self->operationFailed(Retyped(ErrAtrNotFound, c), true, true, false, reason));
          case C::ErrorClassPathNotFound:
            return cb(
                self->operationFailed(Retyped(ErrAtrEntryNotFound, c), true, true, false, reason));
          case C::ErrorClassPathExists:
            return self->fetchATRCommitConflictLocked([self, cb](base::Result<std::string> state) {
              if (!state.ok()) return cb(state.error());
              self->resolveATRCommitConflictLocked(*state, cb);
            });
          case C::ErrorClassHard:
            return cb(self->operationFailed(c, true, true, false, reason));
          case C::ErrorClassAmbiguous:
            return retry(true);
          case C::ErrorClassExpiry:
            return cb(self->operationFailed(
                c, true, true, false,
                ambiguity_resolution ? R::ReasonCommitAmbiguous : R::ReasonExpired));
          case C::ErrorClassValueTooLarge:
            return cb(self->operationFailed(Retyped(ErrAtrFull, c), true, true, false, reason));
          default:
            return cb(self->operationFailed(c, true, ambiguity_resolution, false, reason));
        }
      });
}

void transactionAttempt::fetchATRCommitConflictLocked(
    std::function<void(base::Result<std::string>)> cb) {
  auto self = shared_from_this();
  auto decide = [self, cb](const base::Error& err) {
    self->ReportResourceUnitsError(err);
    auto c = classifyError(err);
    switch (c.Class) {
      case C::ErrorClassOther:
      case C::ErrorClassTransient:
        return self->after(kRetryDelay, [self, cb] { self->fetchATRCommitConflictLocked(cb); });
      case C::ErrorClassDocNotFound:
        return cb(self->operationFailed(Retyped(ErrAtrNotFound, c), true, true, false,
                                        R::ReasonCommitAmbiguous));
      case C::ErrorClassPathNotFound:
        return cb(self->operationFailed(Retyped(ErrAtrEntryNotFound, c), true, true, false,
                                        R::ReasonCommitAmbiguous));
      default:
        return cb(self->operationFailed(c, true, true, false, R::ReasonCommitAmbiguous));
    }
  };
  checkExpiredAtomic("atrCommitAmbiguityResolution", "", false, [=](const classifiedError* exp) {
    if (exp) return decide(exp->Source);
    self->cfg_.hooks->BeforeATRCommitAmbiguityResolution([=](const base::Error& hook_err) {
      if (hook_err) return decide(hook_err);
      LookupInOptions o;
      o.Key = memd::Bytes(self->atrKey_);
      o.ScopeName = self->atrScopeName_;
      o.CollectionName = self->atrCollectionName_;
      o.User = self->atrOboUser_;
      o.Deadline = self->kvDeadline();
      SubDocOp get;
      get.Op = memd::CmdSubDocGet;
      get.Flags = kX;
      get.Path = self->atrEntryPath("st");
      o.Ops = {get};
      auto op =
          self->atrAgent_->LookupIn(o, [=](const LookupInResult* res, const base::Error& err) {
            if (err) return decide(err);
            self->ReportResourceUnits(res->Internal.ResourceUnits);
            if (res->Ops.empty()) return decide(base::New("no result for the entry's state"));
            if (res->Ops[0].Err) return decide(res->Ops[0].Err);
            auto state = decodeJSONString(res->Ops[0].Value.view());
            if (!state.ok()) return decide(state.error());
            cb(*state);
          });
      if (!op.ok()) decide(op.error());
    });
  });
}

void transactionAttempt::resolveATRCommitConflictLocked(const std::string& state,
                                                        ErrorCallback cb) {
  if (state == "COMMITTED") return cb(base::Error());
  if (state == "ABORTED") {
    return cb(operationFailed(Wrapped(ErrIllegalState, "transaction already aborted during commit"),
                              false, false, false, R::ReasonFailed));
  }
  std::string message;
  if (state == "PENDING") {
    message = "transaction still pending even with p set during commit";
  } else if (state == "COMPLETED") {
    message = "transaction already completed during commit";
  } else if (state == "ROLLED_BACK") {
    message = "transaction already rolled back during commit";
  } else {
    message = fmt::format("illegal transaction state during commit: {}", state);
  }
  cb(operationFailed(classifyError(base::New(message)), true, true, false, R::ReasonFailed));
}

void transactionAttempt::setATRCompletedLocked(ErrorCallback cb) {
  auto self = shared_from_this();
  auto build = [self]() -> base::Result<std::vector<SubDocOp>> {
    return std::vector<SubDocOp>{
        makeSubDocOp(memd::CmdSubDocDelete, kX, self->atrEntryPath(""), "")};
  };
  atrTransition("atrComplete", true, &TransactionHooks::BeforeATRComplete,
                &TransactionHooks::AfterATRComplete, "setATRCompletedLocked", build,
                [self, cb](const base::Error& err) {
                  if (!err) return cb(base::Error());
                  self->ReportResourceUnitsError(err);
                  auto c = classifyError(err);
                  if (self->HasExpired()) {
                    c = Wrapped(ErrAttemptExpired, "completed atr removal failed during overtime");
                  } else if (c.Class == C::ErrorClassExpiry) {
                    c = Wrapped(ErrAttemptExpired, "completed atr removal operation expired");
                  }
                  cb(self->operationFailed(c, true, true, false, R::ReasonFailedPostCommit));
                });
}

void transactionAttempt::setATRAbortedLocked(ErrorCallback cb) {
  auto self = shared_from_this();
  // The lists are built before the frame starts: an unknown staged kind
  // fails the write once instead of retrying it for ever.
  auto lists = EncodedLists([self](auto t) { return self->atrMutationList(t); });
  if (!lists.ok()) {
    return cb(operationFailed(classifyError(lists.error()), true, true, false, R::ReasonNone));
  }
  auto build = [self, lists = *lists]() -> base::Result<std::vector<SubDocOp>> {
    return std::vector<SubDocOp>{
        makeSubDocOp(memd::CmdSubDocDictSet, kX, self->atrEntryPath("st"), "\"ABORTED\""),
        makeSubDocOp(memd::CmdSubDocDictSet, kXM, self->atrEntryPath("tsrs"),
                     "\"${Mutation.CAS}\""),
        makeSubDocOp(memd::CmdSubDocDictSet, kX, self->atrEntryPath("ins"), lists[0]),
        makeSubDocOp(memd::CmdSubDocDictSet, kX, self->atrEntryPath("rep"), lists[1]),
        makeSubDocOp(memd::CmdSubDocDictSet, kX, self->atrEntryPath("rem"), lists[2]),
    };
  };
  atrTransition(
      "atrAbort", true, &TransactionHooks::BeforeATRAborted, &TransactionHooks::AfterATRAborted,
      "setatraborted", build, [self, cb](const base::Error& err) {
        if (!err) return cb(base::Error());
        self->ReportResourceUnitsError(err);
        auto c = classifyError(err);
        auto fail = [&](const classifiedError& e) {
          cb(self->operationFailed(e, true, true, false, R::ReasonNone));
        };
        if (self->HasExpired()) {
          return fail(Wrapped(ErrAttemptExpired, "atr abort failed during overtime"));
        }
        switch (c.Class) {
          case C::ErrorClassDocNotFound:
            return fail(Retyped(ErrAtrNotFound, c));
          case C::ErrorClassPathNotFound:
            return fail(Retyped(ErrAtrEntryNotFound, c));
          case C::ErrorClassHard:
            return fail(c);
          case C::ErrorClassExpiry:
            self->setExpiryOvertimeAtomic();
            return self->after(kRetryDelay, [self, cb] { self->setATRAbortedLocked(cb); });
          case C::ErrorClassValueTooLarge:
            return fail(Retyped(ErrAtrFull, c));
          default:
            return self->after(kRetryDelay, [self, cb] { self->setATRAbortedLocked(cb); });
        }
      });
}

void transactionAttempt::setATRRolledBackLocked(ErrorCallback cb) {
  auto self = shared_from_this();
  auto build = [self]() -> base::Result<std::vector<SubDocOp>> {
    return std::vector<SubDocOp>{
        makeSubDocOp(memd::CmdSubDocDelete, kX, self->atrEntryPath(""), "")};
  };
  atrTransition(
      "atrRollbackComplete", true, &TransactionHooks::BeforeATRRolledBack,
      &TransactionHooks::AfterATRRolledBack, "setatrrollback", build,
      [self, cb](const base::Error& err) {
        if (!err) return cb(base::Error());
        self->ReportResourceUnitsError(err);
        auto c = classifyError(err);
        auto fail = [&](const classifiedError& e) {
          cb(self->operationFailed(e, true, true, false, R::ReasonNone));
        };
        if (self->HasExpired()) {
          return fail(Wrapped(ErrAttemptExpired, "rolled back atr removal failed during overtime"));
        }
        switch (c.Class) {
          case C::ErrorClassDocNotFound:
          case C::ErrorClassPathNotFound:
            return cb(base::Error());
          case C::ErrorClassHard:
            return fail(c);
          case C::ErrorClassExpiry:
            return fail(Wrapped(ErrAttemptExpired, "rolled back atr removal operation expired"));
          default:
            return self->after(kRetryDelay, [self, cb] { self->setATRRolledBackLocked(cb); });
        }
      });
}

}  // namespace hdcore
