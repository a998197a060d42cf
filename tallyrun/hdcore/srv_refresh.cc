#include "hdcore/srv_refresh.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <utility>

#include "hdcore/logging.h"

namespace hdcore {
namespace {

std::string RecordText(const SRVRecord& r) {
  return fmt::format("{{Proto:{} Scheme:{} Host:{}}}", r.Proto, r.Scheme, r.Host);
}

std::string EndpointText(const RouteEndpoint& ep) {
  return fmt::format("{{Address:{} IsSeedNode:{}}}", ep.Address, ep.IsSeedNode);
}

}  // namespace

SrvResolver SystemSrvResolver() {
  return [](const std::string& service, const std::string& proto,
            const std::string& name) -> base::Result<std::vector<connstr::SrvTarget>> {
    return connstr::LookupSrv(service, proto, name);
  };
}

void AttemptSRVRefresh(SrvAgent& agent, const SrvDetails& details, const SrvResolver& resolve,
                       std::chrono::nanoseconds retry_wait) {
  LogInfof("Refreshing SRV record: {}", RecordText(details.Record));
  std::vector<connstr::SrvTarget> records;
  while (true) {
    auto got = resolve(details.Record.Scheme, details.Record.Proto, details.Record.Host);
    if (!got.ok()) {
      const std::string text = got.error().Message();
      if (LogRedactionLevel() == RedactFull) {
        LogInfof("Failed to lookup SRV record: {}", RedactSystemData(text));
      } else {
        LogInfof("Failed to lookup SRV record: {}", text);
      }
      return;
    }
    if (!got.value().empty()) {
      records = std::move(got).value();
      break;
    }
    if (agent.stopped().WaitFor(retry_wait)) return;
  }

  const bool secure = agent.IsSecure();
  std::vector<RouteEndpoint> known =
      secure ? details.Addrs.SSLEndpoints : details.Addrs.NonSSLEndpoints;
  std::vector<std::string> shown;
  for (const auto& ep : known) {
    shown.push_back(LogRedactionLevel() == RedactFull
                        ? EndpointText({RedactSystemData(EndpointText(ep)), ep.IsSeedNode})
                        : EndpointText(ep));
  }
  LogInfof("Found new addrs for SRV record: [{}]", fmt::join(shown, " "));

  std::vector<std::string> addrs;
  for (const auto& rec : records) {
    std::string target = rec.Target;
    if (!target.empty() && target.back() == '.') target.pop_back();
    addrs.push_back(fmt::format("{}:{}", target, rec.Port));
  }
  for (const auto& addr : addrs) {
    for (const auto& ep : known) {
      if (ep.Address == addr) {
        LogInfof("Found already known matching address, not refreshing system");
        return;
      }
    }
  }
  LogInfof("No matching address known, refreshing system");
  agent.resetConfig();

  RouteEndpoints fresh;
  for (const auto& addr : addrs) {
    (secure ? fresh.SSLEndpoints : fresh.NonSSLEndpoints).push_back({addr, true});
  }
  RouteConfig seed;
  seed.revID = -1;
  seed.kvServerList = fresh;
  for (RouteConfigWatcher* w : agent.routeConfigWatchers()) w->OnNewRouteConfig(seed);
  agent.setSRVAddrs(std::move(fresh));
}

SrvRefresher::SrvRefresher(SrvAgent* agent, SrvResolver resolve,
                           std::chrono::nanoseconds retry_wait)
    : agent_(agent), resolve_(std::move(resolve)), retry_wait_(retry_wait) {}

void SrvRefresher::MaybeRefresh() {
  std::optional<SrvDetails> details = agent_->srv();
  if (!details) return;
  std::lock_guard<std::mutex> lock(lock_);
  if (stopped_ || running_) return;
  running_ = true;
  // The previous refresh has ended (running_ was false): reap its thread.
  if (worker_.joinable()) worker_.join();
  worker_ = std::thread([this, d = std::move(*details)] {
    AttemptSRVRefresh(*agent_, d, resolve_, retry_wait_);
    std::lock_guard<std::mutex> done(lock_);
    running_ = false;
  });
}

void SrvRefresher::Stop() {
  std::thread worker;
  {
    std::lock_guard<std::mutex> lock(lock_);
    stopped_ = true;
    worker = std::move(worker_);
  }
  if (worker.joinable()) worker.join();
}

}  // namespace hdcore
