#include "hdcore/transactions_lost_cleaner.h"

#include <fmt/format.h>

#include <thread>

#include "base/deadline.h"
#include "hdcore/agent.h"
#include "hdcore/error_records.h"
#include "hdcore/errors.h"
#include "hdcore/ids.h"
#include "hdcore/logging.h"
#include "hdcore/memd/codes.h"
#include "hdcore/retry.h"
#include "hdcore/transaction_errors.h"
#include "hdcore/transaction_txn_xattr.h"
#include "hdcore/transaction_write_options.h"
#include "hdcore/transactions_await.h"

namespace hdcore {
namespace {

using txn_await::Await;
using txn_await::AwaitHook;
using txn_await::FirstOpError;
using C = TransactionErrorClass;

constexpr auto kRetryAfterFailedPass = std::chrono::seconds(1);
constexpr auto kUnregisterTimeout = std::chrono::milliseconds(500);
constexpr auto kUnregisterRetry = std::chrono::milliseconds(10);

// A time-out that met a collection the server no longer knows.
bool CollectionOutdated(const base::Error& err) {
  const auto* t = base::As<TimeoutError>(err);
  if (t == nullptr) return false;
  for (const auto& r : t->RetryReasons) {
    if (r == KVCollectionOutdatedRetryReason) return true;
  }
  return false;
}

std::string OrDefault(const std::string& s) { return s.empty() ? "_default" : s; }

}  // namespace

stdLostTransactionCleaner::stdLostTransactionCleaner(const TransactionsConfig& cfg)
    : uuid_(RandomUUIDString()),
      cleanupHooks_(cfg.Internal.CleanUpHooks),
      clientRecordHooks_(cfg.Internal.ClientRecordHooks),
      numAtrs_(clampNumATRs(cfg.Internal.NumATRs)),
      cleanupWindow_(cfg.CleanupWindow),
      keyValueTimeout_(cfg.KeyValueTimeout),
      bucketAgentProvider_(cfg.BucketAgentProvider),
      atrLocationFinder_(cfg.LostCleanupATRLocationProvider),
      cleaner_(stdTransactionsCleanerConfig{cfg.Internal.CleanUpHooks, cfg.CleanupQueueSize,
                                            cfg.BucketAgentProvider, cfg.KeyValueTimeout,
                                            cfg.DurabilityLevel}) {
  std::tie(stop_, stopCancel_) = base::WithCancel(base::Context::Background());
}

stdLostTransactionCleaner::~stdLostTransactionCleaner() { Close(); }

std::unique_ptr<stdLostTransactionCleaner> startLostTransactionCleaner(
    const TransactionsConfig& cfg) {
  auto cleaner = std::make_unique<stdLostTransactionCleaner>(cfg);
  if (cfg.BucketAgentProvider) cleaner->Start();
  return cleaner;
}

void stdLostTransactionCleaner::Start() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (started_ || stopping_) return;
    started_ = true;
  }
  tasks_.Go([this] { start(); });
}

void stdLostTransactionCleaner::start() {
  LogDebugf("Lost transactions {} starting", uuid_);
  fetchExtraCleanupLocations();
  for (;;) {
    newLocation next;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !newLocations_.empty(); });
      if (stopping_) return;
      next = std::move(newLocations_.front());
      newLocations_.pop_front();
    }
    const auto& loc = next.location;
    LogDebugf("Starting new location handler for {}, location {}", uuid_,
              TransactionLostATRLocationString(loc));
    auto agent = bucketAgentProvider_(loc.BucketName);
    if (!agent.ok()) {
      // It stays registered without a loop.
      LogDebugf("Failed to fetch agent for {}, location: {}:, err: {}", uuid_,
                TransactionLostATRLocationString(loc), agent.error().Message());
      continue;
    }
    tasks_.Go([this, a = agent->agent, obo = agent->oboUser, loc,
               shutdown = std::move(next.shutdown)] { perLocation(a, obo, loc, shutdown); });
  }
}

void stdLostTransactionCleaner::fetchExtraCleanupLocations() {
  if (!atrLocationFinder_) return;
  auto locs = atrLocationFinder_();
  if (!locs.ok()) {
    LogDebugf("{} failed to fetch extra cleanup locations: {}", uuid_, locs.error().Message());
    return;
  }
  // AddATRLocation never waits, so any number of them are taken in here.
  for (const auto& loc : *locs) AddATRLocation(loc);
}

