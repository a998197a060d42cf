#include "hdcore/diagnostics_component.h"

#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "base/channel.h"
#include "base/timer.h"
#include "hdcore/error_records.h"
#include "hdcore/errors.h"
#include "hdcore/ids.h"
#include "hdcore/logging.h"
#include "hdcore/memd_client.h"
#include "hdcore/memd_request_deadline.h"
#include "hdcore/service_http.h"

namespace hdcore {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kConfigPollInterval = std::chrono::milliseconds(10);

const char* PingPath(ServiceType service) {
  switch (service) {
    case ServiceType::MgmtService:
      return "/whoami";
    case ServiceType::CapiService:
      return "/";
    case ServiceType::DQLService:
    case ServiceType::HdasService:
      return "/admin/ping";
    case ServiceType::FtsService:
      return "/api/ping";
    default:
      return "";
  }
}

bool IsHTTPService(ServiceType s) {
  return s == ServiceType::MgmtService || s == ServiceType::CapiService ||
         s == ServiceType::DQLService || s == ServiceType::FtsService ||
         s == ServiceType::HdasService;
}

bool IsTimeout(const base::Error& err) {
  return base::Is(err, ErrTimeout) || base::Is(err, base::kDeadlineExceeded);
}

// A context that ends with `parent` and, when given, at `deadline`.
std::pair<base::Context, base::CancelFunc> WithOptionalDeadline(const base::Context& parent,
                                                                Clock::time_point deadline) {
  if (deadline == Clock::time_point{}) return base::WithCancel(parent);
  return base::WithDeadline(parent, deadline);
}

// What a ping reports when its context ended before any configuration.
base::Error EndedError(const base::Context& ctx) {
  if (base::Is(ctx.Err(), base::kCanceled)) return ctx.Err();
  return Twin(ErrUnambiguousTimeout);
}

bool HasConfig(const HTTPClientMux& mux) { return mux.srcConfig != nullptr && mux.revID >= 0; }

std::string ReadBody(ReadCloser& body, base::Error* err) {
  std::string out;
  char buf[4096];
  while (true) {
    auto n = body.Read(buf, sizeof buf);
    if (!n.ok()) {
      *err = n.error();
      return out;
    }
    if (n.value() == 0) return out;
    out.append(buf, n.value());
  }
}

// Runs `fns` on tasks of their own and returns when all have finished.
void RunAll(std::vector<std::function<void()>> fns) {
  std::vector<std::thread> threads;
  threads.reserve(fns.size());
  for (auto& fn : fns) threads.emplace_back(std::move(fn));
  for (auto& t : threads) t.join();
}

}  // namespace

// The pending operation of one ping: the results so far and the service
// tasks still running.
class DiagnosticsComponent::PingOp : public PendingOp {
 public:
  PingOp(int remaining, PingCallback cb, base::CancelFunc http_cancel)
      : remaining_(remaining), callback_(std::move(cb)), httpCancel_(std::move(http_cancel)) {}

  void Add(ServiceType service, EndpointPingResult entry) {
    std::lock_guard<std::mutex> guard(lock_);
    results_.Services[service].push_back(std::move(entry));
  }
  // Keeps a KV request for Cancel; cancels it at once after a Cancel.
  void AddSubOp(std::shared_ptr<PendingOp> op) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (!cancelled_) {
        subops_.push_back(std::move(op));
        return;
      }
    }
    op->Cancel();
  }
  // One service task has finished, `rev` being the revision it saw.
  void HandledOne(int64_t rev) {
    PingResult out;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (--remaining_ > 0) return;
      results_.ConfigRev = rev;
      out = std::move(results_);
    }
    httpCancel_();
    callback_(&out, base::Error());
  }
  void Cancel() override {
    std::vector<std::shared_ptr<PendingOp>> subops;
    {
      std::lock_guard<std::mutex> guard(lock_);
      cancelled_ = true;
      subops = subops_;
    }
    for (const auto& op : subops) op->Cancel();
    httpCancel_();
  }

 private:
  std::mutex lock_;  // guards remaining_, results_, subops_, cancelled_
  int32_t remaining_;
  PingResult results_;
  std::vector<std::shared_ptr<PendingOp>> subops_;
  bool cancelled_ = false;
  const PingCallback callback_;
  const base::CancelFunc httpCancel_;
};

