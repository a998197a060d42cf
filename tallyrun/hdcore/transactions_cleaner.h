#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "hdcore/crud_types.h"

#include "hdcore/transaction_forward_compat.h"
#include "hdcore/transaction_types.h"

// What an ending attempt hands over for cleanup, and the cleaners that take
// it: the standard cleanup queue, whose worker finishes or undoes each
// request's documents and removes its ATR entry, and the no-op forms.
namespace hdcore {

class Agent;

struct TransactionsDocRecord {
  std::string CollectionName;
  std::string ScopeName;
  std::string BucketName;
  std::string ID;  // the document key
};

// One attempt to clean up.
struct TransactionsCleanupRequest {
  std::string AttemptID;
  std::string AtrID;
  std::string AtrCollectionName;
  std::string AtrScopeName;
  std::string AtrBucketName;
  std::vector<TransactionsDocRecord> Inserts;
  std::vector<TransactionsDocRecord> Replaces;
  std::vector<TransactionsDocRecord> Removes;
  TransactionAttemptState State = TransactionAttemptState::NothingWritten;
  TransactionForwardCompatibilityMap ForwardCompat;  // none for a client's own attempts
  TransactionDurabilityLevel DurabilityLevel = TransactionDurabilityLevel::Unset;
  std::chrono::nanoseconds Age{0};
  // "bucket: ..., collection: ..., scope: ..., atr: ..., attempt: ...,
  // state: ..., age: ..."; the location redacted when logs are.
  std::string String() const;
};

struct TransactionsCleanupAttempt {
  bool Success = false;
  bool IsReqular = false;
  std::string AttemptID;
  std::string AtrID;
  std::string AtrCollectionName;
  std::string AtrScopeName;
  std::string AtrBucketName;
  std::optional<TransactionsCleanupRequest> Request;
  std::string String() const;
};

struct TransactionResourceUnitResult {
  uint32_t NumOps = 0;
  uint32_t ReadUnits = 0;
  uint32_t WriteUnits = 0;
};

// The resource units of a cleaner's KV requests; atomic, so a reading may
// split the units of one request between two readings.
class cleanupResourceUnits {
 public:
  void Add(const std::optional<ResourceUnitResult>& units);
  // Units that a failed request's KV error carries.
  void AddError(const base::Error& err);
  // The counts since the last call; none when no request reported units.
  std::optional<TransactionResourceUnitResult> Take();

 private:
  std::atomic<uint32_t> numOps_{0};
  std::atomic<uint32_t> readUnits_{0};
  std::atomic<uint32_t> writeUnits_{0};
};

struct TransactionLostATRLocation {
  std::string BucketName;
  std::string ScopeName;
  std::string CollectionName;
};

// The cleanup queue of a manager.
class TransactionsCleaner {
 public:
  virtual ~TransactionsCleaner() = default;
  virtual bool AddRequest(TransactionsCleanupRequest req) = 0;
  virtual void CleanupAttempt(std::shared_ptr<Agent> agent, const std::string& obo_user,
                              const TransactionsCleanupRequest& req, bool regular,
                              std::function<void(TransactionsCleanupAttempt)> cb) = 0;
  virtual void Close() = 0;
  virtual void ForceCleanupQueue(
      std::function<void(std::vector<TransactionsCleanupAttempt>)> cb) = 0;
  virtual std::optional<TransactionResourceUnitResult> GetAndResetResourceUnits() = 0;
  virtual std::optional<TransactionsCleanupRequest> PopRequest() = 0;
  virtual int32_t QueueLength() = 0;
};

class noopTransactionsCleaner : public TransactionsCleaner {
 public:
  bool AddRequest(TransactionsCleanupRequest) override { return true; }
  void CleanupAttempt(std::shared_ptr<Agent>, const std::string&, const TransactionsCleanupRequest&,
                      bool, std::function<void(TransactionsCleanupAttempt)> cb) override {
    cb(TransactionsCleanupAttempt{});
  }
  void Close() override {}
  void ForceCleanupQueue(std::function<void(std::vector<TransactionsCleanupAttempt>)> cb) override {
    cb({});
  }
  std::optional<TransactionResourceUnitResult> GetAndResetResourceUnits() override {
    return std::nullopt;
  }
  std::optional<TransactionsCleanupRequest> PopRequest() override { return std::nullopt; }
  int32_t QueueLength() override { return 0; }
};

class TransactionCleanUpHooks;
struct TransactionBucketAgent;
using TransactionsBucketAgentProviderFn =
    std::function<base::Result<TransactionBucketAgent>(const std::string& bucket_name)>;

struct stdTransactionsCleanerConfig {
  std::shared_ptr<TransactionCleanUpHooks> hooks;
  uint32_t queueSize = 0;
  TransactionsBucketAgentProviderFn bucketAgentProvider;
  std::chrono::nanoseconds keyValueTimeout{0};
  TransactionDurabilityLevel durabilityLevel = TransactionDurabilityLevel::Unset;
};

// The cleanup queue: a bounded FIFO of requests, one worker thread (when
// started) that cleans them strictly one after another, and forced drains.
// Thread-safe. CleanupAttempt blocks its caller until the ATR write is
// answered: never call it from a KV callback.
class stdTransactionsCleaner : public TransactionsCleaner {
 public:
  explicit stdTransactionsCleaner(stdTransactionsCleanerConfig cfg);
  ~stdTransactionsCleaner() override;