void stdLostTransactionCleaner::AddATRLocation(const TransactionLostATRLocation& location) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!locations_ || stopping_ || locations_->count(location) != 0) return;
    auto [shutdown, cancel] = base::WithCancel(stop_);
    locations_->emplace(location, std::move(cancel));
    newLocations_.push_back({location, std::move(shutdown)});
    cv_.notify_all();
  }
  LogDebugf("Adding location {} to lost cleanup for {}", TransactionLostATRLocationString(location),
            uuid_);
}

std::vector<TransactionLostATRLocation> stdLostTransactionCleaner::ATRLocations() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<TransactionLostATRLocation> out;
  if (!locations_) return out;
  for (const auto& [loc, cancel] : *locations_) out.push_back(loc);
  return out;
}

bool stdLostTransactionCleaner::passBegins() {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_) return false;
  ++passes_;
  return true;
}

void stdLostTransactionCleaner::passEnded() {
  std::lock_guard<std::mutex> lock(mu_);
  --passes_;
  cv_.notify_all();
}

void stdLostTransactionCleaner::perLocation(std::shared_ptr<Agent> agent, std::string obo_user,
                                            TransactionLostATRLocation location,
                                            base::Context shutdown) {
  const std::string where = TransactionLostATRLocationString(location);
  for (;;) {
    if (!passBegins()) return;
    LogExf(LogSched, 0, "Running cleanup {} on {}", uuid_, where);
    const base::Error err = process(agent, obo_user, location, shutdown);
    passEnded();
    if (!err) {
      if (shutdown.Done()) return;
      continue;
    }
    LogDebugf("Cleanup failed for {} on {}", uuid_, where);
    if (base::Is(err, ErrCollectionNotFound) || base::Is(err, ErrScopeNotFound)) {
      LogDebugf("Removing {}.{}.{} from lost cleanup {} due to collection no longer existing",
                location.BucketName, OrDefault(location.ScopeName),
                OrDefault(location.CollectionName), uuid_);
      std::lock_guard<std::mutex> lock(mu_);
      if (locations_) {
        if (auto it = locations_->find(location); it != locations_->end()) {
          it->second();
          locations_->erase(it);
        }
      }
      return;
    }
    if (shutdown.WaitFor(kRetryAfterFailedPass)) return;
  }
}

base::Error stdLostTransactionCleaner::process(const std::shared_ptr<Agent>& agent,
                                               const std::string& obo_user,
                                               const TransactionLostATRLocation& location,
                                               const base::Context& shutdown) {
  auto details = processClient(agent, obo_user, location.CollectionName, location.ScopeName, uuid_);
  if (!details.ok()) {
    LogDebugf("Failed to process client {} on {}.{}.{}", uuid_, agent->BucketName(),
              OrDefault(location.ScopeName), OrDefault(location.CollectionName));
    if (CollectionOutdated(details.error())) return ErrCollectionNotFound;
    return details.error();
  }
  const auto& ids = details->AtrsHandledByClient;
  const auto pause = std::chrono::milliseconds(details->CheckAtrEveryNMillis);
  LogDebugf("{} will check {} atrs, check every {} ms", uuid_, ids.size(),
            details->CheckAtrEveryNMillis);
  if (ids.empty()) {
    // More clients than ids: without this wait the next pass would rewrite
    // the record at once, over and over.
    shutdown.WaitFor(pause);
    return base::Error();
  }
  // A whole pause before each read, one read at a time.
  for (const auto& id : ids) {
    if (shutdown.WaitFor(pause)) return base::Error();
    base::Error swept;
    ProcessATR(agent, obo_user, location.CollectionName, location.ScopeName, id,
               [&](auto, auto, const base::Error& err) { swept = err; });
    if (CollectionOutdated(swept)) return ErrCollectionNotFound;
  }
  return base::Error();
}

std::chrono::steady_clock::time_point stdLostTransactionCleaner::kvDeadline() const {
  if (keyValueTimeout_ <= std::chrono::nanoseconds(0)) return {};
  return base::DeadlineAfter(keyValueTimeout_);
}

void stdLostTransactionCleaner::ProcessClient(const std::shared_ptr<Agent>& agent,
                                              const std::string& obo_user,
                                              const std::string& collection,
                                              const std::string& scope,
                                              const std::string& client_id,
                                              const TransactionProcessClientCallback& cb) {
  cb(processClient(agent, obo_user, collection, scope, client_id));
}