// The pending operation of one wait; also the retry request whose reasons
// a final timeout reports.
class DiagnosticsComponent::WaitUntilOp : public PendingOp,
                                          public RetryRequest,
                                          public std::enable_shared_from_this<WaitUntilOp> {
 public:
  WaitUntilOp(int remaining, WaitUntilReadyCallback cb, base::Context stop,
              base::CancelFunc raise_stop, base::Context http_ctx, base::CancelFunc http_cancel,
              std::shared_ptr<const RetryStrategy> strategy, ClusterState desired, bool given_types)
      : desired(desired),
        givenTypes(given_types),
        stopCh(std::move(stop)),
        httpCtx(std::move(http_ctx)),
        remaining_(remaining),
        callback_(std::move(cb)),
        raiseStop_(std::move(raise_stop)),
        httpCancel_(std::move(http_cancel)),
        retryStrat_(std::move(strategy)) {}

  // A zero deadline arms nothing.
  void ArmTimer(Clock::time_point deadline) {
    if (deadline == Clock::time_point{}) return;
    const auto start = Clock::now();
    std::weak_ptr<WaitUntilOp> weak = shared_from_this();
    std::lock_guard<std::mutex> guard(lock_);
    timer_ = base::Timer::AfterFunc(deadline - start, [weak, start] {
      auto self = weak.lock();
      if (!self) return;
      TimeoutError t;
      t.InnerError = ErrUnambiguousTimeout;
      t.OperationID = "WaitUntilReady";
      t.TimeObserved = Clock::now() - start;
      t.RetryReasons = self->RetryReasons();
      t.RetryAttempts = self->RetryAttempts();
      self->cancel(base::Make<TimeoutError>(std::move(t)));
    });
  }

  // One service is ready.
  void HandledOne() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (closed_ || --remaining_ > 0) return;
      closed_ = true;
      timer_.Stop();
    }
    httpCancel_();
    WaitUntilReadyResult res;
    callback_(&res, base::Error());
  }
  // Ends the wait with `err`, unless it has ended already.
  void cancel(const base::Error& err) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      timer_.Stop();
      if (closed_) return;
      closed_ = true;
    }
    raiseStop_();
    httpCancel_();
    callback_(nullptr, err);
  }
  void Cancel() override { cancel(Twin(ErrRequestCanceled)); }

  bool Idempotent() const override { return true; }
  std::string Identifier() const override { return "waituntilready"; }
  uint32_t RetryAttempts() const override { return retries_.load(); }
  std::vector<RetryReason> RetryReasons() const override {
    std::lock_guard<std::mutex> guard(retryLock_);
    return retryReasons_;
  }
  void RecordRetryAttempt(const RetryReason& reason) override {
    retries_.fetch_add(1);
    std::lock_guard<std::mutex> guard(retryLock_);
    if (std::find(retryReasons_.begin(), retryReasons_.end(), reason) == retryReasons_.end()) {
      retryReasons_.push_back(reason);
    }
  }
  const RetryStrategy* retryStrategy() const override { return retryStrat_.get(); }

  const ClusterState desired;
  const bool givenTypes;        // the caller named the services
  const base::Context stopCh;   // ends when the wait fails, is cancelled or times out
  const base::Context httpCtx;  // every HTTP probe of the wait runs under it

 private:
  std::mutex lock_;  // guards remaining_, closed_, timer_
  int32_t remaining_;
  bool closed_ = false;
  base::Timer timer_;
  const WaitUntilReadyCallback callback_;
  const base::CancelFunc raiseStop_;
  const base::CancelFunc httpCancel_;

  mutable std::mutex retryLock_;  // guards retryReasons_
  std::atomic<uint32_t> retries_{0};
  std::vector<RetryReason> retryReasons_;
  const std::shared_ptr<const RetryStrategy> retryStrat_;
};

