#include <fmt/format.h>

#include "hdcore/agent.h"
#include "hdcore/errors.h"
#include "hdcore/ids.h"
#include "hdcore/logging.h"
#include "hdcore/memd/codes.h"
#include "hdcore/transaction_atr.h"
#include "hdcore/transaction_txn_xattr.h"
#include "hdcore/transactions_await.h"
#include "hdcore/transactions_lost_cleaner.h"

// The sweep of one ATR: which entries expired by the server's clock, and
// their cleanup one after the other.
namespace hdcore {
namespace {

using txn_await::AwaitHook;

std::optional<TransactionAttemptState> EntryState(const std::string& st) {
  static const std::pair<const char*, TransactionAttemptState> kStates[] = {
      {"PENDING", TransactionAttemptState::Pending},
      {"COMMITTED", TransactionAttemptState::Committed},
      {"COMPLETED", TransactionAttemptState::Completed},
      {"ABORTED", TransactionAttemptState::Aborted},
      {"ROLLED_BACK", TransactionAttemptState::RolledBack}};
  for (const auto& [name, state] : kStates) {
    if (st == name) return state;
  }
  return std::nullopt;
}

TransactionDurabilityLevel EntryDurability(const std::string& d) {
  if (d == "n") return TransactionDurabilityLevel::None;
  if (d == "pa") return TransactionDurabilityLevel::MajorityAndPersistToActive;
  if (d == "pm") return TransactionDurabilityLevel::PersistToMajority;
  return TransactionDurabilityLevel::Majority;
}

std::vector<TransactionsDocRecord> DocRecords(const std::vector<jsonAtrMutation>& muts) {
  std::vector<TransactionsDocRecord> out;
  out.reserve(muts.size());
  for (const auto& m : muts) {
    out.push_back({m.CollectionName, m.ScopeName, m.BucketName, m.DocID});
  }
  return out;
}

struct atrRead {
  std::map<std::string, jsonAtrAttempt> entries;
  int64_t nowMs = 0;
};

}  // namespace

void stdLostTransactionCleaner::ProcessATR(const std::shared_ptr<Agent>& agent,
                                           const std::string& obo_user,
                                           const std::string& collection, const std::string& scope,
                                           const std::string& atr_id,
                                           const TransactionProcessATRCallback& cb) {
  const std::string bucket = agent->BucketName();
  auto read = [&]() -> base::Result<atrRead> {
    if (auto err = AwaitHook([&](HookCallback h) { cleanupHooks_->BeforeATRGet(atr_id, h); })) {
      return err;
    }
    auto got = lookupWithClock(agent, obo_user, scope, collection, atr_id, "attempts");
    if (got.err) return got.err;
    const auto& ops = got.res->Ops;
    if (ops.size() < 2) return base::New("short reply reading an ATR");
    if (ops[0].Err) return ops[0].Err;
    if (ops[1].Err) return ops[1].Err;
    auto entries = decodeAtrAttempts(ops[0].Value.view());
    if (!entries.ok()) return entries.error();
    auto now_secs = decodeHLCNowSecs(ops[1].Value.view());
    if (!now_secs.ok()) return now_secs.error();
    return atrRead{std::move(*entries), *now_secs * 1000};
  };
  auto atr = read();
  if (!atr.ok()) {
    if (!base::Is(atr.error(), ErrDocumentNotFound)) {
      LogExf(LogSched, 0, "{} failed to get atr {} on {}.{}.{}", uuid_, atr_id, bucket, scope,
             collection);
    }
    return cb({}, {}, atr.error());
  }
  TransactionProcessATRStats stats;
  std::vector<TransactionsCleanupAttempt> outcomes;
  if (atr->entries.empty()) return cb({}, stats, base::Error());
  LogExf(LogSched, 0, "{} processing {} entries for atr {} on {}.{}.{}", uuid_, atr->entries.size(),
         atr_id, bucket, scope, collection);
  stats.NumEntries = static_cast<int>(atr->entries.size());
  for (const auto& [attempt_id, entry] : atr->entries) {
    if (stop_.Done()) break;
    auto pending_ms = ParseCASToMilliseconds(entry.PendingCAS);
    if (!pending_ms.ok()) {
      // One unreadable entry must not hide the others of its ATR.
      LogDebugf("{} failed to parse CAS value {} for attempt {} on atr {}: {}", uuid_,
                entry.PendingCAS, attempt_id, atr_id, pending_ms.error().Message());
      continue;
    }
    const auto state = EntryState(entry.State);
    if (!state) continue;
    if (*pending_ms + entry.ExpiryTime >= atr->nowMs) continue;
    LogDebugf("{} detected expired attempt {} on atr {}", uuid_, attempt_id, atr_id);
    TransactionsCleanupRequest req;
    req.AttemptID = attempt_id;
    req.AtrID = atr_id;
    req.AtrCollectionName = collection;
    req.AtrScopeName = scope;
    req.AtrBucketName = bucket;
    req.Inserts = DocRecords(entry.Inserts);
    req.Replaces = DocRecords(entry.Replaces);
    req.Removes = DocRecords(entry.Removes);
    req.State = *state;
    req.ForwardCompat = entry.ForwardCompat;
    req.DurabilityLevel = EntryDurability(entry.DurabilityLevel);
    req.Age = std::chrono::milliseconds(atr->nowMs - *pending_ms);
    cleaner_.CleanupAttempt(agent, obo_user, req, false, [&](TransactionsCleanupAttempt out) {
      outcomes.push_back(std::move(out));
    });
    ++stats.NumEntriesExpired;
  }
  cb(std::move(outcomes), stats, base::Error());
}

}  // namespace hdcore
