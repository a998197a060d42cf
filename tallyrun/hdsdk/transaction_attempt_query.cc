// Query mode of an attempt: its statements run inside a transaction of the
// query service, on the node that took "BEGIN WORK".

#include <charconv>
#include <future>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/json_encode.h"
#include "hdcore/agent.h"
#include "hdsdk/bucket.h"
#include "hdsdk/cluster.h"
#include "hdsdk/collection.h"
#include "hdsdk/errors.h"
#include "hdsdk/service_errors.h"
#include "hdsdk/transaction_attempt_context.h"
#include "hdsdk/transaction_errors.h"
#include "hdsdk/transaction_hooks.h"
#include "hdsdk/transaction_log_collector.h"

namespace hdsdk {

namespace {

using hdcore::LogInfo;
using hdcore::TransactionErrorClass;
using hdcore::TransactionErrorReason;
using nlohmann::json;

constexpr auto kMinQueryTime = std::chrono::milliseconds(10);

std::string JsonText(const std::string& s) { return json(s).dump(); }

const char* DurabilityText(hdcore::TransactionDurabilityLevel level) {
  switch (static_cast<int>(level)) {
    case 0:
      return "unset";
    case 1:
      return "none";
    case 2:
      return "majority";
    case 3:
      return "majorityAndPersistActive";
    case 4:
      return "persistToMajority";
  }
  return "";
}

std::string KeyspaceOf(const Collection& c) {
  return fmt::format("default:`{}`.`{}`.`{}`", c.bucketName(), c.ScopeName(), c.Name());
}

// The keyspace and the document id of a query-mode key-value statement as
// JSON texts; names that are not valid UTF-8 are refused before anything is
// sent.
base::Result<std::vector<std::string>> KeyArgs(const Collection& c, const std::string& id) {
  base::Result<std::string> keyspace = base::EncodeJSONString(KeyspaceOf(c));
  if (!keyspace.ok()) return base::Wrap(keyspace.error(), "failed to encode the keyspace");
  base::Result<std::string> key = base::EncodeJSONString(id);
  if (!key.ok()) return base::Wrap(key.error(), "failed to encode the document id");
  return std::vector<std::string>{std::move(*keyspace), std::move(*key)};
}

std::string DocKey(const Collection& c, const std::string& id) {
  auto part = [](const std::string& s) { return s.empty() ? std::string("_default") : s; };
  return fmt::format("<ud>{}.{}.{}.{}</ud>", c.bucketName(), part(c.ScopeName()), part(c.Name()),
                     id);
}

// The members that "BEGIN WORK" and implicit transactions carry.
// The custom ATR collection's names are the caller's and may not encode.
base::Error AddTransactionMembers(hdcore::Transaction& txn,
                                  std::map<std::string, std::string>* raw) {
  const hdcore::TransactionOptions cfg = txn.Config();
  (*raw)["durability_level"] = JsonText(DurabilityText(cfg.DurabilityLevel));
  (*raw)["txtimeout"] = JsonText(fmt::format(
      "{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(cfg.ExpirationTime).count()));
  const hdcore::TransactionATRLocation& atr = cfg.CustomATRLocation;
  if (atr.Agent) {
    base::Result<std::string> text = base::EncodeJSONString(
        fmt::format("{}.{}.{}", atr.Agent->BucketName(), atr.ScopeName, atr.CollectionName));
    if (!text.ok()) return base::Wrap(text.error(), "failed to encode the ATR collection");
    (*raw)["atrcollection"] = std::move(*text);
  }
  return base::Error();
}

base::Result<uint64_t> ParseCas(const json& row) {
  auto it = row.find("scas");
  if (it == row.end() || !it->is_string()) return base::New("query result has no scas");
  const std::string s = it->get<std::string>();
  uint64_t cas = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), cas);
  if (ec != std::errc() || end != s.data() + s.size()) {
    return base::New("query result has a bad scas: " + s);
  }
  return cas;
}

base::Result<json> FirstRow(TransactionQueryResult& res) {
  json row;
  if (base::Error err = res.One(&row)) return err;
  if (!row.is_object()) return base::New("query result row is not an object");
  return row;
}

}  // namespace

bool TransactionQueryResult::Next() {
  if (idx_ >= results_.size()) return false;
  rowBytes_ = results_[idx_++];
  return true;
}

base::Error TransactionQueryResult::Row(std::string* raw_json) const {
  if (!rowBytes_) return ErrNoResult;
  *raw_json = *rowBytes_;
  return base::Error();
}

base::Error TransactionQueryResult::Row(json* value) const {
  if (!rowBytes_) return ErrNoResult;
  json v = json::parse(*rowBytes_, nullptr, false);
  if (v.is_discarded()) return base::Wrap(ErrDecodingFailure, "query row is not JSON");
  *value = std::move(v);
  return base::Error();
}

base::Error TransactionQueryResult::One(std::string* raw_json) {
  if (!Next()) return ErrNoResult;
  return Row(raw_json);
}

base::Error TransactionQueryResult::One(json* value) {
  if (!Next()) return ErrNoResult;
  return Row(value);
}

base::Result<TransactionQueryResult> TransactionAttemptContext::Query(
    const std::string& statement, const TransactionQueryOptions* opts) {
  logger_->logExf(attemptID_, LogInfo, "Performing query: <ud>{}</ud>", statement);
  const TransactionQueryOptions o = opts ? *opts : TransactionQueryOptions();
  QueryOptions q;
  q.ScanConsistency = o.ScanConsistency == QueryScanConsistency::Unset
                          ? QueryScanConsistency::RequestPlus
                          : o.ScanConsistency;
  q.Profile = o.Profile;
  q.ScanCap = o.ScanCap;
  q.PipelineBatch = o.PipelineBatch;
  q.PipelineCap = o.PipelineCap;
  q.ScanWait = o.ScanWait;
  q.Readonly = o.Readonly;
  q.ClientContextID = o.ClientContextID;
  q.PositionalParameters = o.PositionalParameters;
  q.NamedParameters = o.NamedParameters;
  q.Raw = o.Raw;
  q.FlexIndex = o.FlexIndex;
  q.Adhoc = !o.Prepared;
  std::lock_guard<std::mutex> lock(shared_->queryStateLock);
  bool unknown = false;
  auto res =
      queryWrapperWrapper(o.Scope, statement, "query", false, true, std::move(q), "", &unknown);
  // Departure, so that a write whose answer was lost is never committed
  // unknown: a statement that may write and was sent without an answer may
  // have run on the node, so the attempt stops short of COMMIT.
  if (!res.ok() && unknown && !o.Readonly &&
      base::As<TransactionOperationFailedError>(res.error()) == nullptr) {
    return operationFailed({true, false, TransactionErrorReason::ReasonFailed, res.error(),
                            TransactionErrorClass::ErrorClassOther, true},
                           this);
  }
  return res;
}

TransactionAttemptContext* TransactionAttemptContext::decidingContext(const char* hook_point) {
  // A failing rollback does not change the attempt's outcome: the decisions
  // of its statement are returned, not recorded on the attempt.
  return std::string_view(hook_point) == "queryRollback" ? nullptr : this;
}

base::Result<std::unique_ptr<QueryResult>> TransactionAttemptContext::queryWrapper(
    const Scope* scope, const std::string& statement, const char* hook_point, bool begin_work,
    bool existing_error_check, bool implicit, QueryOptions opts, const std::string& txdata,
    bool* outcome_unknown) {
  logger_->logExf(attemptID_, LogInfo,
                  "Query wrapped running <ud>{}</ud>, scope level = {}, begin work = {}, "
                  "txImplicit = {}",
                  statement, scope != nullptr, begin_work, implicit);
  TransactionAttemptContext* const decide = decidingContext(hook_point);
  const bool has_attempt = !txn_->Attempt().ID.empty();
  if (!begin_work && !implicit) {
    if (!shared_->state) {
      if (base::Error err = queryBeginWork(scope)) return err;
    }
    logger_->logExf(attemptID_, LogInfo, "Using query target <sd>{}</sd>",
                    shared_->state->queryTarget);
    if (!has_attempt || (!txn_->CanCommit() && !txn_->ShouldRollback())) {
      logger_->logExf(attemptID_, LogInfo,
                      "Transaction marked cannot commit and should not rollback, failing");
      return operationFailed({true, true, TransactionErrorReason::ReasonFailed, ErrOther,
                              TransactionErrorClass::ErrorClassOther, false},
                             decide);
    }
  }
  if (existing_error_check && (!has_attempt || !txn_->CanCommit())) {
    logger_->logExf(attemptID_, LogInfo,
                    "Transaction marked cannot commit during existing error check, failing");
    return operationFailed(
        {true, false, TransactionErrorReason::ReasonFailed, ErrPreviousOperationFailed,
         TransactionErrorClass::ErrorClassOther, false},
        decide);
  }
  auto expired = hooks_->HasExpiredClientSideHook(*this, hook_point, statement);
  if (!expired.ok()) return createTransactionOperationFailedError(expired.error());
  const hdcore::TransactionOptions cfg = txn_->Config();
  if (cfg.ExpirationTime < kMinQueryTime || *expired) {
    logger_->logExf(attemptID_, LogInfo, "Transaction expired, failing");
    return operationFailed({true, true, TransactionErrorReason::ReasonExpired, ErrAttemptExpired,
                            TransactionErrorClass::ErrorClassExpiry, false},
                           decide);
  }

  opts.Metrics = true;
  opts.Internal.Endpoint = begin_work || implicit ? "" : shared_->state->queryTarget;
  if (!begin_work && !implicit) opts.Raw["txid"] = JsonText(txn_->Attempt().ID);
  if (!txdata.empty()) opts.Raw["txdata"] = txdata;
  if (implicit) {
    opts.Raw["tximplicit"] = "true";
    if (opts.ScanConsistency == QueryScanConsistency::Unset) {
      opts.ScanConsistency = QueryScanConsistency::RequestPlus;
    }
    if (base::Error err = AddTransactionMembers(*txn_, &opts.Raw)) {
      return queryMaybeTranslateToTransactionsError(err, decide);
    }
    opts.AsTransaction = nullptr;
  }
  opts.Timeout = cfg.ExpirationTime + cfg.KeyValueTimeout + std::chrono::seconds(1);

  if (base::Error err = hooks_->BeforeQuery(*this, statement)) {
    return queryMaybeTranslateToTransactionsError(err, decide);
  }
  auto res = scope ? scope->Query(statement, &opts) : cluster_->Query(statement, &opts);
  if (!res.ok()) {
    if (outcome_unknown) *outcome_unknown = queryOutcomeUnknown(res.error());
    return queryMaybeTranslateToTransactionsError(res.error(), decide);
  }
  if (base::Error err = hooks_->AfterQuery(*this, statement)) {
    return queryMaybeTranslateToTransactionsError(err, decide);
  }
  return std::move(*res);
}

base::Result<TransactionQueryResult> TransactionAttemptContext::queryWrapperWrapper(
    const Scope* scope, const std::string& statement, const char* hook_point, bool begin_work,
    bool existing_error_check, QueryOptions opts, const std::string& txdata,
    bool* outcome_unknown) {
  TransactionAttemptContext* const decide = decidingContext(hook_point);
  auto res = queryWrapper(scope, statement, hook_point, begin_work, existing_error_check, false,
                          std::move(opts), txdata, outcome_unknown);
  if (!res.ok()) return res.error();
  QueryResult& r = **res;
  std::vector<std::string> rows;
  while (r.Next()) {
    std::string row;
    if (base::Error err = r.Row(&row)) return queryMaybeTranslateToTransactionsError(err, decide);
    rows.push_back(std::move(row));
  }
  auto fail = [&](const base::Error& err) {
    if (outcome_unknown) *outcome_unknown = queryOutcomeUnknown(err);
    return queryMaybeTranslateToTransactionsError(err, decide);
  };
  if (base::Error err = r.Err()) return fail(err);
  auto meta = r.MetaData();
  if (!meta.ok()) return fail(meta.error());
  if (meta->Status == "fatal") {
    return operationFailed({true, false, TransactionErrorReason::ReasonFailed, base::Error(),
                            TransactionErrorClass::ErrorClassOther, true},
                           decide);
  }
  return TransactionQueryResult(std::move(rows), std::move(*meta), r.Endpoint());
}

base::Error TransactionAttemptContext::queryBeginWork(const Scope* scope) {
  logger_->logExf(attemptID_, LogInfo, "Performing query begin work");
  std::promise<base::Result<std::string>> slot;
  auto done = slot.get_future();
  if (base::Error err = txn_->SerializeAttempt(
          [&slot](base::Result<std::string> r) { slot.set_value(std::move(r)); })) {
    return err;
  }
  base::Result<std::string> serialized = done.get();
  if (!serialized.ok()) {
    logger_->logExf(attemptID_, LogInfo, "SerializeAttempt failed, not moving into query mode");
    if (base::As<hdcore::TransactionOperationFailedError>(serialized.error()) != nullptr) {
      return createTransactionOperationFailedError(serialized.error());
    }
    return serialized.error();
  }
  // From here on the attempt is in query mode, even if BEGIN WORK fails.
  shared_->state = queryState{"", scope};
  QueryOptions q;
  if (base::Error err = AddTransactionMembers(*txn_, &q.Raw)) return err;
  q.ScanConsistency = scanConsistency_;
  q.Adhoc = true;
  auto res = queryWrapperWrapper(scope, "BEGIN WORK", "queryBeginWork", true, false, std::move(q),
                                 *serialized, nullptr);
  if (!res.ok()) return res.error();
  logger_->logExf(attemptID_, LogInfo, "Begin work setting query target to {}", res->Endpoint());
  shared_->state->queryTarget = res->Endpoint();
  return base::Error();
}

base::Result<TransactionQueryResult> TransactionAttemptContext::kvQuery(
    const char* statement, const char* hook_point, std::vector<std::string> args,
    const std::string& txdata) {
  QueryOptions q;
  q.Adhoc = true;
  q.PositionalParameters = std::move(args);
  return queryWrapperWrapper(shared_->state->scope, statement, hook_point, false, true,
                             std::move(q), txdata, nullptr);
}

base::Result<TransactionGetResult> TransactionAttemptContext::getQueryMode(
    const Collection& collection, const std::string& id) {
  logger_->logExf(attemptID_, LogInfo, "Performing query mode get: {}", DocKey(collection, id));
  auto decide = [&](const base::Error& err) -> base::Error {
    if (base::As<TransactionOperationFailedError>(err) != nullptr) return err;
    if (base::Is(err, ErrDocumentNotFound)) return err;
    return operationFailed({true, false, TransactionErrorReason::ReasonFailed, err,
                            TransactionErrorClass::ErrorClassOther, false},
                           this);
  };
  auto args = KeyArgs(collection, id);
  if (!args.ok()) return decide(args.error());
  auto res = kvQuery("EXECUTE __get", "queryKvGet", std::move(*args), R"({"kv":true})");
  if (!res.ok()) return decide(res.error());
  auto row = FirstRow(*res);
  if (!row.ok()) return decide(row.error());
  auto cas = ParseCas(*row);
  if (!cas.ok()) return decide(cas.error());
  hdcore::TransactionGetResult core;
  core.Value = row->value("doc", json()).dump();
  core.Cas = *cas;
  std::string meta;
  if (auto it = row->find("txnMeta"); it != row->end() && !it->is_null()) meta = it->dump();
  return TransactionGetResult(std::make_shared<const Collection>(collection), id, std::move(core),
                              std::move(meta));
}

base::Result<TransactionGetResult> TransactionAttemptContext::insertQueryMode(
    const Collection& collection, const std::string& id, const std::string& value) {
  logger_->logExf(attemptID_, LogInfo, "Performing query mode insert: {}", DocKey(collection, id));
  auto decide = [&](const base::Error& err) -> base::Error {
    if (base::As<TransactionOperationFailedError>(err) != nullptr) return err;
    if (base::Is(err, ErrDocumentExists)) return err;
    return operationFailed({true, false, TransactionErrorReason::ReasonFailed, err,
                            TransactionErrorClass::ErrorClassOther, true},
                           this);
  };
  auto args = KeyArgs(collection, id);
  if (!args.ok()) return decide(args.error());
  args->insert(args->end(), {value, "{}"});
  auto res = kvQuery("EXECUTE __insert", "queryKvInsert", std::move(*args), R"({"kv":true})");
  if (!res.ok()) return decide(res.error());
  auto row = FirstRow(*res);
  if (!row.ok()) return decide(queryMaybeTranslateToTransactionsError(row.error(), this));
  auto cas = ParseCas(*row);
  if (!cas.ok()) return decide(cas.error());
  hdcore::TransactionGetResult core;
  core.Value = value;
  core.Cas = *cas;
  return TransactionGetResult(std::make_shared<const Collection>(collection), id, std::move(core));
}

// The decisions of a failed query-mode replace or remove.
static base::Error DecideWrite(const base::Error& err, TransactionAttemptContext* ctx) {
  if (base::As<TransactionOperationFailedError>(err) != nullptr) return err;
  TransactionFailureDecision d{true,
                               false,
                               TransactionErrorReason::ReasonFailed,
                               err,
                               TransactionErrorClass::ErrorClassOther,
                               true};
  if (base::Is(err, ErrDocumentNotFound)) {
    d.shouldNotRetry = false;
    d.errorClass = TransactionErrorClass::ErrorClassDocNotFound;
  } else if (base::Is(err, ErrCasMismatch)) {
    d.shouldNotRetry = false;
    d.errorClass = TransactionErrorClass::ErrorClassCasMismatch;
  }
  return operationFailed(d, ctx);
}

// The transaction data of a replace or remove of `previous`.
static std::string WriteTxData(const TransactionGetResult& previous) {
  std::string out = R"({"kv":true,"scas":)" + JsonText(std::to_string(previous.Cas()));
  if (!previous.txnMeta().empty()) out += R"(,"txnMeta":)" + previous.txnMeta();
  return out + "}";
}

base::Result<TransactionGetResult> TransactionAttemptContext::replaceQueryMode(
    const TransactionGetResult& previous, const std::string& value) {
  const Collection& collection = *previous.collection();
  logger_->logExf(attemptID_, LogInfo, "Performing query mode replace: {}",
                  DocKey(collection, previous.ID()));
  auto args = KeyArgs(collection, previous.ID());
  if (!args.ok()) return DecideWrite(args.error(), this);
  args->insert(args->end(), {value, "{}"});
  auto res = kvQuery("EXECUTE __update", "queryKvReplace", std::move(*args), WriteTxData(previous));
  if (!res.ok()) return DecideWrite(res.error(), this);
  auto row = FirstRow(*res);
  if (!row.ok())
    return DecideWrite(queryMaybeTranslateToTransactionsError(row.error(), this), this);
  auto cas = ParseCas(*row);
  if (!cas.ok()) return DecideWrite(cas.error(), this);
  hdcore::TransactionGetResult core;
  core.Value = row->value("doc", json()).dump();
  core.Cas = *cas;
  return TransactionGetResult(previous.collection(), previous.ID(), std::move(core));
}

base::Error TransactionAttemptContext::removeQueryMode(const TransactionGetResult& previous) {
  const Collection& collection = *previous.collection();
  logger_->logExf(attemptID_, LogInfo, "Performing query mode remove: {}",
                  DocKey(collection, previous.ID()));
  auto args = KeyArgs(collection, previous.ID());
  if (!args.ok()) return DecideWrite(args.error(), this);
  args->push_back("{}");
  auto res = kvQuery("EXECUTE __delete", "queryKvRemove", std::move(*args), WriteTxData(previous));
  if (!res.ok()) return DecideWrite(res.error(), this);
  return base::Error();
}

base::Error TransactionAttemptContext::commitQueryMode() {
  logger_->logExf(attemptID_, LogInfo, "Performing query mode commit");
  QueryOptions q;
  q.Adhoc = true;
  bool unknown = false;
  auto res = queryWrapperWrapper(shared_->state->scope, "COMMIT", "queryCommit", false, true,
                                 std::move(q), "", &unknown);
  hdcore::TransactionUpdateStateOptions o;
  o.ShouldNotCommit = true;
  txn_->UpdateState(o);
  if (!res.ok()) {
    const base::Error& err = res.error();
    // Sent but never answered (timed out, connection lost), or answered
    // by a node that no longer knows the transaction (a resent COMMIT
    // after the first one went through): it may have been applied.
    if (unknown || base::Is(err, ErrTransactionAttemptNotFoundOnQuery)) {
      return operationFailed({true, true, TransactionErrorReason::ReasonCommitAmbiguous, err,
                              TransactionErrorClass::ErrorClassAmbiguous, false},
                             this);
    }
    if (base::As<TransactionOperationFailedError>(err) != nullptr) return err;
    if (base::Is(err, ErrAttemptExpired)) {
      return operationFailed({true, true, TransactionErrorReason::ReasonCommitAmbiguous, err,
                              TransactionErrorClass::ErrorClassExpiry, false},
                             this);
    }
    return operationFailed({true, true, TransactionErrorReason::ReasonFailed, err,
                            TransactionErrorClass::ErrorClassOther, false},
                           this);
  }
  o.ShouldNotRollback = true;
  o.ShouldNotRetry = true;
  o.State = hdcore::TransactionAttemptState::Completed;
  txn_->UpdateState(o);
  return base::Error();
}

base::Error TransactionAttemptContext::rollbackQueryMode() {
  logger_->logExf(attemptID_, LogInfo, "Performing query mode rollback");
  QueryOptions q;
  q.Adhoc = true;
  auto res = queryWrapperWrapper(shared_->state->scope, "ROLLBACK", "queryRollback", false, false,
                                 std::move(q), "", nullptr);
  hdcore::TransactionUpdateStateOptions o;
  o.ShouldNotCommit = true;
  o.ShouldNotRollback = true;
  txn_->UpdateState(o);
  if (!res.ok()) {
    const base::Error& err = res.error();
    if (base::As<TransactionOperationFailedError>(err) != nullptr) return err;
    if (base::Is(err, ErrTransactionAttemptNotFoundOnQuery)) return base::Error();
    return operationFailed({true, true, TransactionErrorReason::ReasonFailed, err,
                            TransactionErrorClass::ErrorClassOther, true},
                           this);
  }
  o.State = hdcore::TransactionAttemptState::RolledBack;
  txn_->UpdateState(o);
  return base::Error();
}

}  // namespace hdsdk
