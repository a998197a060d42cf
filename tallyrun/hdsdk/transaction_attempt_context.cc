#include "hdsdk/transaction_attempt_context.h"

#include <future>
#include <nlohmann/json.hpp>

#include "hdsdk/bucket.h"
#include "hdsdk/collection.h"
#include "hdsdk/connection_manager.h"
#include "hdsdk/error_records.h"
#include "hdsdk/errors.h"
#include "hdsdk/transaction_errors.h"
#include "hdsdk/transaction_log_collector.h"
#include "hdsdk/transcoder.h"

namespace hdsdk {

namespace {

constexpr uint32_t kJSONFlags = 0x02000000;

const JSONTranscoder& JsonCoder() {
  static const JSONTranscoder t;
  return t;
}

base::Result<std::shared_ptr<hdcore::Agent>> AgentOf(const Collection& c) {
  return c.Bucket().connectionManager().connection(c.Bucket().Name());
}

// Starts a core operation and waits for its one callback. `start` takes
// the callback and returns the error of a call that failed at once.
template <typename T, typename Start>
base::Result<T> Await(Start&& start) {
  std::promise<base::Result<T>> slot;
  auto done = slot.get_future();
  base::Error err = start([&slot](base::Result<T> res) { slot.set_value(std::move(res)); });
  if (err) return err;
  return done.get();
}

base::Error AwaitError(
    const std::function<base::Error(std::function<void(const base::Error&)>)>& start) {
  std::promise<base::Error> slot;
  auto done = slot.get_future();
  base::Error err = start([&slot](const base::Error& e) { slot.set_value(e); });
  if (err) return createTransactionOperationFailedError(err);
  return createTransactionOperationFailedError(done.get());
}

}  // namespace

base::Error TransactionGetResult::Content(nlohmann::json* target) const {
  return JsonCoder().Decode(coreRes_.Value, kJSONFlags, target);
}

base::Error TransactionBulkGetResult::ContentAt(size_t index, nlohmann::json* target) const {
  if (index >= specCount_) return base::Make<InvalidArgumentsError>("invalid index");
  auto it = coreRes_.Values.find(index);
  if (it == coreRes_.Values.end()) return ErrDocumentNotFound;
  return JsonCoder().Decode(it->second, kJSONFlags, target);
}

TransactionAttemptContext::TransactionAttemptContext(
    std::shared_ptr<hdcore::Transaction> txn, const Cluster* cluster,
    std::shared_ptr<TransactionHooks> hooks, QueryScanConsistency scan_consistency,
    std::shared_ptr<TransactionLogCollector> logger, std::string attempt_id,
    std::string preferred_server_group)
    : txn_(std::move(txn)),
      cluster_(cluster),
      hooks_(std::move(hooks)),
      scanConsistency_(scan_consistency),
      logger_(std::move(logger)),
      attemptID_(std::move(attempt_id)),
      preferredServerGroup_(std::move(preferred_server_group)) {}

base::Result<TransactionGetResult> TransactionAttemptContext::read(
    const Collection& collection, const std::string& id, const std::string& server_group) {
  auto agent = AgentOf(collection);
  if (!agent.ok()) return createTransactionOperationFailedError(agent.error());
  hdcore::TransactionGetOptions o;
  o.Agent = *agent;
  o.ScopeName = collection.ScopeName();
  o.CollectionName = collection.Name();
  o.Key = id;
  o.ServerGroup = server_group;
  auto res = Await<hdcore::TransactionGetResult>(
      [&](auto cb) { return txn_->Get(std::move(o), std::move(cb)); });
  if (res.ok())
    return TransactionGetResult(std::make_shared<const Collection>(collection), id,
                                std::move(*res));
  const base::Error& err = res.error();
  if (base::Is(err, ErrDocumentNotFound)) return err;
  if (!server_group.empty() &&
      (base::Is(err, ErrDocumentUnretrievable) || base::Is(err, ErrFeatureNotAvailable))) {
    return err;
  }
  return createTransactionOperationFailedError(err);
}

base::Result<TransactionGetResult> TransactionAttemptContext::Get(const Collection& collection,
                                                                  const std::string& id) {
  {
    std::lock_guard<std::mutex> lock(shared_->queryStateLock);
    if (shared_->state) {
      auto res = getQueryMode(collection, id);
      if (!res.ok()) {
        logger_->logExf(attemptID_, hdcore::LogInfo, "Query mode get failed");
        if (!base::Is(res.error(), ErrDocumentNotFound)) {
          hdcore::TransactionUpdateStateOptions o;
          o.ShouldNotCommit = true;
          txn_->UpdateState(o);
        }
      }
      return res;
    }
  }
  return read(collection, id, "");
}

base::Error TransactionAttemptContext::refuseInQueryMode(const char* text) {
  {
    std::lock_guard<std::mutex> lock(shared_->queryStateLock);
    if (!shared_->state) return base::Error();
  }
  TransactionFailureDecision d;
  d.shouldNotRetry = true;
  d.shouldNotCommit = true;
  d.reason = hdcore::TransactionErrorReason::ReasonFailed;
  updateState(d);
  return createTransactionOperationFailedError(base::Wrap(ErrFeatureNotAvailable, text));
}

base::Result<TransactionGetResult> TransactionAttemptContext::GetReplicaFromPreferredServerGroup(
    const Collection& collection, const std::string& id) {
  if (base::Error err = refuseInQueryMode(
          "the GetReplicaFromPreferredServerGroup operation is not available for queries")) {
    return err;
  }
  return read(collection, id, preferredServerGroup_);
}

base::Result<TransactionGetResult> TransactionAttemptContext::Insert(const Collection& collection,
                                                                     const std::string& id,
                                                                     const nlohmann::json& value) {
  auto enc = JsonCoder().Encode(value);
  if (!enc.ok()) return enc.error();
  {
    std::lock_guard<std::mutex> lock(shared_->queryStateLock);
    if (shared_->state) {
      auto res = insertQueryMode(collection, id, enc->bytes);
      if (!res.ok()) logger_->logExf(attemptID_, hdcore::LogInfo, "Query mode insert failed");
      return res;
    }
  }
  auto agent = AgentOf(collection);
  if (!agent.ok()) return agent.error();
  hdcore::TransactionInsertOptions o;
  o.Agent = *agent;
  o.ScopeName = collection.ScopeName();
  o.CollectionName = collection.Name();
  o.Key = id;
  o.Value = std::move(enc->bytes);
  auto res = Await<hdcore::TransactionGetResult>(
      [&](auto cb) { return txn_->Insert(std::move(o), std::move(cb)); });
  if (res.ok())
    return TransactionGetResult(std::make_shared<const Collection>(collection), id,
                                std::move(*res));
  // Only a plain exists error passes; the core's decisions stay wrapped.
  if (res.error() == ErrDocumentExists) return res.error();
  return createTransactionOperationFailedError(res.error());
}

base::Result<TransactionGetResult> TransactionAttemptContext::Replace(
    const TransactionGetResult& previous, const nlohmann::json& value) {
  auto enc = JsonCoder().Encode(value);
  if (!enc.ok()) return enc.error();
  {
    std::lock_guard<std::mutex> lock(shared_->queryStateLock);
    if (shared_->state) {
      auto res = replaceQueryMode(previous, enc->bytes);
      if (!res.ok()) logger_->logExf(attemptID_, hdcore::LogInfo, "Query mode replace failed");
      return res;
    }
  }
  hdcore::TransactionReplaceOptions o;
  o.Document = previous.coreResult();
  o.Value = std::move(enc->bytes);
  auto res = Await<hdcore::TransactionGetResult>(
      [&](auto cb) { return txn_->Replace(std::move(o), std::move(cb)); });
  if (!res.ok()) return createTransactionOperationFailedError(res.error());
  return TransactionGetResult(previous.collection(), previous.ID(), std::move(*res));
}

base::Error TransactionAttemptContext::Remove(const TransactionGetResult& previous) {
  {
    std::lock_guard<std::mutex> lock(shared_->queryStateLock);
    if (shared_->state) {
      base::Error err = removeQueryMode(previous);
      if (err) logger_->logExf(attemptID_, hdcore::LogInfo, "Query mode remove failed");
      return err;
    }
  }
  hdcore::TransactionRemoveOptions o;
  o.Document = previous.coreResult();
  auto res = Await<hdcore::TransactionGetResult>(
      [&](auto cb) { return txn_->Remove(std::move(o), std::move(cb)); });
  if (!res.ok()) return createTransactionOperationFailedError(res.error());
  return base::Error();
}

std::pair<TransactionBulkGetResult, base::Error> TransactionAttemptContext::BulkGet(
    const std::vector<TransactionBulkGetSpec>& specs, const TransactionBulkGetOptions* opts) {
  return bulkRead(specs, opts, "");
}

std::pair<TransactionBulkGetResult, base::Error>
TransactionAttemptContext::BulkGetReplicaFromPreferredServerGroup(
    const std::vector<TransactionBulkGetSpec>& specs, const TransactionBulkGetOptions* opts) {
  if (preferredServerGroup_.empty()) {
    TransactionFailureDecision d;
    d.shouldNotRetry = true;
    d.shouldNotCommit = true;
    d.reason = hdcore::TransactionErrorReason::ReasonFailed;
    d.cause = base::New("PreferredServerGroup must have previously been set in ClusterOptions");
    updateState(d);
    return {{}, createTransactionOperationFailedError(d.cause)};
  }
  return bulkRead(specs, opts, preferredServerGroup_);
}

std::pair<TransactionBulkGetResult, base::Error> TransactionAttemptContext::bulkRead(
    const std::vector<TransactionBulkGetSpec>& specs, const TransactionBulkGetOptions* opts,
    const std::string& server_group) {
  if (base::Error err = refuseInQueryMode("the BulkGet operation is not available in query mode")) {
    return {{}, err};
  }
  hdcore::TransactionGetMultiOptions o;
  o.ServerGroup = server_group;
  if (opts != nullptr) o.Mode = opts->Mode;
  for (const auto& spec : specs) {
    auto agent = AgentOf(*spec.Collection);
    if (!agent.ok()) return {{}, createTransactionOperationFailedError(agent.error())};
    o.Specs.push_back({*agent, spec.Collection->ScopeName(), spec.Collection->Name(), spec.ID});
  }
  std::promise<std::pair<TransactionBulkGetResult, base::Error>> slot;
  auto done = slot.get_future();
  const size_t n = specs.size();
  base::Error err =
      txn_->GetMulti(std::move(o), [&slot, n](base::Result<hdcore::TransactionGetMultiResult> r) {
        if (r.ok()) {
          slot.set_value({TransactionBulkGetResult(n, std::move(*r)), base::Error()});
        } else {
          slot.set_value(
              {TransactionBulkGetResult(n, {}), createTransactionOperationFailedError(r.error())});
        }
      });
  if (err) return {{}, createTransactionOperationFailedError(err)};
  return done.get();
}

base::Error TransactionAttemptContext::commit() {
  {
    std::lock_guard<std::mutex> lock(shared_->queryStateLock);
    if (shared_->state) {
      base::Error err = commitQueryMode();
      if (err) logger_->logExf(attemptID_, hdcore::LogInfo, "Query mode commit failed");
      return err;
    }
  }
  return AwaitError([this](auto cb) { return txn_->Commit(std::move(cb)); });
}

base::Error TransactionAttemptContext::rollback() {
  {
    std::lock_guard<std::mutex> lock(shared_->queryStateLock);
    if (shared_->state) {
      base::Error err = rollbackQueryMode();
      if (err) logger_->logExf(attemptID_, hdcore::LogInfo, "Query mode rollback failed");
      return err;
    }
  }
  return AwaitError([this](auto cb) { return txn_->Rollback(std::move(cb)); });
}

bool TransactionAttemptContext::IsExpired() { return txn_ && txn_->HasExpired(); }

bool InternalTransactionAttemptContext::IsExpired() { return ac_.IsExpired(); }

TransactionAttemptStatus TransactionAttemptContext::attempt() {
  TransactionAttemptStatus out;
  if (!txn_) return out;
  const hdcore::TransactionAttempt a = txn_->Attempt();
  out.State = a.State;
  out.PreExpiryAutoRollback = a.PreExpiryAutoRollback;
  out.Expired = txn_->TimeRemaining() <= std::chrono::nanoseconds(0) || a.Expired;
  return out;
}

void TransactionAttemptContext::updateState(const TransactionFailureDecision& d) {
  hdcore::TransactionUpdateStateOptions o;
  o.ShouldNotCommit = d.shouldNotCommit;
  o.ShouldNotRollback = d.shouldNotRollback;
  o.ShouldNotRetry = d.shouldNotRetry;
  o.Reason = d.reason;
  // Without an attempt the core ignores the update.
  txn_->UpdateState(o);
}

}  // namespace hdsdk
