// Running one request of the REST client: host choice, headers, attempts
// and their retry rules, and the classification of failures.

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/crypto/base64.h"
#include "base/curl/url_parse.h"
#include "base/strconv.h"
#include "base/url.h"
#include "toolkit/errors.h"
#include "toolkit/netutil.h"
#include "toolkit/rest_client.h"
#include "toolkit/rest_errors.h"
#include "toolkit/retry.h"

namespace toolkit::rest {

namespace slog = base::slog;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

namespace {

constexpr nanoseconds kNoLimit{-1};
constexpr seconds kMaxRetryAfter{60};
constexpr seconds kDirectGetDeadline{5};

// "content-type" -> "Content-Type".
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    const unsigned char u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = c == '-';
  }
  return out;
}

void SetHeader(HTTPHeaders* headers, const std::string& name, std::string value) {
  for (auto& [k, v] : *headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) {
      v = std::move(value);
      return;
    }
  }
  headers->emplace_back(name, std::move(value));
}

std::string URLPath(const std::string& url) {
  base::Result<URL> u = ParseURL(url);
  return u.ok() ? u->path : url;
}

bool Contains(const std::vector<int>& list, int v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Methods that a server may see twice without harm.
bool IdempotentMethod(const std::string& method) {
  static constexpr std::string_view kMethods[] = {"GET",   "PUT",    "HEAD",
                                                  "TRACE", "DELETE", "OPTIONS"};
  return std::find(std::begin(kMethods), std::end(kMethods), method) != std::end(kMethods);
}

// Failures that happen before any byte of the request left: repeating the
// request cannot make the server act on it twice.
bool NotSent(const base::Error& err) {
  if (base::As<DNSError>(err) || base::As<UnknownNetworkError>(err)) return true;
  if (base::As<UnknownAuthorityError>(err)) return true;
  const OpError* op = base::As<OpError>(err);
  return op && op->Op == "dial";
}

bool ShouldRetry(const base::Error& err) {
  return IsTemporaryError(err) || base::As<SocketClosedInFlightError>(err) ||
         base::As<UnknownAuthorityError>(err);
}

// The transport failure as the record a caller tests for.
base::Error HandleRequestError(const std::string& method, const std::string& url,
                               const base::Error& err) {
  if (base::Is(err, kUnknownAuthority)) return base::Make<UnknownAuthorityError>(err);
  if (Unwrap(err).Message().rfind("x509", 0) == 0) return base::Make<UnknownX509Error>(err);
  if (base::Is(err, base::kEOF) || base::Is(err, base::kUnexpectedEOF)) {
    return base::Make<SocketClosedInFlightError>(method, URLPath(url));
  }
  return err;
}

base::Error HandleResponseError(const std::string& method, const std::string& endpoint, int status,
                                const std::string& body) {
  switch (status) {
    case 401:
      return base::Make<AuthenticationError>(method, endpoint);
    case 403: {
      std::vector<std::string> permissions;
      try {
        const nlohmann::json j = nlohmann::json::parse(body);
        if (j.is_object() && j.contains("permissions")) {
          permissions = j["permissions"].get<std::vector<std::string>>();
        }
      } catch (const std::exception&) {
        permissions.clear();
      }
      return base::Make<AuthorizationError>(method, endpoint, std::move(permissions));
    }
    case 404:
      return base::Make<EndpointNotFoundError>(method, endpoint);
    case 500:
      return base::Make<InternalServerError>(method, endpoint, body);
    default:
      return base::Make<UnexpectedStatusCodeError>(status, method, endpoint, body);
  }
}

// The body's read failure, when the peer closed before its announced end.
base::Error ReadBody(const std::string& method, const std::string& endpoint,
                     const HTTPResponse& resp) {
  if (!resp.BodyError) return base::Error();
  if (base::Is(resp.BodyError, base::kEOF) || base::Is(resp.BodyError, base::kUnexpectedEOF)) {
    return base::Make<UnexpectedEndOfBodyError>(method, endpoint, resp.ContentLength,
                                                static_cast<int64_t>(resp.Body.size()));
  }
  return resp.BodyError;
}

// "Mon, 02 Jan 2006 15:04:05 GMT"; the zone abbreviation counts as UTC.
std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view value) {
  std::string text(value);
  std::tm tm{};
  const char* rest = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S ", &tm);
  if (!rest || *rest == '\0') return std::nullopt;
  for (const char* p = rest; *p; ++p) {
    if (!std::isalpha(static_cast<unsigned char>(*p))) return std::nullopt;
  }
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace

std::string FormatEndpoint(std::string_view endpoint, const std::vector<std::string>& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < endpoint.size(); ++i) {
    if (endpoint[i] == '%' && i + 1 < endpoint.size() && endpoint[i + 1] == 's' &&
        next < args.size()) {
      out += base::PathEscape(args[next++]);
      ++i;
      continue;
    }
    out += endpoint[i];
  }
  return out;
}