base::Result<TransactionClientRecordDetails> stdLostTransactionCleaner::processClient(
    const std::shared_ptr<Agent>& agent, const std::string& obo_user, const std::string& collection,
    const std::string& scope, const std::string& client_id) {
  const std::string bucket = agent->BucketName();
  bool repaired = false;
  for (;;) {
    LogExf(LogSched, 0, "Processing client {} for {}.{}.{}", client_id, bucket, OrDefault(scope),
           OrDefault(collection));
    if (auto err = AwaitHook([&](HookCallback cb) { clientRecordHooks_->BeforeGetRecord(cb); })) {
      const auto c = classifyError(err).Class;
      if (c != C::ErrorClassDocExists && c != C::ErrorClassCasMismatch) return err;
    }
    auto got = lookupWithClock(agent, obo_user, scope, collection, kClientRecordKey, "records");
    if (got.err) {
      if (classifyError(got.err).Class != C::ErrorClassDocNotFound) return got.err;
      if (auto err = createClientRecord(agent, obo_user, collection, scope)) {
        LogDebugf("{} failed to create client record: {}", uuid_, err.Message());
        return err;
      }
      continue;
    }
    const auto& ops = got.res->Ops;
    if (ops.size() < 2) return base::New("short reply reading the client record");
    if (ops[0].Err) {
      if (!repaired && base::Is(ops[0].Err, ErrPathNotFound)) {
        // A record without "records" would never be swept again, and a lost
        // pending attempt there would block its documents for good.
        repaired = true;
        LogDebugf("{} repairing client record without records in {}.{}.{}", uuid_, bucket,
                  OrDefault(scope), OrDefault(collection));
        if (auto err = repairClientRecord(agent, obo_user, collection, scope)) {
          LogDebugf("Failed to get records from client record for {}: {}", uuid_, err.Message());
          return err;
        }
        continue;
      }
      LogDebugf("Failed to get records from client record for {}: {}", uuid_, ops[0].Err.Message());
      return ops[0].Err;
    }
    if (ops[1].Err) {
      LogDebugf("Failed to get hlc from client record for {}: {}", uuid_, ops[1].Err.Message());
      return ops[1].Err;
    }
    auto records = decodeClientRecords(ops[0].Value.view());
    if (!records.ok()) {
      LogDebugf("Failed to unmarshal records from client record for {}: {}", uuid_,
                records.error().Message());
      return records.error();
    }
    auto now_secs = decodeHLCNowSecs(ops[1].Value.view());
    if (!now_secs.ok()) {
      LogDebugf("Failed to parse hlc from client record for {}: {}", uuid_,
                now_secs.error().Message());
      return now_secs.error();
    }
    auto details =
        parseClientRecords(*records, client_id, *now_secs * 1000, numAtrs_, cleanupWindow_);
    if (details.OverrideActive) return details;
    if (auto err = processClientRecord(agent, obo_user, collection, scope, client_id, details)) {
      LogDebugf("{} failed to process client record {}: {}", uuid_, client_id, err.Message());
      return err;
    }
    return details;
  }
}

base::Error stdLostTransactionCleaner::processClientRecord(
    const std::shared_ptr<Agent>& agent, const std::string& obo_user, const std::string& collection,
    const std::string& scope, const std::string& client_id,
    const TransactionClientRecordDetails& details) {
  LogExf(LogSched, 0, "{} processing client record {} for {}.{}.{}", uuid_, client_id,
         agent->BucketName(), OrDefault(scope), OrDefault(collection));
  if (auto err = AwaitHook([&](HookCallback cb) { clientRecordHooks_->BeforeUpdateRecord(cb); })) {
    return err;
  }
  const auto deadline = kvDeadline();
  auto binary = agentSupportsBucketCapBlocking(*agent, BucketCapability::BinaryXattr,
                                               "processClientRecord", deadline);
  if (!binary.ok()) return binary.error();
  return writeRecord(
      agent, obo_user, scope, collection, 0,
      clientRecordUpdateSpecs(client_id, cleanupWindow_, numAtrs_, details.ExpiredClientIDs),
      deadline, *binary);
}

