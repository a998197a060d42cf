#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hdcore/async_mutex.h"
#include "hdcore/async_wait_group.h"
#include "hdcore/kv_mux_state.h"
#include "hdcore/transaction_atr.h"
#include "hdcore/transaction_records.h"
#include "hdcore/transaction_txn_xattr.h"
#include "hdcore/transactions_cleaner.h"

// One attempt of a transaction: its state and decision bits, the gating of
// its operations, its ATR entry, and its reads and staged writes. Every
// asynchronous operation calls back exactly once, on whatever task
// completes its I/O or timer. Fields marked "lock" are guarded by `lock`
// (an asynchronous mutex: its holder may wait on I/O); the state bits change
// only by compare-and-swap.
namespace hdcore {

struct transactionStagedMutation {
  TransactionStagedMutationType OpType = TransactionStagedMutationType::Insert;
  std::shared_ptr<::hdcore::Agent> Agent;
  std::string OboUser;
  std::string ScopeName;
  std::string CollectionName;
  std::string Key;
  uint64_t Cas = 0;
  std::string Staged;
  std::string OperationID;
  uint32_t StagedUserFlags = 0;
};

// What an attempt copies from its transaction.
struct transactionAttemptConfig {
  std::chrono::steady_clock::time_point expiryTime;
  std::chrono::steady_clock::time_point txnStartTime;
  std::chrono::nanoseconds keyValueTimeout{0};
  TransactionDurabilityLevel durabilityLevel = TransactionDurabilityLevel::Unset;
  std::string transactionID;
  std::shared_ptr<TransactionHooks> hooks;
  bool enableNonFatalGets = false;
  bool enableParallelUnstaging = false;
  bool enableExplicitATRs = false;
  int unstagingParallelismLimit = 0;
  TransactionATRLocation atrLocation;
  TransactionsBucketAgentProviderFn bucketAgentProvider;
  std::function<bool(TransactionsCleanupRequest)> addCleanupRequest;
  std::function<void(const std::string&, const std::string&, const std::string&)>
      addLostCleanupLocation;
  internalTransactionLogWrapper logger;
  TransactionResourceUnitCallback recordResourceUnit;
};

// The state-word flags; the reason sits in bits 4..6.
inline constexpr uint32_t kStateBitShouldNotCommit = 1;
inline constexpr uint32_t kStateBitShouldNotRollback = 2;
inline constexpr uint32_t kStateBitShouldNotRetry = 4;
inline constexpr uint32_t kStateBitHasExpired = 8;
inline constexpr uint32_t kStateBitsMaskFinalError = 0x70;
inline constexpr uint32_t kStateBitsPositionFinalError = 4;
inline constexpr uint32_t kStateBitPreExpiryAutoRollback = 0x80;

class transactionAttempt : public std::enable_shared_from_this<transactionAttempt> {
 public:
  using ErrorCallback = std::function<void(const base::Error& err)>;

  transactionAttempt(transactionAttemptConfig cfg, std::string id);

  const std::string& ID() const { return id_; }

  // Blocking; never call them from the callback of an operation of this
  // attempt.
  TransactionAttempt State();
  void UpdateState(const TransactionUpdateStateOptions& opts);
  std::vector<TransactionStagedMutation> GetMutations();
  TransactionATRLocation GetATRLocation();
  base::Error SetATRLocation(const TransactionATRLocation& location);

  bool HasExpired() const { return (bits() & kStateBitHasExpired) != 0; }
  bool CanCommit() const { return (bits() & kStateBitShouldNotCommit) == 0; }
  bool ShouldRollback() const { return (bits() & kStateBitShouldNotRollback) == 0; }
  bool ShouldRetry() const {
    return (bits() & (kStateBitShouldNotRetry | kStateBitHasExpired)) == 0;
  }
  TransactionErrorReason FinalErrorToRaise() const {
    return static_cast<TransactionErrorReason>((bits() & kStateBitsMaskFinalError) >>
                                               kStateBitsPositionFinalError);
  }
  std::chrono::nanoseconds TimeRemaining() const;

