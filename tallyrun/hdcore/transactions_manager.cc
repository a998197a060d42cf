#include "hdcore/transactions_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <future>

#include "hdcore/agent.h"
#include "hdcore/ids.h"
#include "hdcore/logging.h"
#include "hdcore/transactions_lost_cleaner.h"

namespace hdcore {
namespace {

std::string OrDefault(const std::string& s) { return s.empty() ? "_default" : s; }

std::string Dur(std::chrono::nanoseconds d) {
  const double secs = std::chrono::duration<double>(d).count();
  if (d.count() % 1000000000 == 0) return fmt::format("{}s", d.count() / 1000000000);
  return fmt::format("{}s", secs);
}

std::string MaybeRedacted(std::string text) {
  const RedactionLevel level = LogRedactionLevel();
  if (level == RedactPartial || level == RedactFull) return "<md>" + text + "</md>";
  return text;
}

const void* FnAddress(bool set, const void* owner) { return set ? owner : nullptr; }

}  // namespace

std::string TransactionATRLocationString(const TransactionATRLocation& loc) {
  std::string text;
  if (loc.Agent) {
    text = loc.Agent->BucketName() + "." + OrDefault(loc.ScopeName) + "." +
           OrDefault(loc.CollectionName);
  }
  return MaybeRedacted(std::move(text));
}

std::string TransactionLostATRLocationString(const TransactionLostATRLocation& loc) {
  std::string text;
  if (!loc.BucketName.empty()) {
    text = loc.BucketName + "." + OrDefault(loc.ScopeName) + "." + OrDefault(loc.CollectionName);
  }
  return MaybeRedacted(std::move(text));
}

std::string TransactionsConfig::String() const {
  return fmt::format(
      "CustomATRLocation:{} ExpirationTime:{} DurabilityLevel:{} KeyValueTimeout:{} "
      "CleanupWindow:{} CleanupClientAttempts:{} CleanupLostAttempts:{} CleanupQueueSize:{} "
      "BucketAgentProvider:{} LostCleanupATRLocationProvider:{} Internal:{{EnableNonFatalGets:{} "
      "EnableParallelUnstaging:{} EnableExplicitATRs:{} NumATRs:{} UnstagingParallelismLimit:{}}}",
      TransactionATRLocationString(CustomATRLocation), Dur(ExpirationTime),
      TransactionDurabilityLevelName(DurabilityLevel), Dur(KeyValueTimeout), Dur(CleanupWindow),
      CleanupClientAttempts, CleanupLostAttempts, CleanupQueueSize,
      fmt::ptr(FnAddress(static_cast<bool>(BucketAgentProvider), &BucketAgentProvider)),
      fmt::ptr(FnAddress(static_cast<bool>(LostCleanupATRLocationProvider),
                         &LostCleanupATRLocationProvider)),
      Internal.EnableNonFatalGets, Internal.EnableParallelUnstaging, Internal.EnableExplicitATRs,
      Internal.NumATRs, Internal.UnstagingParallelismLimit);
}

std::string TransactionOptionsString(const TransactionOptions* opts) {
  if (opts == nullptr) return "<nil>";
  return fmt::format(
      "CustomATRLocation:{} ExpirationTime:{} DurabilityLevel:{} KeyValueTimeout:{} "
      "BucketAgentProvider:{} TransactionLogger:{} ",
      TransactionATRLocationString(opts->CustomATRLocation), Dur(opts->ExpirationTime),
      TransactionDurabilityLevelName(opts->DurabilityLevel), Dur(opts->KeyValueTimeout),
      fmt::ptr(FnAddress(static_cast<bool>(opts->BucketAgentProvider), &opts->BucketAgentProvider)),
      fmt::ptr(opts->TransactionLogger.get()));
}

base::Result<std::shared_ptr<TransactionsManager>> InitTransactions(TransactionsConfig* config) {
  LogInfof("Initializing transactions: {}", config ? config->String() : "<nil>");
  TransactionsConfig defaults;
  defaults.ExpirationTime = std::chrono::seconds(10);
  defaults.DurabilityLevel = TransactionDurabilityLevel::Majority;
  defaults.KeyValueTimeout = std::chrono::milliseconds(2500);
  defaults.CleanupWindow = std::chrono::seconds(60);
  defaults.CleanupClientAttempts = true;
  defaults.CleanupLostAttempts = true;
  defaults.BucketAgentProvider = [](const std::string&) -> base::Result<TransactionBucketAgent> {
    return base::New("no bucket agent provider was specified");
  };
  TransactionsConfig local;
  TransactionsConfig& cfg = config ? *config : local;
  if (!config) local = defaults;
  if (cfg.ExpirationTime.count() == 0) cfg.ExpirationTime = defaults.ExpirationTime;
  if (cfg.KeyValueTimeout.count() == 0) cfg.KeyValueTimeout = defaults.KeyValueTimeout;
  if (cfg.CleanupWindow.count() == 0) cfg.CleanupWindow = defaults.CleanupWindow;
  if (cfg.CleanupQueueSize == 0) cfg.CleanupQueueSize = 100000;
  if (cfg.Internal.NumATRs == 0) cfg.Internal.NumATRs = 1024;
  if (!cfg.BucketAgentProvider) cfg.BucketAgentProvider = defaults.BucketAgentProvider;
  if (!cfg.Internal.Hooks) cfg.Internal.Hooks = std::make_shared<TransactionDefaultHooks>();
  if (!cfg.Internal.CleanUpHooks) {
    cfg.Internal.CleanUpHooks = std::make_shared<TransactionDefaultCleanupHooks>();
  }
  if (!cfg.Internal.ClientRecordHooks) {
    cfg.Internal.ClientRecordHooks = std::make_shared<TransactionDefaultClientRecordHooks>();
  }
  std::unique_ptr<TransactionsCleaner> cleaner;
  if (cfg.CleanupClientAttempts) {
    auto std_cleaner = std::make_unique<stdTransactionsCleaner>(stdTransactionsCleanerConfig{
        cfg.Internal.CleanUpHooks, cfg.CleanupQueueSize, cfg.BucketAgentProvider,
        cfg.KeyValueTimeout, cfg.DurabilityLevel});
    std_cleaner->Start();
    cleaner = std::move(std_cleaner);
  } else {
    cleaner = std::make_unique<noopTransactionsCleaner>();
  }
  std::unique_ptr<lostTransactionCleaner> lost;
  if (cfg.CleanupLostAttempts) {
    lost = startLostTransactionCleaner(cfg);
  } else {
    lost = std::make_unique<noopLostTransactionCleaner>();
  }
  return std::make_shared<TransactionsManager>(cfg, std::move(cleaner), std::move(lost));
}

TransactionsManager::TransactionsManager(TransactionsConfig config,
                                         std::unique_ptr<TransactionsCleaner> cleaner,
                                         std::unique_ptr<lostTransactionCleaner> lost)
    : config_(std::move(config)), cleaner_(std::move(cleaner)), lostCleanup_(std::move(lost)) {
  if (config_.CleanupLostAttempts && config_.CustomATRLocation.Agent) {
    addLostCleanupLocation(config_.CustomATRLocation.Agent->BucketName(),
                           config_.CustomATRLocation.ScopeName,
                           config_.CustomATRLocation.CollectionName);
  }
}

transactionConfig TransactionsManager::baseConfig(std::string id,
                                                  std::shared_ptr<TransactionLogger> logger,
                                                  TransactionResourceUnitCallback units) {
  transactionConfig t;
  t.transactionID = std::move(id);
  t.durabilityLevel = config_.DurabilityLevel;
  t.keyValueTimeout = config_.KeyValueTimeout;
  t.atrLocation = config_.CustomATRLocation;
  t.bucketAgentProvider = config_.BucketAgentProvider;
  t.hooks = config_.Internal.Hooks;
  t.recordResourceUnit = std::move(units);
  if (!logger) logger = std::make_shared<NoopTransactionLogger>(LogInfo);
  t.logger = internalTransactionLogWrapper(std::move(logger), t.transactionID.substr(0, 5));
  t.startTime = std::chrono::steady_clock::now();
  t.expiryTime = t.startTime + config_.ExpirationTime;
  t.unstagingParallelismLimit = config_.Internal.UnstagingParallelismLimit;
  t.enableNonFatalGets = config_.Internal.EnableNonFatalGets;
  t.enableParallelUnstaging = config_.Internal.EnableParallelUnstaging;
  t.enableExplicitATRs = config_.Internal.EnableExplicitATRs;
  t.addCleanupRequest = [this](TransactionsCleanupRequest req) {
    return addCleanupRequest(std::move(req));
  };
  t.addLostCleanupLocation = [this](const std::string& b, const std::string& s,
                                    const std::string& c) { addLostCleanupLocation(b, s, c); };
  return t;
}

base::Result<std::shared_ptr<Transaction>> TransactionsManager::BeginTransaction(
    const TransactionOptions* opts) {
  LogDebugf("Beginning transaction: {}", TransactionOptionsString(opts));
  transactionConfig t = baseConfig(RandomUUIDString(), opts ? opts->TransactionLogger : nullptr,
                                   opts ? opts->Internal.ResourceUnitCallback : nullptr);
  if (opts) {
    if (opts->ExpirationTime.count() != 0) t.expiryTime = t.startTime + opts->ExpirationTime;
    if (opts->DurabilityLevel != TransactionDurabilityLevel::Unset) {
      t.durabilityLevel = opts->DurabilityLevel;
    }
    if (opts->KeyValueTimeout.count() != 0) t.keyValueTimeout = opts->KeyValueTimeout;
    if (opts->BucketAgentProvider) t.bucketAgentProvider = opts->BucketAgentProvider;
    if (opts->Internal.Hooks) t.hooks = opts->Internal.Hooks;
    if (opts->CustomATRLocation.Agent) t.atrLocation = opts->CustomATRLocation;
  }
  return std::make_shared<Transaction>(std::move(t));
}

base::Result<std::shared_ptr<Transaction>> TransactionsManager::ResumeTransactionAttempt(
    std::string_view serialized, const ResumeTransactionOptions* opts) {
  auto rec = decodeSerializedAttempt(serialized);
  if (!rec.ok()) return rec.error();
  if (rec->TransactionID.empty()) return base::New("invalid txn data - no transaction id");
  if (rec->DurabilityLevel.empty()) return base::New("invalid txn data - no durability level");
  if (rec->TimeLeftMs <= 0) return base::New("invalid txn data - time left must be greater than 0");
  if (rec->KvTimeoutMs <= 0) {
    return base::New("invalid txn data - operation timeout must be greater than 0");
  }
  if (rec->NumAtrs < 1 || rec->NumAtrs > 1024) {
    return base::New("invalid txn data - num atrs must be greater than 0 and less than 1024");
  }
  TransactionATRLocation location;
  if (!rec->AtrBucket.empty() && rec->AtrID.empty()) {
    auto agent = config_.BucketAgentProvider(rec->AtrBucket);
    if (!agent.ok()) return agent.error();
    location = {agent->agent, agent->oboUser, rec->AtrScope, rec->AtrCollection};
  }
  static const std::pair<const char*, TransactionDurabilityLevel> kLevels[] = {
      {"NONE", TransactionDurabilityLevel::None},
      {"UNSET", TransactionDurabilityLevel::Unset},
      {"MAJORITY", TransactionDurabilityLevel::Majority},
      {"PERSIST_TO_MAJORITY", TransactionDurabilityLevel::PersistToMajority},
      {"MAJORITY_AND_PERSIST_TO_ACTIVE", TransactionDurabilityLevel::MajorityAndPersistToActive}};
  const auto level = std::find_if(std::begin(kLevels), std::end(kLevels),
                                  [&](const auto& l) { return rec->DurabilityLevel == l.first; });
  if (level == std::end(kLevels)) return base::New("invalid durability level string");

  transactionConfig t = baseConfig(rec->TransactionID, opts ? opts->TransactionLogger : nullptr,
                                   opts ? opts->ResourceUnitCallback : nullptr);
  t.expiryTime = t.startTime + std::chrono::milliseconds(rec->TimeLeftMs);
  t.keyValueTimeout = std::chrono::milliseconds(rec->KvTimeoutMs);
  t.durabilityLevel = level->second;
  t.atrLocation = location;
  if (opts && opts->BucketAgentProvider) t.bucketAgentProvider = opts->BucketAgentProvider;
  auto txn = std::make_shared<Transaction>(std::move(t));
  if (auto err = txn->resumeAttempt(*rec, config_.BucketAgentProvider)) return err;
  return txn;
}

base::Error TransactionsManager::Close() {
  cleaner_->Close();
  lostCleanup_->Close();
  return base::Error();
}

bool TransactionsManager::addCleanupRequest(TransactionsCleanupRequest req) {
  return cleaner_->AddRequest(std::move(req));
}

void TransactionsManager::addLostCleanupLocation(const std::string& bucket,
                                                 const std::string& scope,
                                                 const std::string& collection) {
  if (!config_.CleanupLostAttempts) return;
  // AddATRLocation never waits, so the attempt that registers its ATR is not
  // held up and no task is needed.
  lostCleanup_->AddATRLocation(TransactionLostATRLocation{bucket, scope, collection});
}

TransactionGetResult TransactionsManagerInternal::CreateGetResult(
    const TransactionCreateGetResultOptions& opts) const {
  TransactionGetResult out;
  out.agent = opts.Agent;
  out.oboUser = opts.OboUser;
  out.scopeName = opts.ScopeName;
  out.collectionName = opts.CollectionName;
  out.key = opts.Key;
  out.Cas = opts.Cas;
  out.Meta = opts.Meta;
  return out;
}

void TransactionsManagerInternal::ForceCleanupQueue(
    std::function<void(std::vector<TransactionsCleanupAttempt>)> cb) {
  parent_->cleaner_->ForceCleanupQueue(std::move(cb));
}
uint32_t TransactionsManagerInternal::CleanupQueueLength() {
  return static_cast<uint32_t>(parent_->cleaner_->QueueLength());
}
std::optional<TransactionResourceUnitResult>
TransactionsManagerInternal::CleanupThreadGetAndResetResourceUnits() {
  return parent_->cleaner_->GetAndResetResourceUnits();
}
std::vector<TransactionLostATRLocation> TransactionsManagerInternal::CleanupLocations() {
  return parent_->lostCleanup_->ATRLocations();
}
std::optional<TransactionResourceUnitResult>
TransactionsManagerInternal::LostCleanupGetAndResetResourceUnits() {
  return parent_->lostCleanup_->GetAndResetResourceUnits();
}

base::Result<bool> agentSupportsBucketCapBlocking(Agent& agent, BucketCapability cap,
                                                  const std::string& op_name,
                                                  std::chrono::steady_clock::time_point deadline) {
  auto done = std::make_shared<std::promise<base::Result<bool>>>();
  auto fut = done->get_future();
  auto op = agent.kv_mux().BlockUntilFirstConfig(
      deadline, op_name,
      [cap, done](std::shared_ptr<const KvMuxState> state, const base::Error& err) {
        if (err) {
          done->set_value(err);
          return;
        }
        done->set_value(state->BucketCapabilityStatus(cap) == CapabilityStatus::Supported);
      });
  if (!op.ok()) return op.error();
  return fut.get();
}

}  // namespace hdcore