base::Error stdLostTransactionCleaner::createClientRecord(const std::shared_ptr<Agent>& agent,
                                                          const std::string& obo_user,
                                                          const std::string& collection,
                                                          const std::string& scope) {
  LogDebugf("{} creating client record in {}.{}.{}", uuid_, agent->BucketName(), OrDefault(scope),
            OrDefault(collection));
  if (auto err = AwaitHook([&](HookCallback cb) { clientRecordHooks_->BeforeCreateRecord(cb); })) {
    if (classifyError(err).Class != C::ErrorClassDocNotFound) return err;
  }
  const auto deadline = kvDeadline();
  auto binary = agentSupportsBucketCapBlocking(*agent, BucketCapability::BinaryXattr,
                                               "createClientRecord", deadline);
  if (!binary.ok()) return binary.error();
  const auto err = writeRecord(agent, obo_user, scope, collection, kSubdocDocFlagAddDoc,
                               clientRecordCreateSpecs(), deadline, *binary);
  if (!err) return err;
  // Another client made it first.
  const auto c = classifyError(err).Class;
  if (c == C::ErrorClassDocExists || c == C::ErrorClassCasMismatch) return base::Error();
  return err;
}

base::Error stdLostTransactionCleaner::repairClientRecord(const std::shared_ptr<Agent>& agent,
                                                          const std::string& obo_user,
                                                          const std::string& collection,
                                                          const std::string& scope) {
  const auto err = writeRecord(agent, obo_user, scope, collection, 0, clientRecordRepairSpecs(),
                               kvDeadline(), false);
  if (!err) return err;
  // Repaired by another client meanwhile.
  if (classifyError(err).Class == C::ErrorClassPathExists) return base::Error();
  return err;
}

txn_await::Reply<LookupInResult> stdLostTransactionCleaner::lookupWithClock(
    const std::shared_ptr<Agent>& agent, const std::string& obo_user, const std::string& scope,
    const std::string& collection, const std::string& key, const std::string& path) {
  LookupInOptions o;
  o.Key = memd::Bytes(key);
  o.ScopeName = scope;
  o.CollectionName = collection;
  o.User = obo_user;
  o.Deadline = kvDeadline();
  o.Ops = {makeSubDocOp(memd::CmdSubDocGet, kSubdocFlagXattrPath, path),
           makeSubDocOp(memd::CmdSubDocGet, kSubdocFlagXattrPath, "$vbucket.HLC")};
  auto got = Await<LookupInResult>([&](auto cb) { return agent->LookupIn(o, cb); });
  if (got.err) {
    units_.AddError(got.err);
  } else {
    units_.Add(got.res->Internal.ResourceUnits);
  }
  return got;
}

base::Error stdLostTransactionCleaner::writeRecord(
    const std::shared_ptr<Agent>& agent, const std::string& obo_user, const std::string& scope,
    const std::string& collection, uint8_t doc_flags, std::vector<SubDocOp> specs,
    std::chrono::steady_clock::time_point deadline, bool binary) {
  // No durability: a lost heartbeat is written again next pass.
  auto o = txnWriteOptions<MutateInOptions>(kClientRecordKey, scope, collection, 0,
                                            std::chrono::nanoseconds(0), deadline, obo_user);
  o.Flags = doc_flags;
  o.Ops = std::move(specs);
  o.userFlags = binary ? kBinaryCommonFlags : 0;
  auto r = Await<MutateInResult>([&](auto cb) { return agent->MutateIn(o, cb); });
  const auto err = FirstOpError(r);
  if (err) {
    units_.AddError(err);
  } else {
    units_.Add(r.res->Internal.ResourceUnits);
  }
  return err;
}

void stdLostTransactionCleaner::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
    stopping_ = true;
    cv_.notify_all();
  }
  LogDebugf("Lost transactions {} stopping", uuid_);
  stopCancel_();
  if (auto err = RemoveClientFromAllLocations(uuid_)) {
    LogDebugf("Failed to remove client from all buckets: {}", err.Message());
  }
  tasks_.Join();
}