  void ReportResourceUnits(const std::optional<ResourceUnitResult>& units);
  void ReportResourceUnitsError(const base::Error& err);

  // The operations; each calls back exactly once with the result or error.
  void Get(TransactionGetOptions opts, TransactionGetCallback cb);
  void Insert(TransactionInsertOptions opts, TransactionStoreCallback cb);
  void Replace(TransactionReplaceOptions opts, TransactionStoreCallback cb);
  void Remove(TransactionRemoveOptions opts, TransactionStoreCallback cb);
  void GetMulti(TransactionGetMultiOptions opts, TransactionGetMultiCallback cb);
  // Wait for the operations in flight, then run under the lock.
  void Commit(ErrorCallback cb);
  void Rollback(ErrorCallback cb);
  void Serialize(std::function<void(base::Result<std::string>)> cb);
  // Makes a fresh attempt, before anyone else sees it, the continuation of
  // a serialized one: pending on that ATR (when it has one) with those
  // staged mutations.
  void restore(TransactionBucketAgent atr, std::string atr_scope, std::string atr_collection,
               std::string atr_key, std::vector<transactionStagedMutation> staged);

  // ATR transitions beyond PENDING, for commit and rollback. REQUIRES: the
  // caller holds the attempt's lock.
  void setATRCommittedLocked(bool ambiguity_resolution, ErrorCallback cb);
  void fetchATRCommitConflictLocked(std::function<void(base::Result<std::string>)> cb);
  void setATRCompletedLocked(ErrorCallback cb);
  void setATRAbortedLocked(ErrorCallback cb);
  void setATRRolledBackLocked(ErrorCallback cb);

  // Records the decision in the state bits and returns it as an error.
  base::Error operationFailed(const classifiedError& err, bool should_not_retry,
                              bool should_not_rollback, bool can_still_commit,
                              TransactionErrorReason reason);
  void applyStateBits(uint32_t bits, uint32_t reason);
  // Hands one cleanup request over (at most once per attempt), then `then`.
  void ensureCleanUpRequest(std::function<void()> then);

 private:
  friend class transactionAttemptTestPeer;
  using Unlock = AsyncMutex::Unlock;
  using HookErrorFn = std::function<void(const base::Error&)>;

  uint32_t bits() const { return stateBits_.load(std::memory_order_acquire); }

  // Operation framing.
  void beginOpAndLock(std::function<void(Unlock unlock, std::function<void()> end_op)> then);
  void waitForOpsAndLock(std::function<void(Unlock unlock)> then);
  base::Error checkCanPerformOpLocked();
  base::Error checkCanCommitLocked();
  base::Error checkCanRollbackLocked();
  base::Error checkCanCommitRollbackLocked();
  base::Error gateFailure(const char* message, const base::Error& inner, bool no_rollback);
  void setExpiryOvertimeAtomic();
  void checkExpiredAtomic(const std::string& stage, const std::string& key, bool allow_overtime,
                          std::function<void(const classifiedError*)> then);
  int getStagedMutationLocked(const std::string& bucket, const std::string& scope,
                              const std::string& collection, const std::string& key) const;
  void recordStagedMutation(transactionStagedMutation mutation, std::function<void()> then);
  void removeStagedMutation(const std::string& bucket, const std::string& scope,
                            const std::string& collection, const std::string& key,
                            std::function<void()> then);
  // Waits for the agent's first configuration (until the attempt's
  // expiry), then answers whether the bucket supports `cap`.
  base::Error supportsBucketCap(const std::shared_ptr<Agent>& agent, BucketCapability cap,
                                const std::string& op_name,
                                std::function<void(bool, const base::Error&)> then);
  std::chrono::steady_clock::time_point kvDeadline() const;
  void after(std::chrono::nanoseconds d, std::function<void()> fn);
  loggableDocKey docKey(const std::shared_ptr<Agent>& agent, const std::string& scope,
                        const std::string& collection, const std::string& key) const;