nanoseconds RetryAfterDelay(std::string_view value, std::chrono::system_clock::time_point now) {
  nanoseconds d{0};
  if (base::Result<int64_t> secs = base::ParseInt(value, 10); secs.ok()) {
    d = *secs > kMaxRetryAfter.count() ? nanoseconds(kMaxRetryAfter) : seconds(*secs);
  } else if (std::optional<std::chrono::system_clock::time_point> at = ParseHTTPDate(value)) {
    d = std::chrono::duration_cast<nanoseconds>(*at - now);
  }
  if (d <= nanoseconds(0)) return nanoseconds(0);
  return std::min<nanoseconds>(d, kMaxRetryAfter);
}

base::Result<std::string> Client::ServiceHost(std::string_view service, int index) const {
  base::Result<std::string> host = auth_->GetServiceHost(service, index);
  if (!host.ok()) return base::Wrapf(host.error(), "failed to get host for service '{}'", service);
  base::Result<URL> url = ParseURL(*host);
  if (!url.ok()) return base::Wrapf(url.error(), "failed to parse host '{}'", *host);
  std::string hostname = ReconstructIPV6(url->host);
  if (connection_mode_ == ConnectionModeLoopback) return "http://localhost:" + url->port;
  if (hostname_transform_) {
    std::string after = hostname_transform_(hostname);
    if (after != hostname) {
      logger_.Info("successfully transformed hostname", slog::String("before", hostname),
                   slog::String("after", after));
    }
    hostname = std::move(after);
  }
  return fmt::format("{}://{}:{}", url->scheme, hostname, url->port);
}

base::Result<Credentials> Client::getCredentials(const std::string& host) {
  retry::RetryerOptions<Credentials> options;
  options.Algorithm = retry::AlgorithmExponential;
  options.MaxRetries = 3;
  options.MinDelay = milliseconds(250);
  options.MaxDelay = milliseconds(2500);
  options.MinJitter = milliseconds(50);
  options.MaxJitter = milliseconds(250);
  options.Log = [this](const retry::Context& ctx, const Credentials&, const base::Error& err) {
    logger_.Warn("failed to get credentials", slog::Int("attempt", ctx.Attempt()),
                 slog::Err("error", err));
  };
  auto [creds, err] = retry::Retryer<Credentials>(std::move(options))
                          .DoWithContext(base::Context::Background(), [&](const retry::Context&) {
                            base::Result<Credentials> c = auth_->provider().GetCredentials(host);
                            if (!c.ok()) return std::make_pair(Credentials{}, c.error());
                            return std::make_pair(std::move(*c), base::Error());
                          });
  if (err) return err;
  return creds;
}

base::Error Client::setAuthHeaders(const std::string& host, HTTPRequest* req) {
  SetHeader(&req->Header, "User-Agent", auth_->provider().GetUserAgent());
  base::Result<Credentials> creds = getCredentials(host);
  if (!creds.ok()) return creds.error();
  SetHeader(&req->Header, "Authorization",
            "Basic " + base::Base64Encode(creds->Username + ":" + creds->Password));
  return base::Error();
}

base::Result<HTTPResponse> Client::perform(const base::Context& ctx, const HTTPRequest& req,
                                           int attempt, int level, nanoseconds timeout) {
  logger_.Log(base::Context(), level, "dispatching request",
              {slog::Int("attempt", attempt), slog::String("method", req.Method),
               slog::String("url", req.URL)});
  nanoseconds limit = timeout_;
  if (timeout == kNoLimit) {
    limit = nanoseconds(0);
  } else if (timeout > timeout_) {
    limit = timeout;
  }
  base::Result<HTTPResponse> resp = transport_->RoundTrip(ctx, req, limit);
  if (!resp.ok()) {
    logger_.Error("failed to perform request", slog::Int("attempt", attempt),
                  slog::String("method", req.Method), slog::String("url", req.URL),
                  slog::Err("error", resp.error()));
    return HandleRequestError(req.Method, req.URL, resp.error());
  }
  logger_.Log(base::Context(), level, "received response",
              {slog::Int("attempt", attempt), slog::String("method", req.Method),
               slog::Int("status_code", resp->StatusCode), slog::String("url", req.URL)});
  return resp;
}

