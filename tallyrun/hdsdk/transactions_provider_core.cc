#include "hdsdk/transactions_provider_core.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <future>
#include <thread>

#include "hdsdk/bucket.h"
#include "hdsdk/collection.h"
#include "hdsdk/connection_manager.h"
#include "hdsdk/logging.h"
#include "hdsdk/transaction_attempt_context.h"
#include "hdsdk/transaction_errors.h"
#include "hdsdk/transaction_log_collector.h"

namespace hdsdk {

namespace {

using hdcore::TransactionErrorReason;

std::string DurationText(std::chrono::nanoseconds d) {
  return fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

std::chrono::nanoseconds TransactionRetryDelay(int n) {
  const double ms = std::clamp(std::pow(2.0, n), 1.0, 100.0);
  return std::chrono::nanoseconds(static_cast<int64_t>(ms * 1e6));
}

base::Result<std::shared_ptr<TransactionsProviderCore>> TransactionsProviderCore::Init(
    const TransactionsConfig& config, TransactionsAgentSource agents,
    std::chrono::nanoseconds kv_timeout, std::string preferred_server_group,
    const Cluster* cluster) {
  TransactionsConfig cfg = config;
  if (cfg.DurabilityLevel == hdcore::TransactionDurabilityLevel::Unset) {
    cfg.DurabilityLevel = hdcore::TransactionDurabilityLevel::Majority;
  }
  if (cfg.QueryConfig.ScanConsistency == 0) cfg.QueryConfig.ScanConsistency = 2;

  hdcore::TransactionsConfig core;
  if (cfg.MetadataCollection) {
    const TransactionKeyspace& ks = *cfg.MetadataCollection;
    if (base::Error err = agents.OpenBucket(ks.BucketName)) return err;
    auto agent = agents.GetAgent(ks.BucketName);
    if (!agent) return base::New("bucket not yet connected");
    core.CustomATRLocation = {agent, "", ks.ScopeName, ks.CollectionName};
    auto& watched = cfg.CleanupConfig.CleanupCollections;
    // The metadata collection is always watched for lost attempts.
    if (std::find(watched.begin(), watched.end(), ks) == watched.end()) watched.push_back(ks);
  }

  std::shared_ptr<TransactionsProviderCore> p(new TransactionsProviderCore(
      cfg, std::move(agents), std::move(preferred_server_group), cluster));
  p->hooksWrapper_ =
      cfg.Internal.Hooks ? NewCoreTxnsHooksWrapper(cfg.Internal.Hooks) : NewNoopHooksWrapper();
  core.Internal.Hooks = p->hooksWrapper_;
  if (cfg.Internal.CleanupHooks) {
    core.Internal.CleanUpHooks = NewCoreTxnsCleanupHooksWrapper(cfg.Internal.CleanupHooks);
  }
  if (cfg.Internal.ClientRecordHooks) {
    core.Internal.ClientRecordHooks = NewCoreTxnsClientRecordHooksWrapper(
        cfg.Internal.ClientRecordHooks, cfg.Internal.CleanupHooks);
  }
  for (const auto& ks : cfg.CleanupConfig.CleanupCollections) {
    p->cleanupCollections_.push_back({ks.BucketName, ks.ScopeName, ks.CollectionName});
  }
  core.ExpirationTime = cfg.Timeout;
  core.DurabilityLevel = cfg.DurabilityLevel;
  core.KeyValueTimeout = kv_timeout;
  core.CleanupWindow = cfg.CleanupConfig.CleanupWindow;
  core.CleanupClientAttempts = !cfg.CleanupConfig.DisableClientAttemptCleanup;
  core.CleanupLostAttempts = !cfg.CleanupConfig.DisableLostAttemptCleanup;
  core.CleanupQueueSize = cfg.CleanupConfig.CleanupQueueSize;
  // The provider owns the manager and closes it first, so a raw pointer
  // outlives every call the manager makes.
  TransactionsProviderCore* self = p.get();
  core.BucketAgentProvider = [self](const std::string& bucket) {
    return self->agentProvider(bucket);
  };
  core.LostCleanupATRLocationProvider =
      [self]() -> base::Result<std::vector<hdcore::TransactionLostATRLocation>> {
    return self->cleanupCollections_;
  };
  core.Internal.EnableNonFatalGets = false;
  core.Internal.EnableParallelUnstaging = true;
  core.Internal.EnableExplicitATRs = false;
  core.Internal.NumATRs = cfg.Internal.NumATRs;
  core.Internal.UnstagingParallelismLimit = 1000;
  auto mgr = hdcore::InitTransactions(&core);
  if (!mgr.ok()) return mgr.error();
  p->txns_ = std::move(*mgr);
  return p;
}

base::Result<hdcore::TransactionBucketAgent> TransactionsProviderCore::agentProvider(
    const std::string& bucket) {
  if (base::Error err = agents_.OpenBucket(bucket)) return err;
  return hdcore::TransactionBucketAgent{agents_.GetAgent(bucket), ""};
}

base::Error TransactionsProviderCore::close() {
  std::call_once(closed_, [this] { closeErr_ = txns_->Close(); });
  return closeErr_;
}

TransactionCleanupAttempt cleanupAttemptFromCore(const hdcore::TransactionsCleanupAttempt& a) {
  TransactionCleanupAttempt out{a.Success,           a.IsReqular,    a.AttemptID,     a.AtrID,
                                a.AtrCollectionName, a.AtrScopeName, a.AtrBucketName, std::nullopt};
  if (!a.Request) return out;
  auto records = [](const std::vector<hdcore::TransactionsDocRecord>& in) {
    std::vector<TransactionDocRecord> recs;
    recs.reserve(in.size());
    for (const auto& r : in) recs.push_back({r.CollectionName, r.ScopeName, r.BucketName, r.ID});
    return recs;
  };
  const hdcore::TransactionsCleanupRequest& r = *a.Request;
  out.Request = TransactionCleanupRequest{r.AttemptID,
                                          r.AtrID,
                                          r.AtrCollectionName,
                                          r.AtrScopeName,
                                          r.AtrBucketName,
                                          records(r.Inserts),
                                          records(r.Replaces),
                                          records(r.Removes),
                                          static_cast<int>(r.State),
                                          {}};
  return out;
}

base::Result<TransactionResult> TransactionsProviderCore::Run(const AttemptFunc& fn,
                                                              const TransactionOptions* opts,
                                                              bool single_query) {
  TransactionOptions o;
  if (opts != nullptr) {
    o = *opts;
  } else {
    o.DurabilityLevel = config_.DurabilityLevel;
    o.Timeout = config_.Timeout;
  }
  hdcore::TransactionOptions core;
  if (o.MetadataCollection != nullptr) {
    const Collection& c = *o.MetadataCollection;
    auto agent = c.Bucket().connectionManager().connection(c.Bucket().Name());
    if (!agent.ok()) return agent.error();
    core.CustomATRLocation = {*agent, "", c.ScopeName(), c.Name()};
  }
  auto logger = std::make_shared<TransactionLogCollector>();
  core.DurabilityLevel = o.DurabilityLevel;
  core.ExpirationTime = o.Timeout;
  core.TransactionLogger = logger;
  // A wrapper per run: its attempt context is this run's alone.
  std::shared_ptr<transactionHooksWrapper> hooks = hooksWrapper_;
  if (o.Internal.Hooks) {
    hooks = NewCoreTxnsHooksWrapper(o.Internal.Hooks);
  } else if (config_.Internal.Hooks) {
    hooks = NewCoreTxnsHooksWrapper(config_.Internal.Hooks);
  }
  if (hooks != hooksWrapper_) core.Internal.Hooks = hooks;
  // The wrapper keeps the last attempt's context, which holds the
  // transaction, which holds a per-run wrapper: let go of it when the run
  // ends, or every run with its own hooks leaks.
  internal::ScopeExit release_context([&hooks] { hooks->SetAttemptContext({}); });
  auto begun = txns_->BeginTransaction(&core);
  if (!begun.ok()) return begun.error();
  std::shared_ptr<hdcore::Transaction> txn = *begun;
  logger->setTxnID(txn->ID());

  for (int n = 0;;) {
    if (base::Error err = txn->NewAttempt()) return err;
    const std::string attempt_id = txn->Attempt().ID;
    LogExf(LogDebug, 1, "New transaction attempt starting for {}, {}", txn->ID(), attempt_id);
    logger->logExf(attempt_id, hdcore::LogInfo, "New transaction attempt starting");
    TransactionAttemptContext ctx(
        txn, cluster_, hooks->Hooks(),
        static_cast<QueryScanConsistency>(config_.QueryConfig.ScanConsistency), logger, attempt_id,
        preferredServerGroup_);
    hooks->SetAttemptContext(ctx);

    // An exception from the function would otherwise leave the attempt
    // pending, its staged documents blocked until lost-attempt cleanup: it
    // rolls back as a returned error would, then goes on to the caller.
    std::exception_ptr thrown;
    base::Error err;
    try {
      err = fn(ctx);
    } catch (const std::exception& e) {
      thrown = std::current_exception();
      err = base::Errorf("transaction function threw: {}", e.what());
    } catch (...) {
      thrown = std::current_exception();
      err = base::New("transaction function threw");
    }
    if (!single_query) {
      if (err) {
        logger->logExf(attempt_id, hdcore::LogInfo,
                       "Lambda returned error and not single query mode");
        if (base::As<TransactionOperationFailedError>(err) == nullptr) {
          TransactionFailureDecision d;
          d.shouldNotRetry = true;
          d.reason = TransactionErrorReason::ReasonFailed;
          d.cause = err;
          d.shouldNotCommit = true;
          err = operationFailed(d, &ctx);
        }
      }
      if (txn->CanCommit()) err = ctx.commit();
      if (txn->ShouldRollback()) {
        if (base::Error rerr = ctx.rollback()) {
          LogExf(LogWarn, 1, "rollback after error failed: {}", rerr.Message());
        }
      }
    }
    if (thrown) std::rethrow_exception(thrown);

    const TransactionErrorReason reason = txn->FinalErrorToRaise();
    if (txn->ShouldRetry() && reason != TransactionErrorReason::ReasonNone) {
      LogExf(LogDebug, 1, "retrying lambda after backoff");
      const auto delay = TransactionRetryDelay(++n);
      logger->logExf(attempt_id, hdcore::LogInfo, "Will retry lambda after {}",
                     DurationText(delay));
      std::this_thread::sleep_for(delay);
      continue;
    }

    base::Error cause = err;
    if (const auto* failed = base::As<TransactionOperationFailedError>(err)) {
      cause = failed->InternalUnwrap();
    }
    const TransactionAttemptStatus state = ctx.attempt();
    TransactionResult result;
    result.TransactionID = txn->ID();
    result.Logs = logger->Logs();
    switch (reason) {
      case TransactionErrorReason::ReasonNone:
        if (single_query && err) return err;
        result.UnstagingComplete = state.State == hdcore::TransactionAttemptState::Completed;
        return result;
      case TransactionErrorReason::ReasonFailed:
        return base::Make<TransactionFailedError>(cause, std::move(result));
      case TransactionErrorReason::ReasonExpired:
        if (!state.PreExpiryAutoRollback) {
          return base::Make<TransactionExpiredError>(std::move(result));
        }
        return base::Make<TransactionFailedError>(cause, std::move(result));
      case TransactionErrorReason::ReasonCommitAmbiguous:
        return base::Make<TransactionCommitAmbiguousError>(cause, std::move(result));
      case TransactionErrorReason::ReasonFailedPostCommit:
        return result;
    }
    return base::New("invalid final transaction state");
  }
}

std::vector<TransactionCleanupAttempt> TransactionsProviderCore::ForceCleanupQueue() {
  std::promise<std::vector<hdcore::TransactionsCleanupAttempt>> slot;
  auto done = slot.get_future();
  txns_->Internal().ForceCleanupQueue(
      [&slot](std::vector<hdcore::TransactionsCleanupAttempt> list) {
        slot.set_value(std::move(list));
      });
  std::vector<TransactionCleanupAttempt> out;
  for (const auto& a : done.get()) out.push_back(cleanupAttemptFromCore(a));
  return out;
}

int TransactionsProviderCore::CleanupQueueLength() {
  return static_cast<int>(txns_->Internal().CleanupQueueLength());
}

bool TransactionsProviderCore::ClientCleanupEnabled() {
  return txns_->Config().CleanupClientAttempts;
}

std::vector<TransactionLostATRLocation> TransactionsProviderCore::CleanupLocations() {
  std::vector<TransactionLostATRLocation> out;
  for (const auto& l : txns_->Internal().CleanupLocations()) {
    out.push_back({l.BucketName, l.ScopeName, l.CollectionName});
  }
  return out;
}

}  // namespace hdsdk