DiagnosticsComponent::DiagnosticsComponent(KvDispatcher* kv_mux, std::shared_ptr<HTTPMux> http_mux,
                                           std::shared_ptr<HTTPComponentInterface> http_component,
                                           std::string bucket,
                                           std::shared_ptr<const RetryStrategy> default_retry,
                                           PollerErrorProvider poller_error_provider)
    : kvMux(kv_mux),
      httpMux(std::move(http_mux)),
      httpComponent(std::move(http_component)),
      bucket(std::move(bucket)),
      defaultRetry(std::move(default_retry)),
      pollerErrorProvider(std::move(poller_error_provider)) {
  std::tie(shutdown_, fire_shutdown_) = base::WithCancel(base::Context::Background());
}

DiagnosticsComponent::~DiagnosticsComponent() { fire_shutdown_(); }

std::shared_ptr<DiagnosticsComponent> newDiagnosticsComponent(
    KvDispatcher* kv_mux, std::shared_ptr<HTTPMux> http_mux,
    std::shared_ptr<HTTPComponentInterface> http_component, std::string bucket,
    std::shared_ptr<const RetryStrategy> default_retry, PollerErrorProvider poller_error_provider) {
  return std::make_shared<DiagnosticsComponent>(
      kv_mux, std::move(http_mux), std::move(http_component), std::move(bucket),
      std::move(default_retry), std::move(poller_error_provider));
}

namespace {

class ForwardingDiagnostics : public DiagnosticsComponent {
 public:
  ForwardingDiagnostics(std::shared_ptr<ServiceHTTP> service_http, KvDispatcher* kv_mux,
                        std::shared_ptr<HTTPMux> http_mux,
                        std::shared_ptr<HTTPComponentInterface> http_component, std::string bucket,
                        std::shared_ptr<const RetryStrategy> default_retry,
                        PollerErrorProvider poller_error_provider)
      : DiagnosticsComponent(kv_mux, std::move(http_mux), std::move(http_component),
                             std::move(bucket), std::move(default_retry),
                             std::move(poller_error_provider)),
        service_http_(std::move(service_http)) {}

  void onBootstrapFail(const base::Error& err) override {
    DiagnosticsComponent::onBootstrapFail(err);
    service_http_->onBootstrapFail(err);
  }

 private:
  const std::shared_ptr<ServiceHTTP> service_http_;
};

}  // namespace

std::shared_ptr<DiagnosticsComponent> newDiagnosticsComponentFor(
    std::shared_ptr<ServiceHTTP> service_http, KvDispatcher* kv_mux,
    std::shared_ptr<HTTPMux> http_mux, std::shared_ptr<HTTPComponentInterface> http_component,
    std::string bucket, std::shared_ptr<const RetryStrategy> default_retry,
    PollerErrorProvider poller_error_provider) {
  return std::make_shared<ForwardingDiagnostics>(
      std::move(service_http), kv_mux, std::move(http_mux), std::move(http_component),
      std::move(bucket), std::move(default_retry), std::move(poller_error_provider));
}

void DiagnosticsComponent::onBootstrapFail(const base::Error& err) {
  std::lock_guard<std::mutex> guard(preConfigBootstrapErrorLock);
  preConfigBootstrapError = err;
}

void DiagnosticsComponent::Go(std::function<void()> fn) {
  // The task keeps the component alive; Close joins it.
  tasks_.Go([self = shared_from_this(), fn = std::move(fn)] { fn(); });
}

void DiagnosticsComponent::Close() {
  fire_shutdown_();
  tasks_.Join();
}

std::string DiagnosticsComponent::Scope() const {
  return bucket.empty() ? "" : fmt::format("<md>{}</md>", bucket);
}

