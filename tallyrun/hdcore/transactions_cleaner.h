#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hdcore/transaction_forward_compat.h"
#include "hdcore/transaction_types.h"

// What an ending attempt hands over for cleanup, and the cleaners that take
// it. Only the no-op cleaners exist so far: requests are accepted and
// dropped.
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
};

struct TransactionResourceUnitResult {
  uint32_t NumOps = 0;
  uint32_t ReadUnits = 0;
  uint32_t WriteUnits = 0;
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
