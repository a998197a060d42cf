#include "toolkit/rest_cluster_config.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "toolkit/env.h"
#include "toolkit/rest_errors.h"

namespace toolkit::rest {

uint16_t Services::GetPort(std::string_view service, bool use_tls) const {
  auto pick = [use_tls](uint16_t plain, uint16_t secure) { return use_tls ? secure : plain; };
  if (service == kServiceAnalytics) return pick(HDAS, HDASSSL);
  if (service == kServiceBackup) return pick(Backup, BackupSSL);
  if (service == kServiceData) return pick(KV, KVSSL);
  if (service == kServiceEventing) return pick(Eventing, EventingSSL);
  if (service == kServiceIndexing) return pick(SecondaryIndex, SecondaryIndexSSL);
  if (service == kServiceManagement) return pick(Management, ManagementSSL);
  if (service == kServiceQuery) return pick(DQL, DQLSSL);
  if (service == kServiceSearch) return pick(FullText, FullTextSSL);
  if (service == kServiceViews) {
    return pick(KV, KVSSL) == 0 ? 0 : pick(Management, ManagementSSL);
  }
  std::fprintf(stderr, "unknown service '%.*s'\n", static_cast<int>(service.size()),
               service.data());
  std::abort();
}

std::string Node::GetHostname(bool use_external) const {
  if (!use_external) return Hostname;
  return AlternateAddresses.External ? AlternateAddresses.External->Hostname : std::string();
}

uint16_t Node::GetPort(std::string_view service, bool use_tls, bool use_external) const {
  if (!use_external) return Services.GetPort(service, use_tls);
  // An external address without its own ports offers nothing.
  const auto& ext = AlternateAddresses.External;
  return ext && ext->Ports ? ext->Ports->GetPort(service, use_tls) : 0;
}

std::string Node::GetQualifiedHostname(std::string_view service, bool use_tls,
                                       bool use_external) const {
  const std::string host = GetHostname(use_external);
  if (host.empty()) return std::string();
  const uint16_t port = GetPort(service, use_tls, use_external);
  if (port == 0) return std::string();
  return fmt::format("{}://{}:{}", use_tls ? "https" : "http", host, port);
}

const Node* ClusterConfig::BootstrapNode() const {
  for (const Node& n : Nodes) {
    if (n.BootstrapNode) return &n;
  }
  return Nodes.empty() ? nullptr : &Nodes.front();
}

void ClusterConfig::FilterOtherNodes() {
  const Node* keep = BootstrapNode();
  if (!keep) return;
  std::vector<Node> one{*keep};
  Nodes.swap(one);
}

namespace {

using nlohmann::json;

uint16_t Port(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return 0;
  const auto v = it->get<int64_t>();
  if (v < 0 || v > std::numeric_limits<uint16_t>::max()) {
    throw std::out_of_range(fmt::format("port {} of \"{}\" out of range", v, key));
  }
  return static_cast<uint16_t>(v);
}

Services DecodeServices(const json& j) {
  Services s;
  if (j.is_null()) return s;
  if (!j.is_object()) throw std::invalid_argument("services is not an object");
  s.CAPI = Port(j, "capi");
  s.CAPISSL = Port(j, "capiSSL");
  s.KV = Port(j, "kv");
  s.KVSSL = Port(j, "kvSSL");
  s.Management = Port(j, "mgmt");
  s.ManagementSSL = Port(j, "mgmtSSL");
  s.FullText = Port(j, "fts");
  s.FullTextSSL = Port(j, "ftsSSL");
  s.SecondaryIndex = Port(j, "indexHttp");
  s.SecondaryIndexSSL = Port(j, "indexHttps");
  s.DQL = Port(j, "dql");
  s.DQLSSL = Port(j, "dqlSSL");
  s.Eventing = Port(j, "eventingAdminPort");
  s.EventingSSL = Port(j, "eventingSSL");
  s.HDAS = Port(j, "hdas");
  s.HDASSSL = Port(j, "hdasSSL");
  s.Backup = Port(j, "backupAPI");
  s.BackupSSL = Port(j, "backupAPIHTTPS");
  return s;
}

std::string Text(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? std::string() : it->get<std::string>();
}

Node DecodeNode(const json& j) {
  if (!j.is_object()) throw std::invalid_argument("node is not an object");
  Node n;
  n.Hostname = Text(j, "hostname");
  if (auto it = j.find("services"); it != j.end()) n.Services = DecodeServices(*it);
  if (auto it = j.find("thisNode"); it != j.end() && !it->is_null())
    n.BootstrapNode = it->get<bool>();
  if (auto alt = j.find("alternateAddresses"); alt != j.end() && alt->is_object()) {
    if (auto ext = alt->find("external"); ext != alt->end() && ext->is_object()) {
      External e;
      e.Hostname = Text(*ext, "hostname");
      if (auto ports = ext->find("ports"); ports != ext->end() && !ports->is_null()) {
        e.Ports = DecodeServices(*ports);
      }
      n.AlternateAddresses.External = std::move(e);
    }
  }
  return n;
}

}  // namespace

base::Result<ClusterConfig> UnmarshalClusterConfig(std::string_view body) {
  try {
    const json j = json::parse(body);
    if (!j.is_object()) throw std::invalid_argument("cluster config is not an object");
    ClusterConfig cfg;
    if (auto it = j.find("rev"); it != j.end() && !it->is_null()) cfg.Revision = it->get<int64_t>();
    if (auto it = j.find("nodesExt"); it != j.end() && !it->is_null()) {
      if (!it->is_array()) throw std::invalid_argument("nodesExt is not a list");
      for (const json& n : *it) cfg.Nodes.push_back(DecodeNode(n));
    }
    return cfg;
  } catch (const std::exception& e) {
    return base::Wrap(base::New(e.what()), "failed to unmarshal response");
  }
}

struct ClusterConfigManager::State {
  std::mutex mu;  // guards config, last, offers, refresh_asked
  std::condition_variable cond;
  std::optional<ClusterConfig> config;
  Clock::time_point last = Clock::now();
  uint64_t offers = 0;
  bool refresh_asked = false;
};

namespace {

// Wakes the waiters on `state` when `ctx` ends, for as long as it lives.
class WakeOnDone {
 public:
  WakeOnDone(const std::shared_ptr<ClusterConfigManager::State>& state, const base::Context& ctx)
      : ctx_(ctx), handle_(ctx.OnDone([weak = std::weak_ptr<ClusterConfigManager::State>(state)] {
          if (auto s = weak.lock()) {
            std::lock_guard<std::mutex> lock(s->mu);
            s->cond.notify_all();
          }
        })) {}
  ~WakeOnDone() { ctx_.RemoveOnDone(handle_); }
  WakeOnDone(const WakeOnDone&) = delete;
  WakeOnDone& operator=(const WakeOnDone&) = delete;