  // Starts the worker; at most once.
  void Start();

  // False when the queue is full and the request was dropped.
  bool AddRequest(TransactionsCleanupRequest req) override;
  void CleanupAttempt(std::shared_ptr<Agent> agent, const std::string& obo_user,
                      const TransactionsCleanupRequest& req, bool regular,
                      std::function<void(TransactionsCleanupAttempt)> cb) override;
  // Stops the worker and waits for it; a second call does nothing.
  void Close() override;
  // Cleans every queued request on the calling thread; `cb` gets all the
  // outcomes, once, before this returns.
  void ForceCleanupQueue(std::function<void(std::vector<TransactionsCleanupAttempt>)> cb) override;
  std::optional<TransactionResourceUnitResult> GetAndResetResourceUnits() override;
  std::optional<TransactionsCleanupRequest> PopRequest() override;
  int32_t QueueLength() override;

 private:
  struct docPass;
  void processQ();
  base::Error cleanupDocs(const TransactionsCleanupRequest& req, const std::string& obo_user);
  base::Error runPass(const docPass& pass, const TransactionsCleanupRequest& req,
                      const std::vector<TransactionsDocRecord>& docs, const std::string& obo_user,
                      std::chrono::steady_clock::time_point deadline, uint8_t durability,
                      std::chrono::nanoseconds durability_timeout);
  base::Error cleanupATR(const std::shared_ptr<Agent>& agent, const std::string& obo_user,
                         TransactionsCleanupRequest& req);

  const stdTransactionsCleanerConfig cfg_;
  std::mutex mu_;  // guards q_, stop_, worker_
  std::condition_variable cv_;
  std::deque<TransactionsCleanupRequest> q_;
  bool stop_ = false;
  std::thread worker_;
  cleanupResourceUnits units_;
};

// The cleaner of attempts that their clients left behind.
class lostTransactionCleaner {
 public:
  virtual ~lostTransactionCleaner() = default;
  virtual std::vector<TransactionLostATRLocation> ATRLocations() = 0;
  virtual void AddATRLocation(const TransactionLostATRLocation& location) = 0;
  virtual void Close() = 0;
  virtual std::optional<TransactionResourceUnitResult> GetAndResetResourceUnits() = 0;
};

class noopLostTransactionCleaner : public lostTransactionCleaner {
 public:
  std::vector<TransactionLostATRLocation> ATRLocations() override { return {}; }
  void AddATRLocation(const TransactionLostATRLocation&) override {}
  void Close() override {}
  std::optional<TransactionResourceUnitResult> GetAndResetResourceUnits() override {
    return std::nullopt;
  }
};

}  // namespace hdcore
