#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "hdcore/task_group.h"
#include "hdcore/transactions_await.h"
#include "hdcore/transactions_client_record.h"
#include "hdcore/transactions_manager.h"

// The lost-transaction cleaner: per location (bucket, scope, collection) a
// loop that heartbeats in the location's client record, takes this client's
// share of the ATR ids and sweeps those ATRs, spread over one cleanup
// window, for entries that expired by the server's clock; each lost attempt
// goes through CleanupAttempt of a private cleaner.
namespace hdcore {

struct TransactionProcessATRStats {
  int NumEntries = 0;         // entries found, skipped ones included
  int NumEntriesExpired = 0;  // entries handed to cleanup
};

using TransactionProcessClientCallback =
    std::function<void(base::Result<TransactionClientRecordDetails>)>;
using TransactionProcessATRCallback = std::function<void(
    std::vector<TransactionsCleanupAttempt>, TransactionProcessATRStats, const base::Error&)>;

// Thread-safe. Each running location has a thread of its own, and so does
// the task that takes new locations; Close ends and joins all of them.
// ProcessClient and ProcessATR block their caller (never call them from a KV
// callback) and call back once, on the calling thread.
class stdLostTransactionCleaner : public lostTransactionCleaner {
 public:
  // REQUIRES: a completed configuration (see InitTransactions).
  explicit stdLostTransactionCleaner(const TransactionsConfig& cfg);
  // Closes.
  ~stdLostTransactionCleaner() override;

  // Starts the task that takes locations; at most once.
  void Start();

  std::vector<TransactionLostATRLocation> ATRLocations() override;
  // Registers a location once; never blocks. Nothing after Close.
  void AddATRLocation(const TransactionLostATRLocation& location) override;
  // Stops every loop, removes this client from every location's record
  // (within 500 ms per location) and joins the threads. A second call does
  // nothing.
  void Close() override;
  std::optional<TransactionResourceUnitResult> GetAndResetResourceUnits() override;

  // Unregisters `client_id` from every known location; the first call closes
  // the location set, later ones return at once with no error.
  base::Error RemoveClientFromAllLocations(const std::string& client_id);
  // Reads (creating or repairing it when needed) and updates the client
  // record of one location for `client_id`.
  void ProcessClient(const std::shared_ptr<Agent>& agent, const std::string& obo_user,
                     const std::string& collection, const std::string& scope,
                     const std::string& client_id, const TransactionProcessClientCallback& cb);
  // Sweeps one ATR for lost entries, walking them by attempt id.
  void ProcessATR(const std::shared_ptr<Agent>& agent, const std::string& obo_user,
                  const std::string& collection, const std::string& scope,
                  const std::string& atr_id, const TransactionProcessATRCallback& cb);

  const std::string& uuid() const { return uuid_; }

 private:
  struct LocationLess {
    bool operator()(const TransactionLostATRLocation& a,
                    const TransactionLostATRLocation& b) const {
      return std::tie(a.BucketName, a.ScopeName, a.CollectionName) <
             std::tie(b.BucketName, b.ScopeName, b.CollectionName);
    }
  };
  struct newLocation {
    TransactionLostATRLocation location;
    base::Context shutdown;
  };
  using LocationMap = std::map<TransactionLostATRLocation, base::CancelFunc, LocationLess>;

  void start();
  void fetchExtraCleanupLocations();
  void perLocation(std::shared_ptr<Agent> agent, std::string obo_user,
                   TransactionLostATRLocation location, base::Context shutdown);
  base::Error process(const std::shared_ptr<Agent>& agent, const std::string& obo_user,
                      const TransactionLostATRLocation& location, const base::Context& shutdown);
  base::Result<TransactionClientRecordDetails> processClient(const std::shared_ptr<Agent>& agent,
                                                             const std::string& obo_user,
                                                             const std::string& collection,
                                                             const std::string& scope,
                                                             const std::string& client_id);
  base::Error createClientRecord(const std::shared_ptr<Agent>& agent, const std::string& obo_user,
                                 const std::string& collection, const std::string& scope);
  base::Error repairClientRecord(const std::shared_ptr<Agent>& agent, const std::string& obo_user,
                                 const std::string& collection, const std::string& scope);
  base::Error processClientRecord(const std::shared_ptr<Agent>& agent, const std::string& obo_user,
                                  const std::string& collection, const std::string& scope,
                                  const std::string& client_id,
                                  const TransactionClientRecordDetails& details);
  base::Error unregisterClientRecord(const TransactionLostATRLocation& location,
                                     const std::string& client_id,
                                     std::chrono::steady_clock::time_point deadline);
  // A lookup of `path` and the vbucket clock; units counted.
  txn_await::Reply<LookupInResult> lookupWithClock(const std::shared_ptr<Agent>& agent,
                                                   const std::string& obo_user,
                                                   const std::string& scope,
                                                   const std::string& collection,
                                                   const std::string& key, const std::string& path);
  // One write of the client record with `specs`; units counted.
  base::Error writeRecord(const std::shared_ptr<Agent>& agent, const std::string& obo_user,
                          const std::string& scope, const std::string& collection,
                          uint8_t doc_flags, std::vector<SubDocOp> specs,
                          std::chrono::steady_clock::time_point deadline, bool binary);
  // A pass may begin only before Close; counted until passEnded.
  bool passBegins();
  void passEnded();
  std::chrono::steady_clock::time_point kvDeadline() const;

  const std::string uuid_;
  const std::shared_ptr<TransactionCleanUpHooks> cleanupHooks_;
  const std::shared_ptr<TransactionClientRecordHooks> clientRecordHooks_;
  const int numAtrs_;
  const std::chrono::nanoseconds cleanupWindow_;
  const std::chrono::nanoseconds keyValueTimeout_;
  const TransactionsBucketAgentProviderFn bucketAgentProvider_;
  const TransactionsLostCleanupATRLocationProviderFn atrLocationFinder_;
  stdTransactionsCleaner cleaner_;

  std::mutex mu_;  // guards locations_, newLocations_, stopping_, passes_, started_, closed_
  std::condition_variable cv_;                            // new locations, stopping_ and passes_
  std::optional<LocationMap> locations_ = LocationMap();  // none once closed
  std::deque<newLocation> newLocations_;  // for the start task, which alone takes them
  bool stopping_ = false;
  int passes_ = 0;  // passes in progress over all locations
  bool started_ = false;
  bool closed_ = false;
  base::Context stop_;
  base::CancelFunc stopCancel_;
  TaskGroup tasks_;  // the start task and the location loops

  cleanupResourceUnits units_;
};

// Builds the cleaner and starts its task.
std::unique_ptr<stdLostTransactionCleaner> startLostTransactionCleaner(
    const TransactionsConfig& cfg);

}  // namespace hdcore