  // ATR.
  void selectAtrLocked(const std::shared_ptr<Agent>& agent, const std::string& obo_user,
                       const std::string& key, ErrorCallback cb);
  void setATRPendingLocked(ErrorCallback cb);
  void confirmATRPending(const std::shared_ptr<Agent>& agent, const std::string& obo_user,
                         const std::string& key, ErrorCallback cb);
  void atrMutateInWrapper(const std::string& op_name, std::vector<SubDocOp> ops, uint8_t doc_flags,
                          std::function<void(base::Result<MutateInResult>)> cb);
  void atrTransition(const std::string& stage, bool allow_overtime,
                     void (TransactionHooks::*before)(HookCallback),
                     void (TransactionHooks::*after)(HookCallback), const std::string& op_name,
                     std::function<base::Result<std::vector<SubDocOp>>()> build,
                     std::function<void(const base::Error&)> done);
  base::Result<std::vector<jsonAtrMutation>> atrMutationList(TransactionStagedMutationType type);
  void resolveATRCommitConflictLocked(const std::string& state, ErrorCallback cb);
  std::string atrEntryPath(const std::string& key) const;

  // Conflicts and forward compatibility.
  void getTxnState(const std::string& atr_bucket, const std::string& atr_scope,
                   const std::string& atr_collection, const std::string& atr_id,
                   const std::string& attempt_id,
                   std::function<void(std::optional<jsonAtrAttempt>,
                                      std::optional<std::chrono::steady_clock::time_point>,
                                      const classifiedError*)>
                       then);
  void writeWriteConflictPoll(const std::string& stage, const std::shared_ptr<Agent>& agent,
                              const std::string& scope, uint64_t cas, const std::string& collection,
                              const std::string& key,
                              std::shared_ptr<const TransactionMutableItemMeta> meta,
                              std::optional<transactionStagedMutation> staged, ErrorCallback cb);
  struct wwPoll {
    std::string stage;
    std::shared_ptr<Agent> agent;
    std::string scope, collection, key;
    std::shared_ptr<const TransactionMutableItemMeta> meta;
    std::chrono::steady_clock::time_point deadline;
    ErrorCallback cb;
  };
  void writeWriteConflictRound(std::shared_ptr<const wwPoll> poll);
  void checkForwardCompatability(const std::string& key, const std::string& bucket,
                                 const std::string& scope,
                                 const TransactionForwardCompatibilityMap* fc,
                                 const std::string& collection, const std::string& stage,
                                 bool can_still_commit, ErrorCallback cb);

  // Reads.
  struct transactionGetDoc {
    std::string Body;
    std::shared_ptr<jsonTxnXattr> TxnMeta;
    std::shared_ptr<transactionDocMeta> DocMeta;
    uint64_t Cas = 0;
    bool Deleted = false;
    uint32_t Flags = 0;
  };
  using GetDocCallback = std::function<void(base::Result<transactionGetDoc>)>;
  struct mavReadArgs {
    std::shared_ptr<Agent> agent;
    std::string oboUser, scope, collection;
    bool noRYOW = false;
    std::string key, resolvingID;
    bool canStillCommit = false;
    std::string serverGroup;
  };
  // The staged content of a document's "txn" record, as a read shows it
  // (binary content with its own flags); no record kept.
  static transactionGetDoc stagedContent(const transactionGetDoc& d);
  struct getMultiSpecResult;
  class getMultiManager;
  void mavRead(mavReadArgs args, GetDocCallback cb);
  void performMavLogic(mavReadArgs args, transactionGetDoc doc, GetDocCallback cb);
  void fetchDocWithMeta(const mavReadArgs& args, bool fallback,
                        std::chrono::steady_clock::time_point deadline, GetDocCallback cb);
  base::Error fetchFailure(const base::Error& err, bool can_still_commit);

