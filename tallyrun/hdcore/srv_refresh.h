#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "hdcore/agent_config.h"
#include "hdcore/connstr/connstr.h"
#include "hdcore/route_config.h"
#include "hdcore/route_config_watcher.h"

namespace hdcore {

// Where an agent's seeds came from when they were found through DNS SRV.
struct SrvDetails {
  RouteEndpoints Addrs;  // the seed KV endpoints in use
  ::hdcore::SRVRecord Record;
};

// What a refresh needs of the agent.
class SrvAgent {
 public:
  virtual ~SrvAgent() = default;
  virtual bool IsSecure() const = 0;
  virtual void resetConfig() = 0;
  virtual std::vector<RouteConfigWatcher*> routeConfigWatchers() = 0;
  virtual void setSRVAddrs(RouteEndpoints addrs) = 0;
  // A copy, taken under the agent's lock; none without an SRV record.
  virtual std::optional<SrvDetails> srv() = 0;
  // Ends when the agent shuts down.
  virtual base::Context stopped() const = 0;
};

// An SRV answer in the resolver's order; an error when the look-up failed.
using SrvResolver = std::function<base::Result<std::vector<connstr::SrvTarget>>(
    const std::string& service, const std::string& proto, const std::string& name)>;

// The system resolver (an empty answer is no records).
SrvResolver SystemSrvResolver();

// Looks the record up again and, when no answer names a known seed,
// forgets the configuration and seeds the agent with the answer. Empty
// answers are asked again every `retry_wait` until the agent stops.
void AttemptSRVRefresh(SrvAgent& agent, const SrvDetails& details, const SrvResolver& resolve,
                       std::chrono::nanoseconds retry_wait = std::chrono::seconds(10));

// Runs refreshes off the caller's task, one at a time: a trigger while one
// runs is dropped, since that one already looks for fresh seeds.
class SrvRefresher {
 public:
  SrvRefresher(SrvAgent* agent, SrvResolver resolve, std::chrono::nanoseconds retry_wait);
  ~SrvRefresher() { Stop(); }

  // Does nothing without an SRV record or after Stop.
  void MaybeRefresh();
  // Waits for a running refresh; the agent's stop signal must have ended.
  void Stop();

 private:
  SrvAgent* const agent_;  // not owned; outlives this
  const SrvResolver resolve_;
  const std::chrono::nanoseconds retry_wait_;

  std::mutex lock_;  // guards running_, stopped_, worker_
  bool running_ = false;
  bool stopped_ = false;
  std::thread worker_;
};

}  // namespace hdcore
