#include "hdcore/http_config_poller.h"

#include <fmt/format.h>

#include <thread>

#include "base/deadline.h"
#include "base/io.h"
#include "base/url.h"
#include "hdcore/cluster_config.h"
#include "hdcore/errors.h"
#include "hdcore/ids.h"
#include "hdcore/json_token_reader.h"
#include "hdcore/logging.h"

namespace hdcore {

namespace {

using std::chrono::seconds;

std::chrono::nanoseconds OrDefault(std::chrono::nanoseconds d, std::chrono::nanoseconds def) {
  return d.count() < 1 ? def : d;
}

}  // namespace

BaseHTTPConfigController::BaseHTTPConfigController(Props props, EndpointCallback endpoint_callback)
    : props_([&] {
        props.RetryDelay = OrDefault(props.RetryDelay, seconds(10));
        props.RedialPeriod = OrDefault(props.RedialPeriod, seconds(10));
        props.MaxWait = OrDefault(props.MaxWait, seconds(5));
        return std::move(props);
      }()),
      endpoint_callback_(std::move(endpoint_callback)) {}

void BaseHTTPConfigController::Stop() {
  LogDebugf("HTTP Looper stopping.");
  looper_stop_sig_.Close();
}

void BaseHTTPConfigController::DoLoop() {
  const base::Context stop = looper_stop_sig_.Current();
  LogDebugf("HTTP Looper starting.");
  uint64_t iteration = 1;
  bool received = false;
  while (!stop.Done()) {
    const std::string endpoint = endpoint_callback_(iteration);
    if (endpoint.empty()) {
      LogDebugf("Pick Failed.");
      if (!received) {
        LogDebugf("Looper waiting...");
        if (stop.WaitFor(props_.RetryDelay)) break;
      }
      LogDebugf("Looping again.");
      iteration++;
      received = false;
      continue;
    }
    LogDebugf("Http Picked: {}.", endpoint);
    const std::string hostname = HostnameFromURI(endpoint);
    LogDebugf("HTTP Hostname: {}.", hostname);

    HTTPResponse resp;
    if (OpenStream(endpoint, false, &resp) != Open::Connected) continue;
    LogDebugf("Connected.");
    if (ReadStream(resp, hostname, stop)) received = true;
    LogDebugf("HTTP, Setting {} to iter {}", endpoint, iteration);
  }
  LogDebugf("HTTP Looper stopped.");
}

BaseHTTPConfigController::Open BaseHTTPConfigController::OpenStream(const std::string& endpoint,
                                                                    bool long_path,
                                                                    HTTPResponse* out) {
  const std::string path =
      fmt::format("/pools/default/{}/{}", long_path ? "bucketsStreaming" : "bs",
                  base::PathEscape(props_.BucketName));
  LogDebugf("Requesting config from: {}/{}.", endpoint, path);
  auto req = std::make_shared<HttpRequest>();
  req->Service = ServiceType::MgmtService;
  req->Method = "GET";
  req->Path = path;
  req->Endpoint = endpoint;
  req->UniqueID = RandomUUIDString();
  req->Deadline = base::DeadlineAfter(props_.MaxWait);
  req->Context = looper_stop_sig_.Current();
  base::Result<HTTPResponse> resp = props_.HTTP->DoInternalHTTPRequest(req, true);
  if (!resp.ok()) {
    LogExf(LogWarn, 1, "Failed to connect to host. {}", resp.error().Message());
    fetch_err_.Set(resp.error());
    return Open::Failed;
  }
  if (resp->StatusCode == 200) {
    fetch_err_.Set(base::Error());
    *out = std::move(*resp);
    return Open::Connected;
  }
  if (resp->Body) {
    if (base::Error err = resp->Body->Close()) {
      LogExf(LogError, 1, "Socket close failed handling status code != 200 ({})", err.Message());
    }
  }
  if (resp->StatusCode == 401) {
    LogExf(LogWarn, 1, "Failed to connect to host, bad auth.");
    fetch_err_.Set(Twin(ErrAuthenticationFailure));
    return Open::Refused;
  }
  if (resp->StatusCode == 404) {
    if (!long_path) return OpenStream(endpoint, true, out);
    LogExf(LogWarn, 1, "Failed to connect to host, bad bucket.");
    fetch_err_.Set(Twin(ErrAuthenticationFailure));
    return Open::Refused;
  }
  LogExf(LogWarn, 1, "Failed to connect to host, unexpected status code: {}.", resp->StatusCode);
  fetch_err_.Set(Twin(ErrClientInternal));
  return Open::Failed;
}

bool BaseHTTPConfigController::ReadStream(HTTPResponse& resp, const std::string& hostname,
                                          const base::Context& stop) {
  const std::shared_ptr<ReadCloser> body = resp.Body;
  std::atomic<bool> closed{false};
  // Only the first close reaches the body; it reports its own error.
  auto close_once = [&]() -> base::Error {
    if (closed.exchange(true)) return base::Error();
    return body->Close();
  };

  std::atomic<bool> auto_disconnected{false};
  std::atomic<bool> stream_over{false};
  auto [stream_ctx, end_stream] = base::WithCancel(stop);
  std::thread auto_reset([&, stream_ctx = stream_ctx] {
    stream_ctx.WaitFor(props_.RedialPeriod);
    if (stream_over.load()) return;
    LogDebugf("Automatically resetting our HTTP connection");
    auto_disconnected.store(true);
    if (base::Error err = close_once()) {
      LogExf(LogError, 1, "Socket close failed during auto-dc ({})", err.Message());
    }
  });

  bool received = false;
  JsonTokenReader reader(body.get());
  for (;;) {
    base::Result<std::string> raw = reader.ReadRaw();
    if (!raw.ok()) {
      // A stop ends the request's context too, so its read may fail before
      // the reset task has marked the stream.
      if (auto_disconnected.load() || stop.Done()) break;
      LogExf(LogWarn, 1, "Config block decode failure ({})", raw.error().Message());
      if (base::Is(raw.error(), base::kEOF)) break;
      if (base::Error err = close_once()) {
        LogExf(LogError, 1, "Socket close failed after decode fail ({})", err.Message());
      }
      break;
    }
    LogDebugf("Got Block: {}", *raw);
    base::Result<CfgBucket> config = ParseConfig(*raw, hostname);
    if (!config.ok()) {
      LogDebugf("Got error while parsing config: {}", config.error().Message());
      if (base::Error err = close_once()) {
        LogExf(LogError, 1, "Socket close failed after parsing fail ({})", err.Message());
      }
      break;
    }
    LogDebugf("Got Config.");
    LogDebugf("HTTP Config Update");
    props_.CfgMgr->OnNewConfig(*config);
    received = true;
  }
  stream_over.store(true);
  end_stream();
  auto_reset.join();
  (void)close_once();  // a stream that ended by itself still holds its connection
  return received;
}

HTTPStreamConfigController::HTTPStreamConfigController(
    Props props, std::shared_ptr<HTTPConfigController> endpoints)
    : BaseHTTPConfigController(std::move(props),
                               [endpoints](uint64_t n) { return endpoints->GetEndpoint(n); }),
      endpoints_(std::move(endpoints)) {}

SeedConfigController::SeedConfigController(std::string seed, BaseHTTPConfigController::Props props)
    : seed_(std::move(seed)),
      base_(std::make_unique<BaseHTTPConfigController>(
          std::move(props), [this](uint64_t n) { return GetEndpoint(n); })) {}

std::string SeedConfigController::GetEndpoint(uint64_t iteration) {
  if (iteration == iter_num_) return std::string();
  iter_num_ = iteration;
  return seed_;
}

void SeedConfigController::Run() {
  {
    std::lock_guard<std::mutex> lock(run_lock_);
    if (stopped_ || started_) return;
    started_ = true;
  }
  base_->DoLoop();
  stopped_sig_.Close();
}

void SeedConfigController::Stop() {
  LogInfof("Seed poller stopping.");
  base_->Stop();
  bool started;
  {
    std::lock_guard<std::mutex> lock(run_lock_);
    stopped_ = true;
    started = started_;
  }
  if (started) stopped_sig_.Recv();
}

std::shared_ptr<BaseHTTPConfigController> newBaseHTTPConfigController(
    BaseHTTPConfigController::Props props, BaseHTTPConfigController::EndpointCallback cb) {
  return std::make_shared<BaseHTTPConfigController>(std::move(props), std::move(cb));
}

std::shared_ptr<HTTPStreamConfigController> newHTTPConfigController(
    BaseHTTPConfigController::Props props, std::shared_ptr<HTTPMux> muxer) {
  return std::make_shared<HTTPStreamConfigController>(std::move(props), std::move(muxer));
}

std::shared_ptr<SeedConfigController> newSeedConfigController(
    std::string seed, BaseHTTPConfigController::Props props) {
  return std::make_shared<SeedConfigController>(std::move(seed), std::move(props));
}

}  // namespace hdcore
