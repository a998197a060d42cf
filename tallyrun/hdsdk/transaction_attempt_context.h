#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "hdcore/transaction.h"
#include "hdsdk/transaction_query.h"

// What the application function of Transactions::Run works with: the
// reads and writes of one attempt, forwarded to the core transaction.
namespace hdsdk {

class Collection;
class Cluster;
class Scope;
class TransactionHooks;
class TransactionLogCollector;
struct TransactionFailureDecision;

// A document as this attempt read or wrote it.
class TransactionGetResult {
 public:
  TransactionGetResult() = default;
  TransactionGetResult(std::shared_ptr<const Collection> collection, std::string id,
                       hdcore::TransactionGetResult core, std::string txn_meta = "")
      : collection_(std::move(collection)),
        docID_(std::move(id)),
        txnMeta_(std::move(txn_meta)),
        coreRes_(std::move(core)) {}
  // Decodes the value as JSON.
  base::Error Content(nlohmann::json* target) const;
  const std::string& ID() const { return docID_; }
  uint64_t Cas() const { return coreRes_.Cas; }
  const hdcore::TransactionGetResult& coreResult() const { return coreRes_; }
  const std::shared_ptr<const Collection>& collection() const { return collection_; }
  // The query service's metadata of a query-mode read; empty otherwise.
  const std::string& txnMeta() const { return txnMeta_; }

 private:
  std::shared_ptr<const Collection> collection_;  // a copy: the result may outlive the handle
  std::string docID_;
  std::string txnMeta_;
  hdcore::TransactionGetResult coreRes_;
};

struct TransactionBulkGetSpec {
  const hdsdk::Collection* Collection = nullptr;  // not owned
  std::string ID;
};

struct TransactionBulkGetOptions {
  hdcore::TransactionGetMultiMode Mode = hdcore::TransactionGetMultiMode::GetMultiDefault;
};

// Also the result of BulkGetReplicaFromPreferredServerGroup.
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

using TransactionBulkGetReplicaFromPreferredServerGroupSpec = TransactionBulkGetSpec;
using TransactionBulkGetReplicaFromPreferredServerGroupOptions = TransactionBulkGetOptions;
using TransactionBulkGetReplicaFromPreferredServerGroupResult = TransactionBulkGetResult;

class TransactionAttemptContext;

// What the run loop reads of the attempt once the application is done.
struct TransactionAttemptStatus {
  hdcore::TransactionAttemptState State = static_cast<hdcore::TransactionAttemptState>(0);
  bool PreExpiryAutoRollback = false;
  bool Expired = false;  // also once no time is left
};

// What the SDK's own tools read of an attempt context.
class InternalTransactionAttemptContext {
 public:
  explicit InternalTransactionAttemptContext(TransactionAttemptContext& ac) : ac_(ac) {}
  // The attempt's has-expired bit; false without an attempt.
  bool IsExpired();

