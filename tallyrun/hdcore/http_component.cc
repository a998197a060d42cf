#include "hdcore/http_component.h"

#include <algorithm>
#include <cctype>
#include <random>

#include "base/crypto/base64.h"
#include "base/curl/url_parse.h"
#include "base/io.h"
#include "base/net_error.h"
#include "base/timer.h"
#include "base/url.h"
#include "hdcore/error_records.h"
#include "hdcore/errors.h"
#include "hdcore/ids.h"
#include "hdcore/logging.h"
#include "hdcore/service_http.h"

namespace hdcore {

namespace {

using Clock = std::chrono::steady_clock;

// "content-type" -> "Content-Type".
std::string CanonicalHeader(const std::string& name) {
  std::string out = name;
  bool upper = true;
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = c == '-';
  }
  return out;
}

void SetHeader(HTTPHeaderList& headers, const std::string& name, std::string value) {
  for (auto& [k, v] : headers) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(name, std::move(value));
}

bool IsTelemetryService(ServiceType s) {
  return s == ServiceType::MgmtService || s == ServiceType::DQLService ||
         s == ServiceType::FtsService || s == ServiceType::HdasService ||
         s == ServiceType::EventingService;
}

// The watcher of one execution: cancels it at its deadline or on shutdown,
// and never once the execution has said it is done.
class Watcher {
 public:
  Watcher(base::CancelFunc cancel, std::atomic<uint32_t>* timeout_flag)
      : cancel_(std::move(cancel)), timeout_flag_(timeout_flag) {}

  void Fire(bool timeout) {
    std::lock_guard<std::mutex> lock(mu_);
    if (done_) return;
    if (timeout) timeout_flag_->store(1);
    cancel_();
  }
  void Done() {
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
  }

 private:
  std::mutex mu_;  // guards done_ and orders Fire against Done
  bool done_ = false;
  base::CancelFunc cancel_;
  std::atomic<uint32_t>* timeout_flag_;
};

}  // namespace

struct HTTPComponent::State {
  std::vector<std::string> denylist;
  Clock::time_point start;
  Clock::time_point last_attempt_start;
  RouteEndpoint endpoint;
  std::atomic<uint32_t> cancellation_is_timeout{0};
  base::Context ctx;
};

// Builds the outgoing requests of one execution; the header set is shared
// by its attempts.
class HTTPComponent::Generator {
 public:
  Generator(const base::Context& ctx, const HttpRequest& req, const std::string& user_agent)
      : ctx_(ctx), req_(req) {
    header_.emplace_back("Content-Type",
                         req.ContentType.empty() ? "application/json" : req.ContentType);
    if (!req.User.empty()) header_.emplace_back("hd-on-behalf-of", req.User);
    for (const auto& [k, v] : req.Headers) SetHeader(header_, CanonicalHeader(k), v);
    SetHeader(
        header_, "User-Agent",
        ClientInfoString(req.UniqueID.empty() ? RandomUUIDString() : req.UniqueID, user_agent));
  }

  base::Result<ClientRequest> NewRequest(const std::string& address, const std::string& user,
                                         const std::string& password, const std::string& bearer) {
    ClientRequest out;
    out.URL = address + req_.Path;
    base::Result<base::URL> url = base::ParseURL(out.URL);
    if (!url.ok()) return base::Wrapf(url.error(), "parse \"{}\"", out.URL);
    out.Method = req_.Method;
    out.Context = ctx_;
    out.Body = req_.Body;
    // A read is safe to send twice, whatever its retries allow.
    out.Idempotent = req_.IsIdempotent || req_.Method == "GET" || req_.Method == "HEAD";
    if (!req_.Username.empty() || !req_.Password.empty()) {
      out.Headers = header_;
      SetHeader(out.Headers, "Authorization", Basic(req_.Username, req_.Password));
    } else if (!bearer.empty()) {
      SetHeader(header_, "Authorization", "Bearer " + bearer);
      out.Headers = header_;
    } else {
      out.Headers = header_;
      SetHeader(out.Headers, "Authorization", Basic(user, password));
    }
    return out;
  }

 private:
  static std::string Basic(const std::string& user, const std::string& password) {
    return "Basic " + base::Base64Encode(user + ":" + password);
  }

