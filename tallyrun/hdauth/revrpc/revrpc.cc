#include "hdauth/revrpc/revrpc.h"

#include <cstdlib>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/crypto/base64.h"
#include "base/text.h"
#include "hdauth/revrpc/conn.h"
#include "hdauth/revrpc/http_wire.h"
#include "hdauth/utils/program.h"
#include "hdlog/hdlog.h"
#include "toolkit/http_transport.h"
#include "toolkit/netutil.h"

namespace revrpc {

const base::Error kErrAlreadyRunning = base::New("service is already running");
const base::Error kErrInvalidCreds = base::New("invalid revrpc credentials");

namespace {

using nlohmann::json;

constexpr size_t kMaxErrorBody = 1 << 20;

std::string HostPort(const Endpoint& ep) {
  const std::string host = toolkit::ReconstructIPV6(ep.host);
  return ep.port.empty() ? host : host + ":" + ep.port;
}

std::string BasicAuth(const std::string& user, const std::string& pwd) {
  return "Basic " + base::Base64Encode(user + ":" + pwd);
}

// The transport through which UpdateURL tests a new endpoint.
const toolkit::HTTPTransport& DefaultHTTPClient() {
  static const auto* transport =
      new std::shared_ptr<toolkit::HTTPTransport>(toolkit::NewHTTPTransport(nullptr, {}));
  return **transport;
}

}  // namespace

std::string HttpError::Message() const {
  return "Need 200 status!. Got " + std::to_string(StatusCode) + " " + Msg;
}

base::Result<Endpoint> Endpoint::Parse(std::string_view url) {
  const std::string text(url);
  auto parsed = toolkit::ParseURL(text);
  if (!parsed.ok()) {
    // The parser quotes the whole text, credentials and all: keep its reason only.
    std::string reason = parsed.error().Message();
    const std::string prefix = "parse " + text + ": ";
    if (reason.rfind(prefix, 0) == 0) reason = reason.substr(prefix.size());
    return base::Errorf("parse URL: {}", reason);
  }
  Endpoint ep;
  ep.host = parsed->host;
  ep.port = parsed->port;
  ep.path = parsed->path;
  ep.query = parsed->raw_query;
  ep.user = parsed->user;
  ep.pwd = parsed->password;
  return ep;
}

std::string Endpoint::Redacted() const {
  std::string out = "http://" + HostPort(*this) + path;
  if (!query.empty()) out += "?" + query;
  return out;
}

base::Result<std::shared_ptr<Service>> NewService(std::string_view url) {
  auto ep = Endpoint::Parse(url);
  if (!ep.ok()) return ep.error();
  return std::make_shared<Service>(std::move(*ep));
}

Endpoint Service::endpoint() const {
  std::lock_guard<std::mutex> lock(l_);
  return endpoint_;
}

void Service::SetTestTimeout(std::chrono::nanoseconds timeout) {
  std::lock_guard<std::mutex> lock(l_);
  test_timeout_ = timeout;
}

base::Error Service::Run(const ServiceSetupCallback& setup) {
  int32_t idle = 0;
  if (!running_.compare_exchange_strong(idle, 1)) return kErrAlreadyRunning;
  struct Idle {
    std::atomic<int32_t>& running;
    ~Idle() { running.store(0); }
  } idle_again{running_};

  Endpoint ep;
  {
    std::lock_guard<std::mutex> lock(l_);
    if (stopped_) return base::ErrEOF();
    ep = endpoint_;
  }
  auto conn = Conn::Dial(ep.host, ep.port, kDialTimeout);
  if (!conn.ok()) return conn.error();
  Conn& c = **conn;
  if (base::Error err = c.SetReadTimeout(kHandshakeTimeout)) return err;

  httpreq::HeaderMap headers;
  headers.Add("Host", HostPort(ep));
  headers.Add("Authorization", BasicAuth(ep.user, ep.pwd));
  headers.Add("User-Agent", UserAgent());
  std::string target = ep.path.empty() ? "/" : ep.path;
  if (!ep.query.empty()) target += "?" + ep.query;
  if (base::Error err = WriteRequest(c, "RPCCONNECT", target, headers)) return err;

  BufferedReader reader(c, 4096);
  auto resp = ReadResponse(reader);
  if (!resp.ok()) return resp.error();
  switch (resp->StatusCode) {
    case 200:
      break;
    case 401:
      return kErrInvalidCreds;
    case 400: {
      auto body = ReadBody(reader, *resp, kMaxErrorBody);
      return base::Make<HttpError>(400, body.ok() ? *body : std::string());
    }
    default:
      return base::Make<HttpError>(resp->StatusCode, std::string());
  }
  if (base::Error err = c.SetReadTimeout(std::chrono::milliseconds(0))) return err;

  RPCServer server;
  const base::Error setup_err = setup ? setup(server) : base::Error();
  server.Register("revrpc", {{"UpdateURL", [this](const json& arg, json* reply) -> base::Error {
                                if (!arg.is_object())
                                  return base::New("rpc: argument must be an object");
                                std::string url;
                                if (auto it = arg.find("newURL"); it != arg.end()) {
                                  if (!it->is_string())
                                    return base::New("rpc: newURL must be a text");
                                  url = it->get<std::string>();
                                }
                                const URLChangeResult r = UpdateURL(url);
                                *reply = json{{"isSucc", r.IsSucc}, {"description", r.Description}};
                                return base::Error();
                              }}});
  if (setup_err) return setup_err;

  {
    std::lock_guard<std::mutex> lock(l_);
    if (stopped_) return base::ErrEOF();
    conn_ = *conn;
  }
  server.Serve(reader, c);
  std::lock_guard<std::mutex> lock(l_);
  if (conn_ == *conn) conn_.reset();
  return base::ErrEOF();
}

base::Error Service::Disconnect() {
  std::lock_guard<std::mutex> lock(l_);
  if (conn_) {
    if (base::Error err = conn_->Shutdown(); err && err != kErrClosedConn) return err;
    conn_.reset();
  }
  stopped_ = true;
  return base::Error();
}

Service::URLChangeResult Service::UpdateURL(std::string_view new_url) {
  auto ep = Endpoint::Parse(new_url);
  if (!ep.ok()) return {false, ep.error().Message()};
  Endpoint current;
  std::chrono::nanoseconds test_timeout;
  {
    std::lock_guard<std::mutex> lock(l_);
    current = endpoint_;
    test_timeout = test_timeout_;
  }
  // The new endpoint must prove that it accepts this connection's own
  // credentials; a move must not carry the service off to a peer that
  // accepts whatever credentials the mover chose.
  if (ep->user.empty() && ep->pwd.empty()) {
    ep->user = current.user;
    ep->pwd = current.pwd;
  } else if (ep->user != current.user || ep->pwd != current.pwd) {
    return {false, "new URL must carry the credentials of the current connection"};
  }
  toolkit::HTTPRequest req;
  req.Method = "RPCCONNECT";
  req.URL = "http://" + HostPort(*ep) + ep->path + "/test";
  if (!ep->query.empty()) req.URL += "?" + ep->query;
  req.Header = {{"Authorization", BasicAuth(ep->user, ep->pwd)}, {"User-Agent", UserAgent()}};
  auto resp = DefaultHTTPClient().RoundTrip(base::Context(), req, test_timeout);
  if (!resp.ok()) return {false, resp.error().Message()};
  if (resp->StatusCode != 200) {
    return {false,
            "test RPCCONNECT failed: need 200 status!. Got " + std::to_string(resp->StatusCode)};
  }
  std::lock_guard<std::mutex> lock(l_);
  endpoint_ = std::move(*ep);
  return {true, ""};
}

ErrorPolicyFn DefaultErrorPolicy::New() const {
  struct State {
    DefaultErrorPolicy policy;
    int64_t restarts_left;
  };
  auto st = std::make_shared<State>(State{*this, RestartsToExit});
  return [st](const base::Error& e) -> base::Error {
    if (base::Is(e, kErrInvalidCreds)) return e;
    auto print = [&](std::string_view line) {
      if (st->policy.LogPrint) st->policy.LogPrint(line);
    };
    if (st->policy.RestartsToExit >= 0 && --st->restarts_left <= 0) {
      const base::Error err = e ? e : base::New("Retries exceeded");
      print("Will not retry on error: " + err.Message());
      return err;
    }
    print(fmt::format("revrpc: Got error ({}) and will retry in {}", e.Message(),
                      base::FormatDuration(st->policy.SleepBetweenRestarts)));
    std::this_thread::sleep_for(st->policy.SleepBetweenRestarts);
    return base::Error();
  };
}

const DefaultErrorPolicy& DefaultBabysitErrorPolicy() {
  static const DefaultErrorPolicy* policy = [] {
    auto* p = new DefaultErrorPolicy;
    p->LogPrint = [](std::string_view line) { hdlog::Print(line); };
    return p;
  }();
  return *policy;
}

base::Error BabysitService(const ServiceSetupCallback& setup, Service& service,
                           const BabysitErrorPolicy* policy) {
  ErrorPolicyFn verdict = (policy ? *policy : DefaultBabysitErrorPolicy()).New();
  for (;;) {
    if (base::Error err = verdict(service.Run(setup))) return err;
  }
}

namespace {

base::Result<std::shared_ptr<Service>> ServiceFromEnv(std::string_view name) {
  const char* value = std::getenv("HDAUTH_REVRPC_URL");
  if (value == nullptr || *value == '\0') {
    return base::New("hdauth environment variable HDAUTH_REVRPC_URL is not set");
  }
  auto ep = Endpoint::Parse(value);
  if (!ep.ok()) {
    return base::Errorf(
        "hdauth environment variable HDAUTH_REVRPC_URL is malformed. Parsing it failed with: {}",
        ep.error().Message());
  }
  if (ep->path.empty() || ep->path.front() != '/') ep->path.insert(0, "/");
  ep->path += "-" + std::string(name);
  return std::make_shared<Service>(std::move(*ep));
}

}  // namespace

base::Result<std::shared_ptr<Service>> GetDefaultServiceFromEnv(std::string_view name) {
  static std::mutex* mu = new std::mutex;  // guards handed_out
  static auto* handed_out = new std::set<std::string, std::less<>>;
  std::lock_guard<std::mutex> lock(*mu);
  if (handed_out->count(name)) {
    return base::Errorf("Service `{}' was already obtained (and presumably started)", name);
  }
  auto svc = ServiceFromEnv(name);
  if (svc.ok()) handed_out->emplace(name);
  return svc;
}

const std::string& UserAgent() {
  static const std::string* ua = new std::string(hdauth::utils::ProgramBaseName() + "-service");
  return *ua;
}

}  // namespace revrpc
