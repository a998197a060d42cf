#include <mutex>
#include <shared_mutex>

#include "hdauth/hdauth.h"
#include "hdlog/hdlog.h"

namespace hdauth {

const base::Error kErrRevrpcClosed = base::New("revrpc connection to clustermgr was closed");
const base::Error kErrRevrpcCannotConnect = base::New("revrpc connection cannot be established");

namespace {

// Set once by Init, read afterwards.
struct Default {
  std::shared_ptr<Authenticator> auth;
  base::Error startup_err = base::New("hdauth was not initialized");
};

Default& TheDefault() {
  static Default* d = new Default;
  return *d;
}

std::once_flag& InitOnce() {
  static std::once_flag* once = new std::once_flag;
  return *once;
}

struct Restartable {
  std::shared_mutex l;  // guards auth and service
  std::shared_ptr<ExternalAuthenticator> auth;
  std::shared_ptr<revrpc::Service> service;
};

Restartable& TheRestartable() {
  static Restartable* r = new Restartable;
  return *r;
}

base::Error Stale(const base::Error& e) { return base::Make<DBStaleError>(e); }

}  // namespace

revrpc::ErrorPolicyFn GetHdauthErrorPolicy(std::shared_ptr<hdauthimpl::Svc> svc, bool restartable,
                                           const revrpc::BabysitErrorPolicy& base) {
  if (!restartable) {
    revrpc::ErrorPolicyFn inner = base.New();
    return [svc, inner](const base::Error& e) {
      svc->Reset(Stale(e));
      return inner(e);
    };
  }
  revrpc::ErrorPolicyFn inner = GetHdauthErrorPolicy(svc, false, base);
  return [svc, inner](const base::Error& e) -> base::Error {
    if (base::Is(e, base::ErrEOF())) {
      svc->Reset(Stale(e));
      return kErrRevrpcClosed;
    }
    if (const auto* http = base::As<revrpc::HttpError>(e);
        http && http->StatusCode == 400 && http->Msg == "Version is not supported") {
      svc->Reset(Stale(e));
      return kErrRevrpcCannotConnect;
    }
    return inner(e);
  };
}

std::thread StartDefault(std::shared_ptr<revrpc::Service> service,
                         std::shared_ptr<hdauthimpl::Svc> svc, revrpc::ErrorPolicyFn policy,
                         bool restartable) {
  auto auth = std::make_shared<AuthImpl>(svc);
  if (restartable) {
    Restartable& r = TheRestartable();
    std::unique_lock<std::shared_mutex> lock(r.l);
    r.auth = auth;
    r.service = service;
  } else {
    TheDefault().auth = auth;
  }
  return std::thread([service, svc, policy = std::move(policy)] {
    const revrpc::FnBabysitErrorPolicy babysit(policy);
    const base::Error err = revrpc::BabysitService(
        [svc](revrpc::RPCServer& server) { return svc->RegisterOn(server); }, *service, &babysit);
    if (base::Is(err, kErrRevrpcClosed) || base::Is(err, kErrRevrpcCannotConnect)) return;
    // The database stays stale with this reason; the process goes on.
    hdlog::Errorf("hdauth: the reverse-RPC service stopped: {}", err.Message());
  });
}

std::shared_ptr<ExternalAuthenticator> CurrentExternalAuthenticator() {
  Restartable& r = TheRestartable();
  std::shared_lock<std::shared_mutex> lock(r.l);
  return r.auth;
}

void Init() {
  std::call_once(InitOnce(), [] {
    auto service = revrpc::GetDefaultServiceFromEnv("hdauth");
    if (!service.ok()) {
      TheDefault().startup_err =
          base::Errorf("Unable to initialize hdauth's revrpc: {}", service.error().Message());
      return;
    }
    auto svc = hdauthimpl::Svc::New(std::chrono::seconds(60), Stale(base::Error()));
    // The babysitter lives as long as the process.
    StartDefault(*service, svc, GetHdauthErrorPolicy(svc, false), false).detach();
  });
}

base::Result<UserPassword> GetHTTPServiceAuth(const std::string& hostport) {
  Init();
  const Default& d = TheDefault();
  if (d.auth) return d.auth->GetHTTPServiceAuth(hostport);
  return d.startup_err;
}

}  // namespace hdauth