  base::Context ctx_;
  const HttpRequest& req_;
  HTTPHeaderList header_;
};

std::string HostnameFromURI(const std::string& address) {
  base::Result<base::URL> u = base::ParseURL(address);
  if (!u.ok() || u->host.empty()) return address;
  return u->host;
}

std::shared_ptr<HTTPComponent> HTTPComponent::New(
    Options options, std::shared_ptr<HTTPMux> muxer, std::shared_ptr<TracerComponent> tracer,
    std::shared_ptr<HTTPTelemetryRecorder> telemetry) {
  return std::shared_ptr<HTTPComponent>(new HTTPComponent(std::move(options), std::move(muxer),
                                                          std::move(tracer), std::move(telemetry)));
}

HTTPComponent::HTTPComponent(Options options, std::shared_ptr<HTTPMux> muxer,
                             std::shared_ptr<TracerComponent> tracer,
                             std::shared_ptr<HTTPTelemetryRecorder> telemetry)
    : options_(std::move(options)),
      muxer_(std::move(muxer)),
      tracer_(std::move(tracer)),
      telemetry_(std::move(telemetry)) {
  std::weak_ptr<HTTPMux> weak = muxer_;
  HTTPClientConfig client = options_.Client;
  if (client.ConnectTimeout <= std::chrono::nanoseconds(0)) {
    client.ConnectTimeout = std::chrono::seconds(30);
  }
  if (client.IdleConnectionTimeout <= std::chrono::nanoseconds(0)) {
    client.IdleConnectionTimeout = std::chrono::seconds(1);
  }
  cli_ = std::make_unique<HTTPClient>(
      client, [weak](const std::string& addr) -> base::Result<TLSDialSettings> {
        std::shared_ptr<HTTPMux> mux = weak.lock();
        std::shared_ptr<const HTTPClientMux> snap = mux ? mux->Get() : nullptr;
        if (!snap) return Twin(ErrConnectionShutDown);
        if (!snap->tlsConfig) return base::New("TLS is not configured on this Agent");
        return snap->tlsConfig->MakeForAddr(addr);
      });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  shutdown_ = ctx;
  raise_shutdown_ = cancel;
}

void HTTPComponent::Close() {
  raise_shutdown_();
  if (base::Error err = muxer_->Close()) {
    LogExf(LogDebug, 1, "Error closing http muxer: {}", err.Message());
  }
  tasks_.Join();
  cli_->CloseIdleConnections();
}

std::shared_ptr<PendingOp> HTTPComponent::DoHTTPRequest(const HTTPRequest& in, HTTPCallback cb) {
  std::shared_ptr<OpTelemetryHandler> handler =
      tracer_->StartTelemeteryHandler("http", "http", in.TraceContext);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto req = std::make_shared<HttpRequest>();
  req->Service = in.Service;
  req->Endpoint = in.Endpoint;
  req->Method = in.Method;
  req->Path = in.Path;
  req->Headers = in.Headers;
  req->ContentType = in.ContentType;
  req->Username = in.Username;
  req->Password = in.Password;
  req->Body = in.Body;
  req->IsIdempotent = in.IsIdempotent;
  req->UniqueID = in.UniqueID;
  req->Deadline = in.Deadline;
  req->User = in.User;
  req->RetryStrategy = in.RetryStrategy ? in.RetryStrategy : options_.DefaultRetryStrategy;
  req->RootTraceContext = handler->RootContext();
  req->Context = ctx;
  req->CancelFunc = cancel;
  tasks_.Go([self = shared_from_this(), req, handler, cb = std::move(cb)] {
    base::Result<HTTPResponse> resp = self->DoInternalHTTPRequest(req, false);
    handler->Finish();
    if (resp.ok()) {
      cb(std::move(*resp), base::Error());
      return;
    }
    req->Cancel();
    if (base::Is(resp.error(), ErrRequestCanceled)) {
      cb(std::nullopt, resp.error());
      return;
    }
    HTTPError rec;
    rec.InnerError = resp.error();
    rec.Endpoint = req->Endpoint;
    rec.UniqueID = req->UniqueID;
    rec.RetryAttempts = req->RetryAttempts();
    rec.RetryReasons = req->RetryReasons();
    cb(std::nullopt, base::Error(std::make_shared<const HTTPError>(std::move(rec))));
  });
  return req;
}