base::Result<std::shared_ptr<PendingOp>> DiagnosticsComponent::Ping(PingCallback cb,
                                                                    PingOptions opts) {
  std::vector<ServiceType> services = opts.ServiceTypes;
  bool ignore_missing = opts.ignoreMissingServices;
  if (services.empty()) {
    services = {ServiceType::MemdService, ServiceType::CapiService, ServiceType::DQLService,
                ServiceType::FtsService,  ServiceType::HdasService, ServiceType::MgmtService};
    ignore_missing = true;
  }
  // Other services are not probed; leaving them out of the count lets the
  // ping still complete.
  std::erase_if(services,
                [](ServiceType s) { return s != ServiceType::MemdService && !IsHTTPService(s); });
  auto [ctx, cancel] = base::WithCancel(shutdown_);
  auto op = std::make_shared<PingOp>(static_cast<int>(services.size()), std::move(cb), cancel);
  if (services.empty()) {
    op->HandledOne(0);
    return std::shared_ptr<PendingOp>(op);
  }
  for (ServiceType s : services) {
    if (s == ServiceType::MemdService) {
      Go([this, op, ctx = ctx, d = opts.KVDeadline, user = opts.User] {
        PingKV(op, ctx, d, user);
      });
      continue;
    }
    Clock::time_point deadline{};
    switch (s) {
      case ServiceType::MgmtService:
        deadline = opts.MgmtDeadline;
        break;
      case ServiceType::CapiService:
        deadline = opts.CapiDeadline;
        break;
      case ServiceType::DQLService:
        deadline = opts.DQLDeadline;
        break;
      case ServiceType::FtsService:
        deadline = opts.FtsDeadline;
        break;
      default:
        deadline = opts.HdasDeadline;
        break;
    }
    Go([this, op, ctx = ctx, s, deadline, ignore_missing] {
      PingHTTP(op, ctx, s, deadline, ignore_missing);
    });
  }
  return std::shared_ptr<PendingOp>(op);
}

void DiagnosticsComponent::PingKV(std::shared_ptr<PingOp> op, base::Context parent,
                                  Clock::time_point deadline, const std::string& user) {
  auto [ctx, stop] = WithOptionalDeadline(parent, deadline);
  const auto fail_fast = std::make_shared<FailFastRetryStrategy>();
  std::shared_ptr<PipelineSnapshot> snap;
  while (true) {
    auto got = kvMux ? kvMux->GetPipelineSnapshot()
                     : base::Result<std::shared_ptr<PipelineSnapshot>>(Twin(ErrConnectionShutDown));
    if (!got.ok()) {
      op->Add(ServiceType::MemdService,
              {"", Twin(ErrConnectionShutDown), {}, RandomUUIDString(), Scope(), PingState::Error});
      stop();
      return op->HandledOne(0);
    }
    snap = got.value();
    if (snap->RevID() >= 0) break;
    if (ctx.WaitFor(kConfigPollInterval)) {
      op->Add(ServiceType::MemdService,
              {"", EndedError(ctx), {}, RandomUUIDString(), Scope(), PingState::Timeout});
      stop();
      return op->HandledOne(snap->RevID());
    }
  }

  std::vector<std::shared_ptr<MemdPipeline>> pipes;
  snap->Iterate(0, [&](ConfigPipeline& p) {
    pipes.push_back(static_cast<MemdPipeline&>(p).shared_from_this());
    return false;
  });
  auto replies = std::make_shared<base::Channel<bool>>(pipes.size() + 1);
  size_t waiting = 0;
  for (const auto& pipe : pipes) {
    const std::string address = pipe->Address();
    const std::string id = fmt::format("{}", fmt::ptr(pipe.get()));
    const auto start = Clock::now();
    auto req = std::make_shared<MemdQRequest>();
    req->Packet.Magic = memd::CmdMagicReq;
    req->Packet.Command = memd::CmdNoop;
    if (!user.empty())
      req->Packet.UserImpersonation = memd::UserImpersonationFrame{memd::Bytes(user)};
    req->RetryStrategy = fail_fast;
    const std::string scope = Scope();
    // Weak: the op keeps its requests for Cancel, and this task keeps the
    // op alive until every request has called back.
    std::weak_ptr<PingOp> weak_op = op;
    req->Callback = [weak_op, replies, address, id, start, scope](
                        const MemdQResponse*, MemdQRequest*, const base::Error& err) {
      PingState state = PingState::Ok;
      if (err) state = IsTimeout(err) ? PingState::Timeout : PingState::Error;
      if (auto live = weak_op.lock()) {
        live->Add(ServiceType::MemdService, {address, err, Clock::now() - start, id, scope, state});
      }
      replies->Send(true);
    };
    auto sent = kvMux->DispatchDirectToAddress(req, address);
    if (!sent.ok()) {
      op->Add(ServiceType::MemdService,
              {fmt::format("<sd>{}</sd>", address), sent.error(), {}, "", scope, PingState::None});
      continue;
    }
    ArmRequestDeadline(req, deadline, "PingKV", ErrUnambiguousTimeout);
    op->AddSubOp(req);
    ++waiting;
  }
  // Shutting down cancels what is still out, so the task always ends.
  const uint64_t on_shutdown = shutdown_.OnDone([op] { op->Cancel(); });
  for (size_t i = 0; i < waiting; ++i) replies->Recv();
  shutdown_.RemoveOnDone(on_shutdown);
  stop();
  op->HandledOne(snap->RevID());
}