base::Result<std::string> Client::get(const std::string& host, const std::string& endpoint) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kDirectGetDeadline);
  HTTPRequest req;
  req.Method = "GET";
  req.URL = host + endpoint;
  if (base::Result<URL> u = ParseURL(req.URL); !u.ok()) {
    cancel();
    return base::Wrap(u.error(), "failed to create request");
  }
  if (base::Error err = setAuthHeaders(host, &req)) {
    cancel();
    return base::Wrap(err, "failed to set auth headers");
  }
  base::Result<HTTPResponse> resp = perform(ctx, req, 1, slog::kLevelDebug, nanoseconds(0));
  cancel();
  if (!resp.ok()) return resp.error();
  if (base::Error err = ReadBody("GET", endpoint, *resp)) {
    return base::Wrap(err, "failed to read response body");
  }
  if (resp->StatusCode == 200) return std::move(resp->Body);
  return HandleResponseError("GET", endpoint, resp->StatusCode, resp->Body);
}

// The attempts of one request under the retryer.
class Client::Attempts {
 public:
  Attempts(Client* client, const Request& req) : c_(client), req_(req) {}

  std::pair<std::optional<HTTPResponse>, base::Error> One(const retry::Context& ctx) {
    base::Result<HTTPRequest> prepared = prepare(ctx.Attempt());
    if (!prepared.ok())
      return {std::nullopt, base::Wrap(prepared.error(), "failed to prepare request")};
    base::Result<HTTPResponse> resp =
        c_->perform(ctx.base(), *prepared, ctx.Attempt(), c_->req_res_log_level_, req_.Timeout);
    if (!resp.ok()) return {std::nullopt, base::Wrap(resp.error(), "failed to perform request")};
    return {std::move(*resp), base::Error()};
  }

  bool ShouldRetry(const retry::Context& ctx, const std::optional<HTTPResponse>& resp,
                   const base::Error& err) {
    if (err || !resp) return withError(ctx, err);
    return withResponse(ctx, *resp);
  }

  void Log(const retry::Context& ctx, const std::optional<HTTPResponse>& resp,
           const base::Error& err) {
    std::vector<slog::Attr> attrs = {slog::Int("attempt", ctx.Attempt()),
                                     slog::String("method", req_.Method),
                                     slog::String("endpoint", req_.Endpoint)};
    if (err) attrs.push_back(slog::Err("error", err));
    if (resp) attrs.push_back(slog::Int("status_code", resp->StatusCode));
    c_->logger_.Log(base::Context(), slog::kLevelWarn, "retrying request", std::move(attrs));
  }

 private:
  bool idempotent() const { return req_.Idempotent || IdempotentMethod(req_.Method); }

  base::Result<HTTPRequest> prepare(int attempt) {
    std::string host = req_.Host;
    if (host.empty()) {
      base::Result<std::string> h = c_->ServiceHost(req_.Service, attempt - 1);
      if (!h.ok())
        return base::Wrapf(h.error(), "failed to get host for service '{}'", req_.Service);
      host = std::move(*h);
    }
    HTTPRequest out;
    out.Method = req_.Method;
    out.URL = host + req_.Endpoint;
    out.Body = req_.Body;
    out.Replayable = idempotent();
    if (base::Result<URL> u = ParseURL(out.URL); !u.ok()) {
      return base::Wrap(u.error(), "failed to create request");
    }
    if (!req_.QueryParameters.empty()) out.URL += "?" + base::EncodeQuery(req_.QueryParameters);
    for (const auto& [k, v] : req_.Header) SetHeader(&out.Header, CanonicalHeaderKey(k), v);
    if (base::Error err = c_->setAuthHeaders(host, &out)) {
      return base::Wrap(err, "failed to set auth headers");
    }
    SetHeader(&out.Header, "Content-Type", req_.ContentType);
    return out;
  }

  bool withError(const retry::Context& ctx, const base::Error& err) {
    c_->logger_.Warn("request failed", slog::Int("attempt", ctx.Attempt()),
                     slog::String("method", req_.Method), slog::String("endpoint", req_.Endpoint),
                     slog::Err("error", err));
    if (!rest::ShouldRetry(err)) return false;
    // The request may have reached the server: only repeat what may be
    // repeated.
    if (!idempotent() && !NotSent(err)) return false;
    return waitForConfig(ctx);
  }