base::Error HTTPComponent::WaitForConfig(const base::Context& ctx, const State& state) {
  for (;;) {
    std::shared_ptr<const HTTPClientMux> snap = muxer_->Get();
    if (!snap) return Twin(ErrConnectionShutDown);
    if (snap->revID >= 0) return base::Error();
    if (ctx.WaitFor(std::chrono::microseconds(500))) break;
  }
  if (state.cancellation_is_timeout.load() != 1) return Twin(ErrRequestCanceled);
  // Nothing was sent while the configuration was awaited.
  return Twin(ErrUnambiguousTimeout);
}

base::Result<HTTPResponse> HTTPComponent::DoInternalHTTPRequest(
    const std::shared_ptr<HttpRequest>& req, bool skip_config_check) {
  if (req->Service == ServiceType::MemdService) return Twin(ErrInvalidService);
  State state;
  state.start = Clock::now();
  auto [exec_ctx, exec_cancel] = base::WithCancel(req->Context);
  state.ctx = exec_ctx;

  auto watcher = std::make_shared<Watcher>(exec_cancel, &state.cancellation_is_timeout);
  const uint64_t on_shutdown = shutdown_.OnDone([watcher] { watcher->Fire(false); });
  base::Timer timer;
  if (req->HasDeadline()) {
    timer = base::Timer::AfterFunc(req->Deadline - state.start, [watcher] { watcher->Fire(true); });
  }
  auto done = [&] {
    watcher->Done();
    timer.Stop();
    shutdown_.RemoveOnDone(on_shutdown);
  };

  if (!skip_config_check) {
    if (base::Error err = WaitForConfig(exec_ctx, state)) {
      exec_cancel();
      done();
      return err;
    }
  }
  if (!options_.AllowInsightSuite && req->Service == ServiceType::HdasService) {
    std::shared_ptr<const HTTPClientMux> snap = muxer_->Get();
    base::Error err = snap ? CanSendAnalyticsRequest(snap->prod) : Twin(ErrConnectionShutDown);
    if (err) {
      done();
      return err;
    }
  }

  Generator gen(exec_ctx, *req, options_.UserAgent);
  base::Error err;
  for (;;) {
    Attempt a = DoAttempt(*req, gen, state);
    if (a.err) {
      err = a.err;
      break;
    }
    if (!a.retry) {
      RecordTelemetry(state, *req, 0);
      done();
      return std::move(*a.resp);
    }
    RecordTelemetry(state, *req, 3);
  }
  const int outcome = base::Is(err, ErrTimeout) ? 2 : base::Is(err, ErrRequestCanceled) ? 1 : 3;
  RecordTelemetry(state, *req, outcome);
  exec_cancel();
  done();
  return err;
}

base::Error HTTPComponent::MaybeWait(HttpRequest& req, const RetryReason& reason,
                                     base::Error failure, State& state, const std::string& address,
                                     bool credentials) {
  RetryDecision d = RetryOrchMaybeRetry(req, reason);
  if (!d.retry) return failure;
  const Clock::time_point now = Clock::now();
  const Clock::time_point until = req.HasDeadline() ? std::min(d.retry_time, req.Deadline) : now;
  const bool retry_first = req.HasDeadline() && d.retry_time <= req.Deadline;
  bool ended = until > now && state.ctx.WaitFor(until - now);
  if (ended && state.cancellation_is_timeout.load() != 1) return Twin(ErrRequestCanceled);
  if (!ended && retry_first) return base::Error();
  if (credentials && !base::Is(failure, base::kDeadlineExceeded)) return failure;
  return RequestTimeoutError(req, Twin(ErrUnambiguousTimeout), "http", state.start, address);
}