void DiagnosticsComponent::PingHTTP(std::shared_ptr<PingOp> op, base::Context parent,
                                    ServiceType service, Clock::time_point deadline,
                                    bool ignore_missing) {
  auto [ctx, stop] = WithOptionalDeadline(parent, deadline);
  const auto fail_fast = std::make_shared<FailFastRetryStrategy>();
  while (true) {
    auto mux = httpMux ? httpMux->Get() : nullptr;
    if (!mux) {
      op->Add(service,
              {"", Twin(ErrConnectionShutDown), {}, RandomUUIDString(), Scope(), PingState::Error});
      stop();
      return op->HandledOne(0);
    }
    if (HasConfig(*mux)) {
      const std::vector<RouteEndpoint> endpoints = mux->RequestEndpoints(service);
      const std::vector<RouteEndpoint>* eps = &endpoints;
      if (eps->empty()) {
        if (!ignore_missing) {
          op->Add(
              service,
              {"", Twin(ErrServiceNotAvailable), {}, RandomUUIDString(), Scope(), PingState::None});
        }
        stop();
        return op->HandledOne(mux->revID);
      }
      std::vector<std::function<void()>> probes;
      for (const RouteEndpoint& ep : *eps) {
        probes.push_back([this, op, ctx = ctx, service, deadline, ep, fail_fast] {
          auto req = std::make_shared<HttpRequest>();
          req->Service = service;
          req->Method = "GET";
          req->Path = PingPath(service);
          req->Endpoint = ep.Address;
          req->NodeUUID = ep.NodeUUID;
          req->IsIdempotent = true;
          req->RetryStrategy = fail_fast;
          req->Context = ctx;
          req->Deadline = deadline;
          req->UniqueID = RandomUUIDString();
          const auto start = Clock::now();
          auto resp = httpComponent->DoInternalHTTPRequest(req, false);
          EndpointPingResult entry{ep.Address,         {},      Clock::now() - start,
                                   RandomUUIDString(), Scope(), PingState::Ok};
          if (!resp.ok()) {
            entry.Error = resp.error();
            entry.State = IsTimeout(resp.error()) ? PingState::Timeout : PingState::Error;
          } else if (resp.value().StatusCode > 200) {
            base::Error read_err;
            std::string body = resp.value().Body ? ReadBody(*resp.value().Body, &read_err) : "";
            if (read_err)
              LogDebugf("Failed to read response body for ping: {}", read_err.Message());
            entry.Error = base::New(body);
            entry.State = PingState::Error;
          }
          if (resp.ok() && resp.value().Body) resp.value().Body->Close();
          op->Add(service, std::move(entry));
        });
      }
      RunAll(std::move(probes));
      stop();
      return op->HandledOne(mux->revID);
    }
    if (ctx.WaitFor(kConfigPollInterval)) {
      op->Add(service, {"", EndedError(ctx), {}, RandomUUIDString(), Scope(), PingState::Timeout});
      stop();
      return op->HandledOne(mux->revID);
    }
  }
}

ClusterState ClusterStateOf(size_t connected, size_t total) {
  if (connected == total) return ClusterState::Online;
  return connected > 1 ? ClusterState::Degraded : ClusterState::Offline;
}