  // Writes.
  void insert(TransactionInsertOptions opts, TransactionStoreCallback cb);
  void stageInsert(const std::shared_ptr<Agent>& agent, const std::string& obo_user,
                   const std::string& scope, const std::string& collection, uint64_t cas,
                   const std::string& key, const std::string& value, const std::string& op_id,
                   uint32_t flags, TransactionStoreCallback cb);
  void resolveConflictedInsert(const std::shared_ptr<Agent>& agent, const std::string& obo_user,
                               const std::string& scope, const std::string& collection,
                               uint32_t flags, const std::string& key, const std::string& value,
                               const std::string& op_id, TransactionStoreCallback cb);
  void replace(TransactionReplaceOptions opts, TransactionStoreCallback cb);
  void remove(TransactionRemoveOptions opts, TransactionStoreCallback cb);
  void stageReplace(const std::shared_ptr<Agent>& agent, const std::string& obo_user,
                    const std::string& scope, const std::string& collection, uint64_t cas,
                    const std::string& key, const std::string& value, const std::string& op_id,
                    uint32_t new_flags, uint32_t doc_flags, TransactionStoreCallback cb);
  // The staging of new content, shared by inserts and replaces: `m` holds
  // the content and the requested flags; `doc_flags` are the document's
  // present flags (kept by a binary replace). Failures go to `fail`.
  void stageContent(transactionStagedMutation m, uint32_t doc_flags,
                    std::function<void(const base::Error&)> fail, TransactionStoreCallback cb);
  void stageRemove(const std::shared_ptr<Agent>& agent, const std::string& obo_user,
                   const std::string& scope, const std::string& collection, uint64_t cas,
                   const std::string& key, const std::string& op_id, TransactionStoreCallback cb);
  void stageRemoveOfInsert(const std::shared_ptr<Agent>& agent, const std::string& obo_user,
                           const std::string& scope, const std::string& collection, uint64_t cas,
                           const std::string& key, TransactionStoreCallback cb);
  void beginDocWrite(
      const TransactionGetResult& doc, const std::string& stage, TransactionStoreCallback cb,
      std::function<void(std::optional<transactionStagedMutation>, TransactionStoreCallback)> then);
  // A replace's or remove's write-conflict poll on `doc`, then the ATR's
  // pending check, then `then`; a failure of either goes to `finish`.
  void pollAndConfirmThen(const std::string& stage, const TransactionGetResult& doc,
                          std::optional<transactionStagedMutation> staged,
                          TransactionStoreCallback finish, std::function<void()> then);
  // The decision table of a staged replace or remove.
  std::function<void(const base::Error&)> stagingOutcome(TransactionStoreCallback cb);
  // Sends one staging mutation under m.Cas; on success records `m` with
  // the new CAS and answers its result, else calls `fail`.
  void sendStaging(transactionStagedMutation m, std::vector<SubDocOp> ops, uint8_t doc_flags,
                   uint32_t user_flags,
                   void (TransactionHooks::*after)(const std::string&, HookCallback),
                   std::function<void(const base::Error&)> fail, TransactionStoreCallback cb);
  // The "txn" record's identities and ATR for a staging of `type`.
  jsonTxnXattr stagingRecord(const std::string& type, const std::string& op_id) const;
  // Commit, rollback and their document loops.
  using DocStep = std::function<void(transactionStagedMutation, ErrorCallback)>;
  // Runs `step` over `docs` on a thread of its own: all at once (at most
  // the unstaging limit in flight) in parallel mode, else one at a time
  // up to the first failure; `done` gets the failures in arrival order.
  void runDocLoop(std::vector<transactionStagedMutation> docs, DocStep step,
                  std::function<void(std::vector<base::Error>)> done);
  void commitOutcome(const base::Error& err, ErrorCallback cb);
  base::Error postCommitFailure(const classifiedError& c);
  // In expiry overtime, the post-commit failure `message`, else none.
  base::Error overtimeFailure(const char* message);
  void unstageDoc(transactionStagedMutation m, ErrorCallback cb);
  void fetchBeforeUnstage(transactionStagedMutation m,
                          std::function<void(base::Result<transactionStagedMutation>)> cb);
  // One unstaging write of `m` (its CAS the one to send); `done` gets the
  // new CAS or the failure.
  using UnstageSend = std::function<void(const transactionStagedMutation& m,
                                         std::function<void(base::Result<uint64_t>)> done)>;
  // The frame of one unstaging: expiry, hooks around `write`, then `cb`
  // on success or `decide` with the failure. Past the attempt's expiry the
  // document is re-read first (recheckStaging), since the lost-attempt
  // cleaner may have finished it.
  void unstageWrite(transactionStagedMutation m, bool remove, UnstageSend write,
                    std::function<void(const base::Error&)> decide, ErrorCallback cb);
  // Re-reads `m`'s document. When it no longer carries this attempt's
  // staging, someone else finished it: the step ends with `cb` and no
  // error, and the document stays as it is; else `then` gets `m` with the
  // CAS just read. A failed read ends the step as a post-commit failure.
  void recheckStaging(transactionStagedMutation m, ErrorCallback cb,
                      std::function<void(transactionStagedMutation)> then);
  // False unless `c` is a CAS mismatch or an existing document. Then
  // rechecks the staging, and while it is still this attempt's, ends the
  // step in overtime (the failure `overtime`) or with the ambiguity flag
  // set; else, after the retry delay, `retry` gets `m` under the CAS read.
  bool retryAfterMismatch(classifiedError c, const transactionStagedMutation& m, bool ambiguity,
                          const char* overtime, ErrorCallback cb,
                          std::function<void(transactionStagedMutation)> retry);
  // A MutateIn of `ops`, or with no ops an Add of the staged body.
  void sendUnstage(const transactionStagedMutation& m, uint64_t cas, uint8_t doc_flags,
                   std::vector<SubDocOp> ops, std::function<void(base::Result<uint64_t>)> cb);
  void commitStagedInsert(bool ambiguity, bool server_side, ErrorCallback cb,
                          transactionStagedMutation m);
  void commitStagedReplace(bool ambiguity, bool server_side, ErrorCallback cb,
                           transactionStagedMutation m);
  void commitStagedRemove(bool ambiguity, ErrorCallback cb, transactionStagedMutation m);
  void rollback(ErrorCallback cb);
  void unstageRollbackDoc(transactionStagedMutation m, bool insert, ErrorCallback cb);