 private:
  base::Context ctx_;
  uint64_t handle_;
};

std::chrono::nanoseconds MaxAgeFromEnv(const base::slog::Logger& logger) {
  if (std::optional<std::chrono::nanoseconds> age = GetDuration(kEnvRestConfigMaxAge)) {
    logger.Info("set max cluster config age", base::slog::Duration("age", *age));
    return *age;
  }
  return std::chrono::seconds(15);
}

}  // namespace

ClusterConfigManager::ClusterConfigManager(const base::slog::Logger& logger)
    : max_age_(MaxAgeFromEnv(logger)), state_(std::make_shared<State>()) {}

std::optional<ClusterConfig> ClusterConfigManager::GetClusterConfig() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->config;
}

base::Error ClusterConfigManager::Update(ClusterConfig config) {
  std::lock_guard<std::mutex> lock(state_->mu);
  base::Error err;
  if (state_->config && config.Revision < state_->config->Revision) {
    err = base::Make<OldClusterConfigError>(config.Revision, state_->config->Revision);
  } else {
    state_->config = std::move(config);
    state_->last = Clock::now();
  }
  ++state_->offers;
  state_->cond.notify_all();
  return err;
}

base::Error ClusterConfigManager::WaitUntilUpdated(const base::Context& ctx) {
  WakeOnDone wake(state_, ctx);
  std::unique_lock<std::mutex> lock(state_->mu);
  const uint64_t seen = state_->offers;
  state_->refresh_asked = true;
  state_->cond.notify_all();
  state_->cond.wait(lock, [&] { return state_->offers != seen || ctx.Done(); });
  if (state_->offers != seen) return base::Error();
  return base::Cause(ctx);
}

void ClusterConfigManager::WaitUntilExpired(const base::Context& ctx) {
  WakeOnDone wake(state_, ctx);
  std::unique_lock<std::mutex> lock(state_->mu);
  for (;;) {
    if (ctx.Done()) return;
    // A request is taken when it is served, not cleared on entry, so one
    // made while the poller was busy is not lost.
    if (state_->refresh_asked) {
      state_->refresh_asked = false;
      return;
    }
    const Clock::time_point expiry = state_->last + max_age_;
    if (Clock::now() >= expiry) return;
    state_->cond.wait_until(lock, expiry);
  }
}

void ClusterConfigManager::MarkRefreshed() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->last = Clock::now();
}

}  // namespace toolkit::rest