base::Result<DiagnosticInfo> DiagnosticsComponent::Diagnostics() {
  if (kvMux == nullptr) return Twin(ErrConnectionShutDown);
  while (true) {
    auto got = kvMux->GetPipelineSnapshot();
    if (!got.ok()) return got.error();
    const auto snap = got.value();
    DiagnosticInfo info;
    info.ConfigRev = snap->RevID();
    size_t connected = 0;
    snap->Iterate(0, [&](ConfigPipeline& p) {
      for (const auto& slot : static_cast<MemdPipeline&>(p).Clients()) {
        MemdConnInfo conn;
        if (auto client = slot->Client()) {
          conn.LocalAddr = client->LocalAddress();
          conn.RemoteAddr = client->Address();
          if (const int64_t ns = client->LastActivity(); ns != 0) {
            conn.LastActivity = std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::nanoseconds(ns)));
          }
        }
        conn.ID = fmt::format("{}", fmt::ptr(slot.get()));
        conn.State = slot->State();
        conn.Scope = Scope();
        if (conn.State == EndpointState::Connected) ++connected;
        info.MemdConns.push_back(std::move(conn));
      }
      return false;
    });
    auto again = kvMux->GetPipelineSnapshot();
    if (!again.ok()) return again.error();
    if (again.value()->RevID() != info.ConfigRev) continue;
    info.State = ClusterStateOf(connected, info.MemdConns.size());
    return info;
  }
}

base::Result<std::shared_ptr<PendingOp>> DiagnosticsComponent::WaitUntilReady(
    Clock::time_point deadline, bool service_types_given, WaitUntilReadyCallback cb,
    ClusterState desired_state, std::vector<ServiceType> service_types,
    std::shared_ptr<const RetryStrategy> retry_strategy) {
  if (desired_state == ClusterState::Offline) {
    return WrapError(ErrInvalidArgument, "cannot use offline as a desired state");
  }
  if (desired_state == ClusterState::Unset) desired_state = ClusterState::Online;
  auto [stop, raise_stop] = base::WithCancel(shutdown_);
  auto [http_ctx, http_cancel] = base::WithCancel(stop);
  auto op = std::make_shared<WaitUntilOp>(static_cast<int>(service_types.size()), std::move(cb),
                                          stop, raise_stop, http_ctx, http_cancel,
                                          retry_strategy ? std::move(retry_strategy) : defaultRetry,
                                          desired_state, service_types_given);
  op->ArmTimer(deadline);
  for (ServiceType s : service_types) {
    if (s == ServiceType::MemdService) {
      Go([this, op] { CheckKV(op); });
    } else if (IsHTTPService(s)) {
      Go([this, op, s] { CheckHTTP(op, s); });
    }
  }
  return std::shared_ptr<PendingOp>(op);
}

base::Error DiagnosticsComponent::PreConfigError(const char* muxer) {
  base::Error err;
  {
    std::lock_guard<std::mutex> guard(preConfigBootstrapErrorLock);
    err = preConfigBootstrapError;
  }
  if (err) {
    LogDebugf("Bootstrap error found before config seen: {}", err.Message());
    return err;
  }
  LogDebugf("No bootstrap error found before config seen.");
  if (pollerErrorProvider) {
    base::Error poller = pollerErrorProvider();
    if (poller && !base::Is(poller, ErrTimeout)) {
      LogDebugf("Error found in poller before config seen: {}", poller.Message());
      return poller;
    }
  }
  LogDebugf("No config seen yet in {} muxer but no errors found.", muxer);
  return base::Error();
}

bool DiagnosticsComponent::WaitToRetry(const std::shared_ptr<WaitUntilOp>& op,
                                       const base::Error& pending) {
  const RetryReason& reason = !pending                               ? NotReadyRetryReason
                              : base::Is(pending, ErrBucketNotFound) ? BucketNotFoundRetryReason
                                                                     : ConnectionErrorRetryReason;
  RetryDecision decision = RetryOrchMaybeRetry(*op, reason);
  if (!decision.retry) {
    op->cancel(pending);
    return false;
  }
  if (op->stopCh.WaitFor(decision.retry_time - Clock::now())) {
    // Ended by the operation itself, or by Close: then it fails here.
    op->cancel(Twin(ErrConnectionShutDown));
    return false;
  }
  return true;
}