  // Wraps a public write's callback: a failure that forbids rollback asks
  // for cleanup first.
  TransactionStoreCallback failureCleanup(const char* log_line, TransactionStoreCallback cb);

  const transactionAttemptConfig cfg_;
  const std::string id_;

  std::atomic<uint32_t> stateBits_{0};
  // Set once a document's unstaging was found finished by someone else:
  // the commit then never reports its unstaging complete.
  std::atomic<bool> unstagedElsewhere_{false};
  AsyncMutex lock_;
  AsyncWaitGroup opsWg_;

  // lock
  TransactionAttemptState state_ = TransactionAttemptState::NothingWritten;
  std::vector<transactionStagedMutation> stagedMutations_;
  std::shared_ptr<Agent> atrAgent_;
  std::string atrOboUser_;
  std::string atrScopeName_;
  std::string atrCollectionName_;
  std::string atrKey_;
  TransactionATRLocation atrLocation_;
  bool hasCleanupRequest_ = false;
};

// The public form of a document's "txn" record.
std::shared_ptr<const TransactionMutableItemMeta> metaFromTxnXattr(const jsonTxnXattr& x);

// Content checks of staged writes: flags 0 or JSON are not binary, binary
// flags are; anything else fails with a wrapped ErrEncodingFailure.
base::Result<bool> isBinary(uint32_t flags);

// Binary content on a bucket without binary xattrs.
base::Error binaryUnsupported();

inline constexpr uint32_t kJSONCommonFlags = 0x02000000;
inline constexpr uint32_t kBinaryCommonFlags = 0x03000000;

}  // namespace hdcore
