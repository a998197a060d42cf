#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "base/result.h"
#include "hdcore/transaction.h"

// What the application function of Transactions::Run works with: the
// reads and writes of one attempt, forwarded to the core transaction.
namespace hdsdk {

class Collection;
class Cluster;
class TransactionLogCollector;
struct TransactionFailureDecision;

// A document as this attempt read or wrote it.
class TransactionGetResult {
 public:
  TransactionGetResult() = default;
  TransactionGetResult(const Collection* collection, std::string id,
                       hdcore::TransactionGetResult core)
      : collection_(collection), docID_(std::move(id)), coreRes_(std::move(core)) {}
  // Decodes the value as JSON.
  base::Error Content(nlohmann::json* target) const;
  const std::string& ID() const { return docID_; }
  uint64_t Cas() const { return coreRes_.Cas; }
  const hdcore::TransactionGetResult& coreResult() const { return coreRes_; }
  const Collection* collection() const { return collection_; }

 private:
  const Collection* collection_ = nullptr;  // not owned; outlives the attempt
  std::string docID_;
  hdcore::TransactionGetResult coreRes_;
};

struct TransactionBulkGetSpec {
  const hdsdk::Collection* Collection = nullptr;  // not owned
  std::string ID;
};

struct TransactionBulkGetOptions {
  hdcore::TransactionGetMultiMode Mode = hdcore::TransactionGetMultiMode::GetMultiDefault;
};

class TransactionBulkGetResult {
 public:
  TransactionBulkGetResult() = default;
  TransactionBulkGetResult(size_t spec_count, hdcore::TransactionGetMultiResult core)
      : specCount_(spec_count), coreRes_(std::move(core)) {}
  // "invalid index" past the specs; ErrDocumentNotFound for a missing one.
  base::Error ContentAt(size_t index, nlohmann::json* target) const;
  bool Exists(size_t index) const { return coreRes_.Values.count(index) != 0; }

 private:
  size_t specCount_ = 0;
  hdcore::TransactionGetMultiResult coreRes_;
};

// One attempt's context, made by the run loop. Operations block the
// calling thread until the core calls back; they may be called from
// several threads at once.
class TransactionAttemptContext {
 public:
  TransactionAttemptContext(std::shared_ptr<hdcore::Transaction> txn,
                            std::shared_ptr<TransactionLogCollector> logger, std::string attempt_id,
                            std::string preferred_server_group);

  // ErrDocumentNotFound when there is no such document.
  base::Result<TransactionGetResult> Get(const Collection& collection, const std::string& id);
  base::Result<TransactionGetResult> GetReplicaFromPreferredServerGroup(
      const Collection& collection, const std::string& id);
  // ErrDocumentExists when it exists.
  base::Result<TransactionGetResult> Insert(const Collection& collection, const std::string& id,
                                            const nlohmann::json& value);
  base::Result<TransactionGetResult> Replace(const TransactionGetResult& previous,
                                             const nlohmann::json& value);
  base::Error Remove(const TransactionGetResult& previous);
  // `opts` may be null. A failure in the core still hands back the record.
  std::pair<TransactionBulkGetResult, base::Error> BulkGet(
      const std::vector<TransactionBulkGetSpec>& specs, const TransactionBulkGetOptions* opts);

  // For the run loop.
  base::Error commit();
  base::Error rollback();
  // Applies `d` to the current attempt, if any.
  void updateState(const TransactionFailureDecision& d);
  hdcore::Transaction& txn() { return *txn_; }
  TransactionLogCollector& logger() { return *logger_; }
  const std::string& attemptID() const { return attemptID_; }

 private:
  base::Result<TransactionGetResult> read(const Collection& collection, const std::string& id,
                                          const std::string& server_group);

  std::shared_ptr<hdcore::Transaction> txn_;
  std::shared_ptr<TransactionLogCollector> logger_;
  std::string attemptID_;
  std::string preferredServerGroup_;
};

}  // namespace hdsdk