void DiagnosticsComponent::CheckKV(std::shared_ptr<WaitUntilOp> op) {
  while (!op->stopCh.Done()) {
    auto got = kvMux ? kvMux->GetPipelineSnapshot()
                     : base::Result<std::shared_ptr<PipelineSnapshot>>(Twin(ErrConnectionShutDown));
    if (!got.ok()) return op->cancel(got.error());
    const auto snap = got.value();
    base::Error pending;
    if (snap->RevID() < 0) {
      pending = PreConfigError("kv");
    } else {
      const bool online = op->desired == ClusterState::Online;
      size_t connected = 0;
      snap->Iterate(0, [&](ConfigPipeline& p) {
        for (const auto& slot : static_cast<MemdPipeline&>(p).Clients()) {
          if (slot->State() == EndpointState::Connected) {
            ++connected;
            return !online;  // degraded: one is enough
          }
          if (base::Error err = slot->Error()) {
            LogDebugf("Error found in client after config seen: {}", err.Message());
            pending = err;
            if (online) return true;
          }
        }
        return false;
      });
      if (!pending && pollerErrorProvider) {
        base::Error poller = pollerErrorProvider();
        if (poller && !base::Is(poller, ErrTimeout)) {
          LogDebugf("Error found in poller after config seen: {}", poller.Message());
          pending = poller;
        }
      }
      const bool ready = online ? connected == snap->NumPipelines() : connected > 0;
      if (ready) return op->HandledOne();
    }
    if (!WaitToRetry(op, pending)) return;
  }
  // Stopped before the first pass: by the operation itself (then this does
  // nothing) or by Close.
  op->cancel(Twin(ErrConnectionShutDown));
}

void DiagnosticsComponent::CheckHTTP(std::shared_ptr<WaitUntilOp> op, ServiceType service) {
  const auto fail_fast = std::make_shared<FailFastRetryStrategy>();
  while (!op->stopCh.Done()) {
    auto mux = httpMux ? httpMux->Get() : nullptr;
    if (!mux) return op->cancel(Twin(ErrConnectionShutDown));
    base::Error pending;
    if (!HasConfig(*mux)) {
      pending = PreConfigError("http");
    } else {
      const std::vector<RouteEndpoint> endpoints = mux->RequestEndpoints(service);
      const std::vector<RouteEndpoint>* eps = &endpoints;
      bool ready = false;
      if (eps->empty()) {
        ready = !op->givenTypes;
      } else {
        const bool online = op->desired == ClusterState::Online;
        auto [pass, end_pass] = base::WithCancel(op->httpCtx);
        std::atomic<size_t> ok{0};
        std::vector<std::function<void()>> probes;
        for (const RouteEndpoint& ep : *eps) {
          probes.push_back([&, pass = pass, end_pass = end_pass, ep] {
            auto req = std::make_shared<HttpRequest>();
            req->Service = service;
            req->Method = "GET";
            req->Path = PingPath(service);
            req->RetryStrategy = fail_fast;
            req->Endpoint = ep.Address;
            req->NodeUUID = ep.NodeUUID;
            req->IsIdempotent = true;
            req->Context = pass;
            req->UniqueID = RandomUUIDString();
            auto resp = httpComponent->DoInternalHTTPRequest(req, false);
            bool success = false;
            if (!resp.ok()) {
              if (!pass.Done()) {
                LogDebugf("Error returned for HTTP request for service {}: {}",
                          static_cast<int>(service), resp.error().Message());
              }
            } else {
              success = resp.value().StatusCode == 200;
              if (!success) {
                LogDebugf("Non-200 status code returned for HTTP request for service {}: {}",
                          static_cast<int>(service), resp.value().StatusCode);
              }
              if (resp.value().Body) {
                if (base::Error err = resp.value().Body->Close()) {
                  LogDebugf("Failed to close response body: {}", err.Message());
                }
              }
            }
            if (success) ok.fetch_add(1);
            // Online needs every probe, degraded only one.
            if (success != online) end_pass();
          });
        }
        RunAll(std::move(probes));
        end_pass();
        ready = online ? ok.load() == eps->size() : ok.load() > 0;
      }
      if (ready) return op->HandledOne();
    }
    if (!WaitToRetry(op, pending)) return;
  }
  // Stopped before the first pass: by the operation itself (then this does
  // nothing) or by Close.
  op->cancel(Twin(ErrConnectionShutDown));
}

}  // namespace hdcore
