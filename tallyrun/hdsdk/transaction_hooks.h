#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/result.h"
#include "hdcore/transaction_hooks.h"

// Test hooks of the SDK's transactions: plain blocking calls, adapted to the
// core's asynchronous hooks. Each hook runs on a thread of its own, so it may
// block; the core step goes on, on that thread, with the hook's answer.
namespace hdsdk {

class TransactionAttemptContext;

// The core's steps that name no document, then those that name one, then
// the cleanup's and the client record's.
// clang-format off
#define HD_TXN_HOOKS_NO_KEY(X) \
  X(AfterATRAborted) \
  X(AfterATRCommit) \
  X(AfterATRComplete) \
  X(AfterATRPending) \
  X(AfterATRRolledBack) \
  X(AfterDocsCommitted) \
  X(AfterDocsRemoved) \
  X(BeforeATRAborted) \
  X(BeforeATRCommit) \
  X(BeforeATRCommitAmbiguityResolution) \
  X(BeforeATRComplete) \
  X(BeforeATRPending) \
  X(BeforeATRRolledBack)
#define HD_TXN_HOOKS_KEY(X) \
  X(AfterDocCommitted) \
  X(AfterDocCommittedBeforeSavingCAS) \
  X(AfterDocRemovedPostRetry) \
  X(AfterDocRemovedPreRetry) \
  X(AfterGetComplete) \
  X(AfterRemoveStagedInsert) \
  X(AfterRollbackDeleteInserted) \
  X(AfterRollbackReplaceOrRemove) \
  X(AfterStagedInsertComplete) \
  X(AfterStagedRemoveComplete) \
  X(AfterStagedReplaceComplete) \
  X(BeforeCheckATREntryForBlockingDoc) \
  X(BeforeDocCommitted) \
  X(BeforeDocGet) \
  X(BeforeDocRemoved) \
  X(BeforeDocRolledBack) \
  X(BeforeGetDocInExistsDuringStagedInsert) \
  X(BeforeRemoveStagedInsert) \
  X(BeforeRemovingDocDuringStagedInsert) \
  X(BeforeRollbackDeleteInserted) \
  X(BeforeStagedInsert) \
  X(BeforeStagedRemove) \
  X(BeforeStagedReplace)
#define HD_TXN_CLEANUP_HOOKS(X) \
  X(BeforeATRGet) \
  X(BeforeATRRemove) \
  X(BeforeCommitDoc) \
  X(BeforeDocGet) \
  X(BeforeRemoveDoc) \
  X(BeforeRemoveDocStagedForRemoval) \
  X(BeforeRemoveLinks)
#define HD_TXN_CLIENT_RECORD_HOOKS(X) \
  X(BeforeCreateRecord) \
  X(BeforeGetRecord) \
  X(BeforeRemoveClient) \
  X(BeforeUpdateCAS) \
  X(BeforeUpdateRecord)
// clang-format on

// Steps of an attempt; each gets a copy of the attempt's context. An error
// fails the step as the core decides. The defaults do nothing.
class TransactionHooks {
 public:
  virtual ~TransactionHooks() = default;
#define HD_HOOK(name) \
  virtual base::Error name(const TransactionAttemptContext&) { return base::Error(); }
  HD_TXN_HOOKS_NO_KEY(HD_HOOK)
#undef HD_HOOK
#define HD_HOOK(name)                                                              \
  virtual base::Error name(const TransactionAttemptContext&, const std::string&) { \
    return base::Error();                                                          \
  }
  HD_TXN_HOOKS_KEY(HD_HOOK)
#undef HD_HOOK
  virtual base::Result<bool> HasExpiredClientSideHook(const TransactionAttemptContext&,
                                                      const std::string& /*stage*/,
                                                      const std::string& /*key*/) {
    return false;
  }
  // Empty: the core's own choice.
  virtual base::Result<std::string> RandomATRIDForVbucket(const TransactionAttemptContext&) {
    return std::string();
  }
  // Around each SQL++ statement of the attempt, on the calling thread.
  virtual base::Error BeforeQuery(const TransactionAttemptContext&, const std::string&) {
    return base::Error();
  }
  virtual base::Error AfterQuery(const TransactionAttemptContext&, const std::string&) {
    return base::Error();
  }
};

// The SDK's do-nothing set.
class transactionsDefaultHooks final : public TransactionHooks {};

class TransactionCleanupHooks {
 public:
  virtual ~TransactionCleanupHooks() = default;
#define HD_HOOK(name) \
  virtual base::Error name(const std::string&) { return base::Error(); }
  HD_TXN_CLEANUP_HOOKS(HD_HOOK)
#undef HD_HOOK
};

class TransactionClientRecordHooks {
 public:
  virtual ~TransactionClientRecordHooks() = default;
#define HD_HOOK(name) \
  virtual base::Error name() { return base::Error(); }
  HD_TXN_CLIENT_RECORD_HOOKS(HD_HOOK)
#undef HD_HOOK
};

// The core hooks of one transaction (or of the configuration): the user's
// hooks, or the core's no-ops. Thread-safe.
class transactionHooksWrapper : public hdcore::TransactionHooks {
 public:
  // What a new attempt context carries.
  virtual std::shared_ptr<hdsdk::TransactionHooks> Hooks() const = 0;
  // The context that later hook calls receive.
  virtual void SetAttemptContext(const TransactionAttemptContext& ctx) = 0;
};

// REQUIRES: `hooks` not null.
std::shared_ptr<transactionHooksWrapper> NewCoreTxnsHooksWrapper(
    std::shared_ptr<hdsdk::TransactionHooks> hooks);
std::shared_ptr<transactionHooksWrapper> NewNoopHooksWrapper();
// `cleanup` may be null (the core's no-ops); REQUIRES: `hooks` not null.
std::shared_ptr<hdcore::TransactionCleanUpHooks> NewCoreTxnsCleanupHooksWrapper(
    std::shared_ptr<TransactionCleanupHooks> hooks);
std::shared_ptr<hdcore::TransactionClientRecordHooks> NewCoreTxnsClientRecordHooksWrapper(
    std::shared_ptr<TransactionClientRecordHooks> hooks,
    std::shared_ptr<TransactionCleanupHooks> cleanup);

}  // namespace hdsdk
