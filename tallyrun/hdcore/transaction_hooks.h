#pragma once

#include <functional>
#include <string>

#include "base/error.h"

// Test hooks: every step of a transaction that reads or writes the cluster
// passes through one just before or after its request. Each operation must
// call its callback exactly once, at once or later, on any task; an error
// fails the calling step as that step decides. The Default sets go on at
// once.
namespace hdcore {

using HookCallback = std::function<void(const base::Error& err)>;
using HasExpiredHookCallback = std::function<void(bool expired, const base::Error& err)>;
using ATRIDHookCallback = std::function<void(const std::string& atr_id, const base::Error& err)>;

// Steps of an attempt. Keys are document keys, except the ATR key of
// BeforeCheckATREntryForBlockingDoc and the stage name of
// HasExpiredClientSideHook. AfterDocsCommitted and AfterDocsRemoved are never
// called.
class TransactionHooks {
 public:
  virtual ~TransactionHooks() = default;
  virtual void AfterATRAborted(HookCallback cb) = 0;
  virtual void AfterATRCommit(HookCallback cb) = 0;
  virtual void AfterATRComplete(HookCallback cb) = 0;
  virtual void AfterATRPending(HookCallback cb) = 0;
  virtual void AfterATRRolledBack(HookCallback cb) = 0;
  virtual void AfterDocCommitted(const std::string& key, HookCallback cb) = 0;
  virtual void AfterDocCommittedBeforeSavingCAS(const std::string& key, HookCallback cb) = 0;
  virtual void AfterDocRemovedPostRetry(const std::string& key, HookCallback cb) = 0;
  virtual void AfterDocRemovedPreRetry(const std::string& key, HookCallback cb) = 0;
  virtual void AfterDocsCommitted(HookCallback cb) = 0;
  virtual void AfterDocsRemoved(HookCallback cb) = 0;
  virtual void AfterGetComplete(const std::string& key, HookCallback cb) = 0;
  virtual void AfterRemoveStagedInsert(const std::string& key, HookCallback cb) = 0;
  virtual void AfterRollbackDeleteInserted(const std::string& key, HookCallback cb) = 0;
  virtual void AfterRollbackReplaceOrRemove(const std::string& key, HookCallback cb) = 0;
  virtual void AfterStagedInsertComplete(const std::string& key, HookCallback cb) = 0;
  virtual void AfterStagedRemoveComplete(const std::string& key, HookCallback cb) = 0;
  virtual void AfterStagedReplaceComplete(const std::string& key, HookCallback cb) = 0;
  virtual void BeforeATRAborted(HookCallback cb) = 0;
  virtual void BeforeATRCommit(HookCallback cb) = 0;
  virtual void BeforeATRCommitAmbiguityResolution(HookCallback cb) = 0;
  virtual void BeforeATRComplete(HookCallback cb) = 0;
  virtual void BeforeATRPending(HookCallback cb) = 0;
  virtual void BeforeATRRolledBack(HookCallback cb) = 0;
  virtual void BeforeCheckATREntryForBlockingDoc(const std::string& key, HookCallback cb) = 0;
  virtual void BeforeDocCommitted(const std::string& key, HookCallback cb) = 0;
  virtual void BeforeDocGet(const std::string& key, HookCallback cb) = 0;
  virtual void BeforeDocRemoved(const std::string& key, HookCallback cb) = 0;
  virtual void BeforeDocRolledBack(const std::string& key, HookCallback cb) = 0;
  virtual void BeforeGetDocInExistsDuringStagedInsert(const std::string& key, HookCallback cb) = 0;
  virtual void BeforeRemoveStagedInsert(const std::string& key, HookCallback cb) = 0;
  virtual void BeforeRemovingDocDuringStagedInsert(const std::string& key, HookCallback cb) = 0;
  virtual void BeforeRollbackDeleteInserted(const std::string& key, HookCallback cb) = 0;
  virtual void BeforeStagedInsert(const std::string& key, HookCallback cb) = 0;
  virtual void BeforeStagedRemove(const std::string& key, HookCallback cb) = 0;
  virtual void BeforeStagedReplace(const std::string& key, HookCallback cb) = 0;
  virtual void HasExpiredClientSideHook(const std::string& stage, const std::string& key,
                                        HasExpiredHookCallback cb) = 0;
  virtual void RandomATRIDForVbucket(ATRIDHookCallback cb) = 0;
};

class TransactionDefaultHooks : public TransactionHooks {
 public:
  void AfterATRAborted(HookCallback cb) override { cb(base::Error()); }
  void AfterATRCommit(HookCallback cb) override { cb(base::Error()); }
  void AfterATRComplete(HookCallback cb) override { cb(base::Error()); }
  void AfterATRPending(HookCallback cb) override { cb(base::Error()); }
  void AfterATRRolledBack(HookCallback cb) override { cb(base::Error()); }
  void AfterDocCommitted(const std::string&, HookCallback cb) override { cb(base::Error()); }
  void AfterDocCommittedBeforeSavingCAS(const std::string&, HookCallback cb) override {
    cb(base::Error());
  }
  void AfterDocRemovedPostRetry(const std::string&, HookCallback cb) override { cb(base::Error()); }
  void AfterDocRemovedPreRetry(const std::string&, HookCallback cb) override { cb(base::Error()); }
  void AfterDocsCommitted(HookCallback cb) override { cb(base::Error()); }
  void AfterDocsRemoved(HookCallback cb) override { cb(base::Error()); }
  void AfterGetComplete(const std::string&, HookCallback cb) override { cb(base::Error()); }
  void AfterRemoveStagedInsert(const std::string&, HookCallback cb) override { cb(base::Error()); }
  void AfterRollbackDeleteInserted(const std::string&, HookCallback cb) override {
    cb(base::Error());
  }
  void AfterRollbackReplaceOrRemove(const std::string&, HookCallback cb) override {
    cb(base::Error());
  }
  void AfterStagedInsertComplete(const std::string&, HookCallback cb) override {
    cb(base::Error());
  }
  void AfterStagedRemoveComplete(const std::string&, HookCallback cb) override {
    cb(base::Error());
  }
  void AfterStagedReplaceComplete(const std::string&, HookCallback cb) override {
    cb(base::Error());
  }
  void BeforeATRAborted(HookCallback cb) override { cb(base::Error()); }
  void BeforeATRCommit(HookCallback cb) override { cb(base::Error()); }
  void BeforeATRCommitAmbiguityResolution(HookCallback cb) override { cb(base::Error()); }
  void BeforeATRComplete(HookCallback cb) override { cb(base::Error()); }
  void BeforeATRPending(HookCallback cb) override { cb(base::Error()); }
  void BeforeATRRolledBack(HookCallback cb) override { cb(base::Error()); }
  void BeforeCheckATREntryForBlockingDoc(const std::string&, HookCallback cb) override {
    cb(base::Error());
  }
  void BeforeDocCommitted(const std::string&, HookCallback cb) override { cb(base::Error()); }
  void BeforeDocGet(const std::string&, HookCallback cb) override { cb(base::Error()); }
  void BeforeDocRemoved(const std::string&, HookCallback cb) override { cb(base::Error()); }
  void BeforeDocRolledBack(const std::string&, HookCallback cb) override { cb(base::Error()); }
  void BeforeGetDocInExistsDuringStagedInsert(const std::string&, HookCallback cb) override {
    cb(base::Error());
  }
  void BeforeRemoveStagedInsert(const std::string&, HookCallback cb) override { cb(base::Error()); }
  void BeforeRemovingDocDuringStagedInsert(const std::string&, HookCallback cb) override {
    cb(base::Error());
  }
  void BeforeRollbackDeleteInserted(const std::string&, HookCallback cb) override {
    cb(base::Error());
  }
  void BeforeStagedInsert(const std::string&, HookCallback cb) override { cb(base::Error()); }
  void BeforeStagedRemove(const std::string&, HookCallback cb) override { cb(base::Error()); }
  void BeforeStagedReplace(const std::string&, HookCallback cb) override { cb(base::Error()); }
  void HasExpiredClientSideHook(const std::string&, const std::string&,
                                HasExpiredHookCallback cb) override {
    cb(false, base::Error());
  }
  void RandomATRIDForVbucket(ATRIDHookCallback cb) override { cb("", base::Error()); }
};

// Steps of cleanup; keys are ATR or document keys.
class TransactionCleanUpHooks {
 public:
  virtual ~TransactionCleanUpHooks() = default;
  virtual void BeforeATRGet(const std::string& key, HookCallback cb) = 0;
  virtual void BeforeATRRemove(const std::string& key, HookCallback cb) = 0;
  virtual void BeforeCommitDoc(const std::string& key, HookCallback cb) = 0;
  virtual void BeforeDocGet(const std::string& key, HookCallback cb) = 0;
  virtual void BeforeRemoveDoc(const std::string& key, HookCallback cb) = 0;
  virtual void BeforeRemoveDocStagedForRemoval(const std::string& key, HookCallback cb) = 0;
  virtual void BeforeRemoveLinks(const std::string& key, HookCallback cb) = 0;
};

class TransactionDefaultCleanupHooks : public TransactionCleanUpHooks {
 public:
  void BeforeATRGet(const std::string&, HookCallback cb) override { cb(base::Error()); }
  void BeforeATRRemove(const std::string&, HookCallback cb) override { cb(base::Error()); }
  void BeforeCommitDoc(const std::string&, HookCallback cb) override { cb(base::Error()); }
  void BeforeDocGet(const std::string&, HookCallback cb) override { cb(base::Error()); }
  void BeforeRemoveDoc(const std::string&, HookCallback cb) override { cb(base::Error()); }
  void BeforeRemoveDocStagedForRemoval(const std::string&, HookCallback cb) override {
    cb(base::Error());
  }
  void BeforeRemoveLinks(const std::string&, HookCallback cb) override { cb(base::Error()); }
};

// Steps on the lost-transaction cleaner's client record. BeforeUpdateCAS is
// never called.
class TransactionClientRecordHooks {
 public:
  virtual ~TransactionClientRecordHooks() = default;
  virtual void BeforeCreateRecord(HookCallback cb) = 0;
  virtual void BeforeGetRecord(HookCallback cb) = 0;
  virtual void BeforeRemoveClient(HookCallback cb) = 0;
  virtual void BeforeUpdateCAS(HookCallback cb) = 0;
  virtual void BeforeUpdateRecord(HookCallback cb) = 0;
};

class TransactionDefaultClientRecordHooks : public TransactionClientRecordHooks {
 public:
  void BeforeCreateRecord(HookCallback cb) override { cb(base::Error()); }
  void BeforeGetRecord(HookCallback cb) override { cb(base::Error()); }
  void BeforeRemoveClient(HookCallback cb) override { cb(base::Error()); }
  void BeforeUpdateCAS(HookCallback cb) override { cb(base::Error()); }
  void BeforeUpdateRecord(HookCallback cb) override { cb(base::Error()); }
};

}  // namespace hdcore
