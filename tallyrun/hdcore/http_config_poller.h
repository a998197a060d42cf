#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/channel.h"
#include "hdcore/config_manager.h"
#include "hdcore/config_poller.h"
#include "hdcore/http_component.h"
#include "hdcore/http_mux.h"

namespace hdcore {

// The HTTP streaming poller: holds a long GET on a management endpoint that
// streams one configuration document after another, and moves to the next
// endpoint whenever the stream ends or has been open for the redial period.
class BaseHTTPConfigController : public ConfigPoller {
 public:
  struct Props {
    ConfigManagementComponent* CfgMgr = nullptr;  // not owned
    std::chrono::nanoseconds RetryDelay{0};       // 10 s when below 1
    std::chrono::nanoseconds RedialPeriod{0};     // 10 s when below 1
    std::chrono::nanoseconds MaxWait{0};          // 5 s when below 1
    std::shared_ptr<HTTPComponentInterface> HTTP;
    std::string BucketName;
  };
  // The endpoint for pass `iteration` (counted from 1), or "" when every
  // endpoint has had its turn in that pass.
  using EndpointCallback = std::function<std::string(uint64_t iteration)>;

  BaseHTTPConfigController(Props props, EndpointCallback endpoint_callback);

  // Streams until the stop signal closes.
  void DoLoop();

  base::Error Error() const override { return fetch_err_.Get(); }
  void Reset() override { looper_stop_sig_.Reset(); }
  void Stop() override;

 private:
  enum class Open { Connected, Failed, Refused };
  Open OpenStream(const std::string& endpoint, bool long_path, HTTPResponse* resp);
  // Reads documents until the stream ends; true when one was accepted.
  bool ReadStream(HTTPResponse& resp, const std::string& hostname, const base::Context& stop);

  const Props props_;
  const EndpointCallback endpoint_callback_;
  LooperStopSignal looper_stop_sig_;
  FetchErrorCell fetch_err_;
};

// The HTTP poller of a bucket agent: every management endpoint of the
// current configuration once per pass.
class HTTPStreamConfigController : public BaseHTTPConfigController {
 public:
  HTTPStreamConfigController(Props props, std::shared_ptr<HTTPMux> muxer)
      : HTTPStreamConfigController(std::move(props),
                                   std::make_shared<HTTPConfigController>(std::move(muxer))) {}
  // False when the HTTP multiplexer knows no management endpoint.
  bool CanPoll() const { return endpoints_->CanPoll(); }

 private:
  HTTPStreamConfigController(Props props, std::shared_ptr<HTTPConfigController> endpoints);

  std::shared_ptr<HTTPConfigController> endpoints_;  // the poller's task only
};

// Polls the single cluster-manager seed of a connection string.
class SeedConfigController : public ConfigPollerController {
 public:
  // `seed`: the URL of the first HTTP seed, e.g. http://10.0.0.1:8091.
  SeedConfigController(std::string seed, BaseHTTPConfigController::Props props);

  void ForceHTTPPoller() override {}
  base::Error PollerError() override { return base_->Error(); }
  void Run() override;
  void Stop() override;

 private:
  std::string GetEndpoint(uint64_t iteration);

  const std::string seed_;
  std::unique_ptr<BaseHTTPConfigController> base_;
  uint64_t iter_num_ = 0;  // the poller's task only
  std::mutex run_lock_;    // guards started_, stopped_
  bool started_ = false;
  bool stopped_ = false;
  base::Channel<bool> stopped_sig_{1};  // closed when Run has returned
};

std::shared_ptr<BaseHTTPConfigController> newBaseHTTPConfigController(
    BaseHTTPConfigController::Props props, BaseHTTPConfigController::EndpointCallback cb);
std::shared_ptr<HTTPStreamConfigController> newHTTPConfigController(
    BaseHTTPConfigController::Props props, std::shared_ptr<HTTPMux> muxer);
std::shared_ptr<SeedConfigController> newSeedConfigController(
    std::string seed, BaseHTTPConfigController::Props props);

}  // namespace hdcore