  bool withResponse(const retry::Context& ctx, const HTTPResponse& resp) {
    const int status = resp.StatusCode;
    if (status == req_.ExpectedStatusCode) return false;
    c_->logger_.Warn("request failed", slog::Int("attempt", ctx.Attempt()),
                     slog::String("method", req_.Method), slog::String("endpoint", req_.Endpoint),
                     slog::Int("status_code", status));
    if (!idempotent()) return false;
    if (Contains(req_.NoRetryOnStatusCodes, status)) return false;
    if (status == 401) {
      if (!waitForConfig(ctx)) return false;
    } else {
      static constexpr int kRetried[] = {429, 500, 502, 503, 504, 509, 403};
      if (std::find(std::begin(kRetried), std::end(kRetried), status) == std::end(kRetried) &&
          !Contains(req_.RetryOnStatusCodes, status)) {
        return false;
      }
    }
    waitForRetryAfter(ctx, resp);
    return true;
  }

  bool waitForConfig(const retry::Context& ctx) {
    if (base::Error err = c_->waitUntilUpdated(ctx.base())) {
      c_->logger_.Warn("failed to wait for cluster config update, will not retry",
                       slog::Err("error", err));
      return false;
    }
    return true;
  }

  // The pause ends early with the request's context; the retryer then stops.
  void waitForRetryAfter(const retry::Context& ctx, const HTTPResponse& resp) {
    if (resp.StatusCode != 503) return;
    const std::string value = resp.Get("Retry-After");
    if (value.empty()) return;
    const nanoseconds d = RetryAfterDelay(value, std::chrono::system_clock::now());
    if (d > nanoseconds(0)) ctx.base().WaitFor(d);
  }

  Client* const c_;
  const Request& req_;
};

base::Result<HTTPResponse> Client::Do(const base::Context& ctx, const Request& request) {
  Attempts attempts(this, request);
  retry::RetryerOptions<std::optional<HTTPResponse>> options;
  options.Algorithm = retry::AlgorithmFibonacci;
  options.MaxRetries = request_retries_ == 0 ? 3 : request_retries_;
  options.MinDelay = milliseconds(50);
  options.MaxDelay = milliseconds(2500);
  options.MinJitter = milliseconds(50);
  options.MaxJitter = milliseconds(250);
  options.ShouldRetry = [&attempts](const retry::Context& c, const std::optional<HTTPResponse>& r,
                                    const base::Error& e) { return attempts.ShouldRetry(c, r, e); };
  options.Log = [&attempts](const retry::Context& c, const std::optional<HTTPResponse>& r,
                            const base::Error& e) { attempts.Log(c, r, e); };
  auto [resp, err] =
      retry::Retryer<std::optional<HTTPResponse>>(std::move(options))
          .DoWithContext(ctx, [&attempts](const retry::Context& c) { return attempts.One(c); });
  if (!err || (resp && resp->StatusCode == request.ExpectedStatusCode)) {
    if (resp) return std::move(*resp);
    return base::New("request ended without a response");
  }
  if (const auto* exhausted = dynamic_cast<const retry::RetriesExhaustedError*>(err.info())) {
    base::Error last = exhausted->err();
    if (!last && resp) {
      last = ReadBody(request.Method, request.Endpoint, *resp);
      if (!last)
        last = HandleResponseError(request.Method, request.Endpoint, resp->StatusCode, resp->Body);
    }
    return base::Make<RetriesExhaustedError>(request_retries_, last);
  }
  return err;
}

std::pair<std::optional<Response>, base::Error> Client::ExecuteWithContext(const base::Context& ctx,
                                                                           const Request& request) {
  base::Result<HTTPResponse> raw = Do(ctx, request);
  if (!raw.ok()) return {std::nullopt, base::Wrap(raw.error(), "failed to execute request")};
  Response resp{raw->StatusCode, std::string()};
  if (base::Error err = ReadBody(request.Method, request.Endpoint, *raw)) {
    return {resp, base::Wrap(err, "failed to read response body")};
  }
  resp.Body = std::move(raw->Body);
  if (resp.StatusCode == request.ExpectedStatusCode) return {std::move(resp), base::Error()};
  base::Error err =
      HandleResponseError(request.Method, request.Endpoint, resp.StatusCode, resp.Body);
  return {std::move(resp), err};
}

std::pair<std::optional<Response>, base::Error> Client::Execute(const Request& request) {
  std::optional<base::Context> ctx = PollerContext();
  return ExecuteWithContext(ctx ? *ctx : base::Context::Background(), request);
}

}  // namespace toolkit::rest