base::Error stdLostTransactionCleaner::RemoveClientFromAllLocations(const std::string& client_id) {
  LocationMap taken;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!locations_) return base::Error();
    taken = std::move(*locations_);
    locations_.reset();
  }
  LogDebugf("Removing {} from all locations", uuid_);
  if (atrLocationFinder_) {
    auto extra = atrLocationFinder_();
    if (!extra.ok()) {
      LogDebugf("Failed to get atr locations for {}: {}", uuid_, extra.error().Message());
      return extra.error();
    }
    for (const auto& loc : *extra) taken.emplace(loc, base::CancelFunc());
  }
  {
    // No pass may write a heartbeat after this client's entry is gone.
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return passes_ == 0; });
  }
  std::mutex kept_mu;  // guards kept
  base::Error kept;
  std::vector<std::thread> removals;
  for (const auto& [loc, cancel] : taken) {
    removals.emplace_back([&, loc = loc] {
      const std::string where = TransactionLostATRLocationString(loc);
      const auto err = unregisterClientRecord(
          loc, client_id, std::chrono::steady_clock::now() + kUnregisterTimeout);
      if (err) {
        LogDebugf("Failed to unregister {} from cleanup record on from location {}: {}", client_id,
                  where, err.Message());
        std::lock_guard<std::mutex> lock(kept_mu);
        kept = err;
      }
      LogInfof("Unregistered {} from cleanup record for location {}", client_id, where);
    });
  }
  for (auto& t : removals) t.join();
  return kept;
}

base::Error stdLostTransactionCleaner::unregisterClientRecord(
    const TransactionLostATRLocation& location, const std::string& client_id,
    std::chrono::steady_clock::time_point deadline) {
  const std::string where = TransactionLostATRLocationString(location);
  LogDebugf("Unregistering client {} for {}, location = {}", client_id, uuid_, where);
  // False once the deadline has come instead.
  auto again = [&] {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= kUnregisterRetry) {
      if (left > std::chrono::nanoseconds(0)) std::this_thread::sleep_for(left);
      return false;
    }
    std::this_thread::sleep_for(kUnregisterRetry);
    return true;
  };
  for (;;) {
    auto provided = bucketAgentProvider_(location.BucketName);
    if (!provided.ok()) {
      LogDebugf("Failed to get agent for {}, location = {}, client = {}: {}", uuid_, where,
                client_id, provided.error().Message());
      if (again()) continue;
      LogDebugf("Timed out fetching agent for {}, location = {}, client = {}", uuid_, where,
                client_id);
      return ErrTimeout;
    }
    const auto& agent = provided->agent;
    if (auto err =
            AwaitHook([&](HookCallback cb) { clientRecordHooks_->BeforeRemoveClient(cb); })) {
      if (base::Is(err, ErrDocumentNotFound) || base::Is(err, ErrPathNotFound)) {
        return base::Error();
      }
      if (again()) continue;
      return ErrTimeout;
    }
    auto binary = agentSupportsBucketCapBlocking(*agent, BucketCapability::BinaryXattr,
                                                 "unregisterClientRecord", deadline);
    if (!binary.ok()) {
      LogDebugf("Failed to schedule remove client {} for {}, location = {}: {}", client_id, uuid_,
                where, binary.error().Message());
      if (again()) continue;
      LogDebugf("Timed out scheduling client removal {} from client record for {}, location = {}",
                client_id, uuid_, where);
      return ErrTimeout;
    }
    const auto err =
        writeRecord(agent, provided->oboUser, location.ScopeName, location.CollectionName, 0,
                    clientRecordRemoveSpecs(client_id), kvDeadline(), *binary);
    if (!err) return err;
    if (base::Is(err, ErrDocumentNotFound) || base::Is(err, ErrPathNotFound)) {
      LogDebugf("Client {} not found in client record for {}, location = {}: {}", client_id, uuid_,
                where, err.Message());
      return base::Error();
    }
    LogDebugf("Failed to remove client {} for {}, location = {}: {}", client_id, uuid_, where,
              err.Message());
    if (again()) continue;
    LogDebugf("Timed out removing client {} from client record for {}, location = {}", client_id,
              uuid_, where);
    return ErrTimeout;
  }
}

std::optional<TransactionResourceUnitResult> stdLostTransactionCleaner::GetAndResetResourceUnits() {
  const auto theirs = cleaner_.GetAndResetResourceUnits();
  const auto own = units_.Take();
  if (!own) return theirs;
  if (!theirs) return own;
  return TransactionResourceUnitResult{own->NumOps + theirs->NumOps,
                                       own->ReadUnits + theirs->ReadUnits,
                                       own->WriteUnits + theirs->WriteUnits};
}

}  // namespace hdcore
