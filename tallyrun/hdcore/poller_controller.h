#pragma once

// Keeps an agent's cluster configuration current. Typical use by an agent:
//
//   auto fetcher = newKVCPConfigFetcher(kvcp_max_wait);
//   cfg_mgr->SetConfigFetcher(fetcher.get());
//   auto kvcp = newKVCPConfigController({snapshot_fn, cfg_mgr, period, fetcher.get(), fallback});
//   auto http = newHTTPConfigController({cfg_mgr, delay, redial, max_wait, http, bucket}, mux);
//   auto pollers = newPollerController(kvcp, http, cfg_mgr, fallback);
//   std::thread run([&] { pollers->Run(); });
//   ...                 // the dialer calls pollers->ForceHTTPPoller() when
//   pollers->Stop();    // a bootstrap finds KV fetches refused
//   run.join();
//
// A cluster-manager-only connection uses newSeedConfigController instead.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "base/channel.h"
#include "hdcore/config_manager.h"
#include "hdcore/config_poller.h"
#include "hdcore/http_config_poller.h"
#include "hdcore/kvcp_config_controller.h"
#include "hdcore/route_config_watcher.h"

namespace hdcore {

// Runs the KV poller, falls back to the HTTP streaming poller when KV
// fetches of the bucket's configuration are refused, and goes back to the
// KV poller once a vbucket bucket's configuration is accepted.
class PollerController : public ConfigPollerController, public RouteConfigWatcher {
 public:
  // Either poller may be null. Registers itself with `cfg_mgr`.
  PollerController(std::shared_ptr<KvcpConfigController> kvcp_poller,
                   std::shared_ptr<HTTPStreamConfigController> http_poller,
                   ConfigManagementComponent* cfg_mgr,
                   std::function<bool(const base::Error&)> is_fallback_error);
  ~PollerController() override;

  void Run() override;
  void Stop() override;
  base::Error PollerError() override;
  void ForceHTTPPoller() override;
  void OnNewRouteConfig(const RouteConfig& cfg) override;

 private:
  void SingleLoop(ConfigPoller* poller, const std::function<void()>& step);
  void DualLoop();

  std::mutex controller_lock_;  // guards active_controller_, stopped_, started_
  ConfigPoller* active_controller_ = nullptr;
  bool stopped_ = false;
  bool started_ = false;
  std::atomic<uint32_t> bucket_config_seen_{0};
  base::Channel<bool> stopped_sig_{1};  // closed when Run has returned
  const std::shared_ptr<KvcpConfigController> kvcp_poller_;
  const std::shared_ptr<HTTPStreamConfigController> http_poller_;
  ConfigManagementComponent* const cfg_mgr_;
  const std::function<bool(const base::Error&)> is_fallback_error_;
};

std::shared_ptr<PollerController> newPollerController(
    std::shared_ptr<KvcpConfigController> kvcp_poller,
    std::shared_ptr<HTTPStreamConfigController> http_poller, ConfigManagementComponent* cfg_mgr,
    std::function<bool(const base::Error&)> is_fallback_error);

}  // namespace hdcore