HTTPComponent::Attempt HTTPComponent::DoAttempt(HttpRequest& req, Generator& gen, State& state) {
  state.last_attempt_start = Clock::now();
  state.endpoint = RouteEndpoint();
  std::shared_ptr<const HTTPClientMux> snap = muxer_->Get();
  // Views requests go to the bucket's path, whether named or picked.
  const std::vector<RouteEndpoint> list =
      snap ? snap->RequestEndpoints(req.Service) : std::vector<RouteEndpoint>();
  const bool known_service =
      req.Service >= ServiceType::MgmtService && req.Service <= ServiceType::BackupService;
  if (!req.Endpoint.empty()) {
    if (known_service) {
      const bool found = std::any_of(list.begin(), list.end(), [&](const RouteEndpoint& ep) {
        return ep.Address == req.Endpoint;
      });
      if (!found) return {std::nullopt, false, Twin(ErrInvalidServer)};
    }
    state.endpoint.Address = req.Endpoint;
    state.endpoint.NodeUUID = req.NodeUUID;
  } else if (known_service) {
    std::vector<const RouteEndpoint*> candidates;
    for (const RouteEndpoint& ep : list) {
      if (std::find(state.denylist.begin(), state.denylist.end(), ep.Address) ==
          state.denylist.end()) {
        candidates.push_back(&ep);
      }
    }
    if (candidates.empty()) return {std::nullopt, false, Twin(ErrServiceNotAvailable)};
    thread_local std::mt19937_64 rng{std::random_device{}()};
    state.endpoint =
        *candidates[std::uniform_int_distribution<size_t>(0, candidates.size() - 1)(rng)];
  }
  const std::string address = state.endpoint.Address;

  std::string user, password, bearer;
  if (req.Username.empty() && req.Password.empty()) {
    std::shared_ptr<AuthProvider> auth = snap ? snap->auth : nullptr;
    if (!auth) return {std::nullopt, false, Twin(ErrClientInternal)};
    const AuthCredsRequest creds_req{static_cast<int>(req.Service), address};
    base::Error failure;
    if (auto* jwt = dynamic_cast<AuthProviderJWT*>(auth.get())) {
      base::Result<std::string> token = jwt->JWT(creds_req);
      if (!token.ok()) {
        failure = token.error();
      } else {
        bearer = *token;
      }
    }
    if (!failure && bearer.empty()) {
      base::Result<std::vector<UserPassPair>> creds = auth->Credentials(creds_req);
      if (!creds.ok()) {
        failure = creds.error();
      } else if (creds->size() != 1) {
        failure = Twin(ErrInvalidCredentials);
      } else {
        user = (*creds)[0].Username;
        password = (*creds)[0].Password;
      }
    }
    if (failure) {
      if (base::Error err =
              MaybeWait(req, CredentialsFetchFailedRetryReason, failure, state, address, true)) {
        return {std::nullopt, false, err};
      }
      state.denylist.push_back(address);
      return {std::nullopt, true, base::Error()};
    }
  }

  base::Result<ClientRequest> out = gen.NewRequest(address, user, password, bearer);
  if (!out.ok()) return {std::nullopt, false, out.error()};

  SpanWrapper span = tracer_->StartHTTPDispatchSpan(req.RootTraceContext, "dispatch_to_server");
  LogExf(LogSched, 1, "Writing HTTP request to {} ID={}", out->URL, req.UniqueID);
  base::Result<ClientResponse> resp = cli_->Do(*out);
  {
    base::Result<base::URL> u = base::ParseURL(out->URL);
    std::string host_port;
    if (u.ok()) {
      host_port = (u->host.find(':') != std::string::npos ? "[" + u->host + "]" : u->host) + ":" +
                  (u->port.empty() ? (u->scheme == "https" ? "443" : "80") : u->port);
    }
    tracer_->StopHTTPDispatchSpan(span, host_port, req.UniqueID, req.RetryAttempts());
  }

  if (!resp.ok()) {
    const base::Error& e = resp.error();
    LogExf(LogDebug, 1, "Received HTTP Response for ID={}, errored: {}", req.UniqueID, e.Message());
    const RetryReason* reason = nullptr;
    const auto* op = base::As<base::OpError>(e);
    if (base::Is(e, base::kUnexpectedEOF)) {
      reason = &SocketCloseInFlightRetryReason;
    } else if (op) {
      reason = op->Op == "dial" ? &SocketNotAvailableRetryReason : &SocketCloseInFlightRetryReason;
    } else if (base::As<base::DNSError>(e)) {
      reason = &SocketNotAvailableRetryReason;
    }
    if (reason) {
      if (base::Error err = MaybeWait(req, *reason, e, state, address, false)) {
        return {std::nullopt, false, err};
      }
      return {std::nullopt, true, base::Error()};
    }
    if (base::Is(e, base::kCanceled) && state.ctx.Done()) {
      if (state.cancellation_is_timeout.load() == 1) {
        // A request cancelled before it was written changed nothing.
        const bool unsent = base::Is(e, ErrRequestNotWritten);
        return {
            std::nullopt, false,
            RequestTimeoutError(
                req, Twin(req.IsIdempotent || unsent ? ErrUnambiguousTimeout : ErrAmbiguousTimeout),
                "http", state.start, address)};
      }
      return {std::nullopt, false, Twin(ErrRequestCanceled)};
    }
    return {std::nullopt, false, e};
  }
  LogExf(LogSched, 1, "Received HTTP Response for ID={}, status={}", req.UniqueID,
         resp->StatusCode);
  HTTPResponse out_resp;
  out_resp.Endpoint = address;
  out_resp.StatusCode = resp->StatusCode;
  out_resp.ContentLength = resp->ContentLength;
  out_resp.Body = std::move(resp->Body);
  return {std::move(out_resp), false, base::Error()};
}

