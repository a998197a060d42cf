#include "hdcore/poller_controller.h"

#include "hdcore/errors.h"
#include "hdcore/logging.h"

namespace hdcore {

bool isPollingFallbackError(const base::Error& err, const std::string& bucket_name) {
  if (bucket_name.empty()) return false;
  return base::Is(err, ErrDocumentNotFound) || base::Is(err, ErrUnsupportedOperation) ||
         base::Is(err, ErrNoKVCPHostsAvailable) || base::Is(err, ErrBucketNotFound);
}

PollerController::PollerController(std::shared_ptr<KvcpConfigController> kvcp_poller,
                                   std::shared_ptr<HTTPStreamConfigController> http_poller,
                                   ConfigManagementComponent* cfg_mgr,
                                   std::function<bool(const base::Error&)> is_fallback_error)
    : kvcp_poller_(std::move(kvcp_poller)),
      http_poller_(std::move(http_poller)),
      cfg_mgr_(cfg_mgr),
      is_fallback_error_(std::move(is_fallback_error)) {
  if (cfg_mgr_) cfg_mgr_->AddConfigWatcher(this);
}

PollerController::~PollerController() {
  if (cfg_mgr_) cfg_mgr_->RemoveConfigWatcher(this);
}

void PollerController::Run() {
  {
    std::lock_guard<std::mutex> lock(controller_lock_);
    started_ = true;
  }
  if (!kvcp_poller_ && !http_poller_) {
    LogInfof("No kvcp or http pollers registered, will not run poller controller loop");
  } else if (!kvcp_poller_) {
    {
      std::lock_guard<std::mutex> lock(controller_lock_);
      active_controller_ = http_poller_.get();
    }
    SingleLoop(http_poller_.get(), [this] { http_poller_->DoLoop(); });
  } else if (http_poller_) {
    DualLoop();
  } else {
    {
      std::lock_guard<std::mutex> lock(controller_lock_);
      active_controller_ = kvcp_poller_.get();
    }
    SingleLoop(kvcp_poller_.get(), [this] {
      if (base::Error err = kvcp_poller_->DoLoop()) {
        LogDebugf("KVCP poller has exited with err: {}", err.Message());
        LogExf(LogWarn, 1,
               "KVCP poller has exited for http fallback but no http poller is configured, "
               "retrying KVCP");
      }
    });
  }
  stopped_sig_.Close();
}

void PollerController::SingleLoop(ConfigPoller* poller, const std::function<void()>& step) {
  for (;;) {
    LogInfof("Starting poller controller loop");
    {
      std::lock_guard<std::mutex> lock(controller_lock_);
      if (stopped_) break;
      poller->Reset();
      bucket_config_seen_.store(0);
    }
    step();
  }
  LogInfof("Poller controller stopped, exiting");
}

void PollerController::DualLoop() {
  for (;;) {
    LogInfof("Starting poller controller loop");
    {
      std::lock_guard<std::mutex> lock(controller_lock_);
      if (stopped_) {
        LogInfof("Poller controller stopped, exiting");
        return;
      }
      kvcp_poller_->Reset();
      http_poller_->Reset();
      bucket_config_seen_.store(0);
      active_controller_ = kvcp_poller_.get();
    }
    if (base::Error err = kvcp_poller_->DoLoop()) {
      LogDebugf("KVCP poller has exited with err: {}", err.Message());
    }
    if (bucket_config_seen_.load() != 0) {
      LogInfof("Config seen but KVCP poller exited, restarting KVCP poller.");
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(controller_lock_);
      if (stopped_) {
        LogDebugf("Poller controller stopped, exiting");
        return;
      }
      active_controller_ = http_poller_.get();
    }
    http_poller_->DoLoop();
  }
}

void PollerController::Stop() {
  LogInfof("Stopping poller controller");
  ConfigPoller* active;
  bool started;
  {
    std::lock_guard<std::mutex> lock(controller_lock_);
    stopped_ = true;
    active = active_controller_;
    started = started_;
  }
  if (active) active->Stop();
  if (started) stopped_sig_.Recv();
}

base::Error PollerController::PollerError() {
  std::lock_guard<std::mutex> lock(controller_lock_);
  return active_controller_ ? active_controller_->Error() : base::Error();
}

void PollerController::OnNewRouteConfig(const RouteConfig& cfg) {
  if (cfg.revID < 0 || (cfg.bktType != BktTypeVbucket && cfg.bktType != BktTypeKetama)) return;
  bucket_config_seen_.store(1);
  if (cfg.bktType != BktTypeVbucket || !kvcp_poller_) return;
  // Stops the HTTP poller only while it still is the active one, so that a
  // late notice cannot end a poller that started since. The loop cannot
  // reset it before it has stopped, so the signal is closed after unlocking.
  {
    std::lock_guard<std::mutex> lock(controller_lock_);
    if (stopped_ || !http_poller_ || active_controller_ != http_poller_.get()) return;
    LogInfof(
        "Found halden bucket and HTTP poller in use. Restarting poller run loop to start kvcp.");
    active_controller_ = nullptr;
  }
  http_poller_->Stop();
}

void PollerController::ForceHTTPPoller() {
  if (!http_poller_) {
    LogExf(LogError, 1, "Attempting to force http poller but no http poller is configured");
    return;
  }
  if (!http_poller_->CanPoll()) {
    LogDebugf("Attempting to force http poller but there are no http endpoints to poll");
    return;
  }
  if (bucket_config_seen_.load() != 0) {
    LogInfof("Config already seen, not forcing HTTP");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(controller_lock_);
    if (stopped_ || !kvcp_poller_ || active_controller_ != kvcp_poller_.get()) return;
    LogInfof("Stopping KVCP poller for HTTP polling takeover");
    active_controller_ = nullptr;
  }
  kvcp_poller_->Stop();
}

std::shared_ptr<PollerController> newPollerController(
    std::shared_ptr<KvcpConfigController> kvcp_poller,
    std::shared_ptr<HTTPStreamConfigController> http_poller, ConfigManagementComponent* cfg_mgr,
    std::function<bool(const base::Error&)> is_fallback_error) {
  return std::make_shared<PollerController>(std::move(kvcp_poller), std::move(http_poller), cfg_mgr,
                                            std::move(is_fallback_error));
}

}  // namespace hdcore