 private:
  TransactionAttemptContext& ac_;  // outlives the view
};

// One attempt's context, made by the run loop. Operations block the
// calling thread until the core (or the query service) answers; they may be
// called from several threads at once. Copies share the query state.
//
// The first Query moves the attempt to the query service: from then on
// Get, Insert, Replace, Remove, commit and rollback are statements on the
// node that took "BEGIN WORK", and the bulk and replica reads are refused.
class TransactionAttemptContext {
 public:
  // An empty context, handed to hooks called before any attempt.
  TransactionAttemptContext() = default;
  // `cluster` and `hooks` must outlive the attempt; `hooks` not null.
  TransactionAttemptContext(std::shared_ptr<hdcore::Transaction> txn, const Cluster* cluster,
                            std::shared_ptr<TransactionHooks> hooks,
                            QueryScanConsistency scan_consistency,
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
  // Refused at once without a preferred server group.
  std::pair<TransactionBulkGetResult, base::Error> BulkGetReplicaFromPreferredServerGroup(
      const std::vector<TransactionBulkGetSpec>& specs, const TransactionBulkGetOptions* opts);
  // A SQL++ statement inside the transaction, all rows read. `opts` may be
  // null.
  base::Result<TransactionQueryResult> Query(const std::string& statement,
                                             const TransactionQueryOptions* opts);
  // Whether the attempt's has-expired bit is set.
  bool IsExpired();
  InternalTransactionAttemptContext Internal() { return InternalTransactionAttemptContext(*this); }
  // The attempt's state record (a zero one without an attempt).
  TransactionAttemptStatus attempt();

  // For the run loop.
  base::Error commit();
  base::Error rollback();
  // Applies `d` to the current attempt, if any.
  void updateState(const TransactionFailureDecision& d);
  hdcore::Transaction& txn() { return *txn_; }
  TransactionLogCollector& logger() { return *logger_; }
  const std::string& attemptID() const { return attemptID_; }
  // Runs a statement as the query service's transaction of its own
  // (implicit), or inside this attempt's; errors translated into
  // transaction errors. `outcome_unknown` (may be null) is set when the
  // statement was sent and no answer says how it ended.
  base::Result<std::unique_ptr<QueryResult>> queryWrapper(
      const Scope* scope, const std::string& statement, const char* hook_point, bool begin_work,
      bool existing_error_check, bool implicit, QueryOptions opts, const std::string& txdata,
      bool* outcome_unknown);

 private:
  struct queryState {
    std::string queryTarget;  // empty until "BEGIN WORK" is answered
    const Scope* scope = nullptr;
  };
  // Shared by the copies of one attempt's context.
  struct shared {
    std::mutex queryStateLock;  // guards state and serialises statements
    std::optional<queryState> state;
  };

  base::Result<TransactionGetResult> read(const Collection& collection, const std::string& id,
                                          const std::string& server_group);
  std::pair<TransactionBulkGetResult, base::Error> bulkRead(
      const std::vector<TransactionBulkGetSpec>& specs, const TransactionBulkGetOptions* opts,
      const std::string& server_group);
  // The refusal of a read that query mode cannot serve.
  base::Error refuseInQueryMode(const char* text);

  // Where the failures of the statement at `hook_point` record their
  // decisions: this attempt, or none for "queryRollback".
  TransactionAttemptContext* decidingContext(const char* hook_point);
  // REQUIRES (all below): queryStateLock held.
  base::Result<TransactionQueryResult> queryWrapperWrapper(
      const Scope* scope, const std::string& statement, const char* hook_point, bool begin_work,
      bool existing_error_check, QueryOptions opts, const std::string& txdata,
      bool* outcome_unknown);
  base::Error queryBeginWork(const Scope* scope);
  base::Result<TransactionGetResult> getQueryMode(const Collection& collection,
                                                  const std::string& id);
  base::Result<TransactionGetResult> insertQueryMode(const Collection& collection,
                                                     const std::string& id,
                                                     const std::string& value);
  base::Result<TransactionGetResult> replaceQueryMode(const TransactionGetResult& previous,
                                                      const std::string& value);
  base::Error removeQueryMode(const TransactionGetResult& previous);
  base::Error commitQueryMode();
  base::Error rollbackQueryMode();
  // A key-value function of the query service, its rows read.
  base::Result<TransactionQueryResult> kvQuery(const char* statement, const char* hook_point,
                                               std::vector<std::string> args,
                                               const std::string& txdata);

  std::shared_ptr<hdcore::Transaction> txn_;
  const Cluster* cluster_ = nullptr;  // not owned
  std::shared_ptr<TransactionHooks> hooks_;
  QueryScanConsistency scanConsistency_ = QueryScanConsistency::RequestPlus;
  std::shared_ptr<shared> shared_ = std::make_shared<shared>();
  std::shared_ptr<TransactionLogCollector> logger_;
  std::string attemptID_;
  std::string preferredServerGroup_;
};

}  // namespace hdsdk