void HTTPComponent::RecordTelemetry(const State& state, const HttpRequest& req, int outcome) {
  if (!telemetry_ || !IsTelemetryService(req.Service)) return;
  HTTPTelemetryRecord r;
  r.Outcome = outcome;
  r.Duration = Clock::now() - state.last_attempt_start;
  r.NodeUUID = state.endpoint.NodeUUID;
  if (!state.endpoint.CanonicalAddress.empty() &&
      state.endpoint.CanonicalAddress != state.endpoint.Address) {
    r.Node = HostnameFromURI(state.endpoint.CanonicalAddress);
    r.AltNode = HostnameFromURI(state.endpoint.Address);
  } else {
    r.Node = HostnameFromURI(state.endpoint.Address);
  }
  r.Service = req.Service;
  telemetry_->RecordOp(r);
}

namespace {

// A timeout that also carries the last failure of the bootstrap it waited
// for, matching both.
class BootstrapTimeout : public base::ErrorInfo {
 public:
  BootstrapTimeout(base::Error timeout, base::Error cause)
      : timeout_(std::move(timeout)), cause_(std::move(cause)) {}
  std::string Message() const override {
    return timeout_.Message() + " (last bootstrap error: " + cause_.Message() + ")";
  }
  std::vector<base::Error> Causes() const override { return {timeout_, cause_}; }

 private:
  base::Error timeout_, cause_;
};

// A streamed body with a watchdog: at the request's deadline, or once a read
// has waited the idle limit for a byte, it cancels the request, which ends
// the blocked read, and reports the timeout in place of the cancellation.
class BoundedBody : public ReadCloser {
 public:
  enum class Fired { kNone, kDeadline, kStalled };

  // The watchdog's view; it outlives the body when a check is under way.
  struct Watch {
    std::mutex mu;  // guards everything below
    Fired fired = Fired::kNone;
    bool reading = false;
    bool stopped = false;
    Clock::time_point read_started{};
    base::Timer timer;
  };

  BoundedBody(std::shared_ptr<ReadCloser> body, std::shared_ptr<HttpRequest> req,
              Clock::time_point start, std::string address, std::chrono::nanoseconds idle)
      : body_(std::move(body)),
        req_(std::move(req)),
        start_(start),
        address_(std::move(address)),
        idle_(idle),
        watch_(std::make_shared<Watch>()) {
    std::lock_guard<std::mutex> lock(watch_->mu);
    Arm(watch_, req_, idle_, Clock::now());
  }
  ~BoundedBody() override { Stop(); }

  base::Result<size_t> Read(char* buf, size_t n) override {
    {
      std::lock_guard<std::mutex> lock(watch_->mu);
      if (watch_->fired == Fired::kNone) {
        watch_->reading = true;
        watch_->read_started = Clock::now();
      }
    }
    base::Result<size_t> got = body_->Read(buf, n);
    Fired fired;
    {
      std::lock_guard<std::mutex> lock(watch_->mu);
      watch_->reading = false;
      fired = watch_->fired;
    }
    if (fired == Fired::kNone) {
      if (!got.ok() || *got == 0) {
        Stop();
      } else {
        read_ += *got;
      }
      return got;
    }
    base::Error timeout = Twin(req_->IsIdempotent ? ErrUnambiguousTimeout : ErrAmbiguousTimeout);
    if (fired == Fired::kStalled) {
      timeout = base::Wrapf(timeout, "stream stalled: no data for {}ms after {} bytes",
                            std::chrono::ceil<std::chrono::milliseconds>(idle_).count(), read_);
    } else {
      timeout = base::Wrapf(timeout, "deadline passed while reading the stream");
    }
    return RequestTimeoutError(*req_, timeout, "http", start_, address_);
  }

  base::Error Close() override {
    Stop();
    return body_->Close();
  }

 private:
  // Arms the next check: at the deadline or when the read under way (or one
  // that starts now) has waited the idle limit. REQUIRES: w->mu.
  static void Arm(const std::shared_ptr<Watch>& w, const std::shared_ptr<HttpRequest>& req,
                  std::chrono::nanoseconds idle, Clock::time_point now) {
    Clock::time_point next = (w->reading ? w->read_started : now) + idle;
    if (req->HasDeadline()) next = std::min(next, req->Deadline);
    std::weak_ptr<Watch> weak = w;
    w->timer = base::Timer::AfterFunc(next - now, [weak, req, idle] { Check(weak, req, idle); });
  }

  static void Check(const std::weak_ptr<Watch>& weak, const std::shared_ptr<HttpRequest>& req,
                    std::chrono::nanoseconds idle) {
    std::shared_ptr<Watch> w = weak.lock();
    if (!w) return;
    std::unique_lock<std::mutex> lock(w->mu);
    if (w->stopped || w->fired != Fired::kNone) return;
    const Clock::time_point now = Clock::now();
    if (req->HasDeadline() && now >= req->Deadline) {
      w->fired = Fired::kDeadline;
    } else if (w->reading && now - w->read_started >= idle) {
      w->fired = Fired::kStalled;
    } else {
      Arm(w, req, idle, now);
      return;
    }
    lock.unlock();
    req->Cancel();
  }

  void Stop() {
    std::lock_guard<std::mutex> lock(watch_->mu);
    watch_->stopped = true;
    watch_->timer.Stop();
  }

  std::shared_ptr<ReadCloser> body_;
  std::shared_ptr<HttpRequest> req_;
  const Clock::time_point start_;
  const std::string address_;
  const std::chrono::nanoseconds idle_;
  std::shared_ptr<Watch> watch_;
  uint64_t read_ = 0;  // bytes handed out
};

}  // namespace

base::Result<HTTPResponse> ServiceHTTP::DoInternalHTTPRequest(
    const std::shared_ptr<HttpRequest>& req, bool skip_config_check) {
  const Clock::time_point start = Clock::now();
  base::Result<HTTPResponse> resp = http_->DoInternalHTTPRequest(req, skip_config_check);
  if (!resp.ok()) {
    if (!base::Is(resp.error(), ErrTimeout)) return resp;
    std::shared_ptr<const HTTPClientMux> snap = mux_->Get();
    if (!snap || snap->revID >= 0) return resp;
    base::Error cause;
    {
      std::lock_guard<std::mutex> lock(mu_);
      cause = bootstrap_err_;
    }
    // A bare timeout would hide a bootstrap that waiting cannot mend
    // (refused credentials, a peer that does not speak the protocol).
    if (!cause) return resp;
    return base::Make<BootstrapTimeout>(resp.error(), std::move(cause));
  }
  // Without these bounds a service that stops mid-row and keeps its
  // connection open hangs the reader for ever.
  if (resp->Body) {
    resp->Body = std::make_shared<BoundedBody>(std::move(resp->Body), req, start, resp->Endpoint,
                                               idle_limit_);
  }
  return resp;
}

void ServiceHTTP::onBootstrapFail(const base::Error& err) {
  std::lock_guard<std::mutex> lock(mu_);
  bootstrap_err_ = err;
}

}  // namespace hdcore
