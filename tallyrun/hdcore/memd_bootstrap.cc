#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <thread>

#include "base/channel.h"
#include "hdcore/cluster_config.h"
#include "hdcore/error_records.h"
#include "hdcore/errors.h"
#include "hdcore/ids.h"
#include "hdcore/logging.h"
#include "hdcore/memd/wire.h"
#include "hdcore/memd_dialer.h"

// The negotiation of a fresh KV connection: HELLO, error map, SASL with a
// fallback over the configured mechanisms, bucket selection and, while the
// agent has no configuration, the first configuration. Requests go out back
// to back; replies are awaited in a fixed order under one deadline.
namespace hdcore {
namespace {

using Clock = std::chrono::steady_clock;

template <typename T>
using Slot = std::shared_ptr<base::Channel<T>>;

template <typename T>
Slot<T> NewSlot() {
  return std::make_shared<base::Channel<T>>(1);
}

struct HelloResult {
  std::vector<memd::HelloFeature> SrvFeatures;
  base::Error Err;
};
struct ValueResult {
  std::string Value;
  base::Error Err;
};
struct ConfigResult {
  std::optional<CfgBucket> Config;
  base::Error Err;
};

// Sends bootstrap requests on one connection, each bounded by the deadline
// and by the dial's cancel signal.
class BootstrapClient : public AuthClient, public std::enable_shared_from_this<BootstrapClient> {
 public:
  BootstrapClient(std::shared_ptr<MemdClient> client, base::Context cancel,
                  std::shared_ptr<ErrMapComponent> errmap)
      : client_(std::move(client)), cancel_(std::move(cancel)), errmap_(std::move(errmap)) {}

  using ReplyFn = std::function<void(const MemdQResponse*, const base::Error&)>;

  // An error means nothing was sent and `fn` never runs.
  base::Error Send(memd::CmdCode cmd, std::string key, std::string value,
                   Clock::time_point deadline, ReplyFn fn) {
    auto req = std::make_shared<MemdQRequest>();
    req->Packet.Magic = memd::CmdMagicReq;
    req->Packet.Command = cmd;
    req->Packet.Key = memd::Bytes(key);
    req->Packet.Value = memd::Bytes(value);
    req->RetryStrategy = std::make_shared<FailFastRetryStrategy>();
    auto errmap = errmap_;
    // The SASL steps call back into this client from reply callbacks, so
    // every request in flight keeps it alive.
    req->Callback = [fn, errmap, self = shared_from_this()](
                        const MemdQResponse* resp, MemdQRequest* r, const base::Error& err) {
      base::Error e = err;
      // Failed replies carry their status, which SASL needs to tell an
      // "auth continue" from a refusal. The multiplexer's routing hook has
      // usually made the failure a KeyValueError already: a second one would
      // state every field twice.
      if (e && resp != nullptr && resp->Packet != nullptr &&
          base::As<KeyValueError>(e) == nullptr) {
        const KvRequestInfo info = RequestInfo(*r);
        e = TranslateMemdError(e, &info);
        if (errmap) {
          e = errmap->EnhanceKvError(e, resp->Packet, &info);
        } else {
          auto kv = std::make_shared<KeyValueError>();
          kv->InnerError = e;
          kv->StatusCode = resp->Packet->Status;
          e = base::Error(kv);
        }
      }
      fn(resp, e);
    };
    if (auto err = client_->SendRequest(req)) return err;
    const auto sent = Clock::now();
    std::weak_ptr<MemdQRequest> weak = req;
    req->SetTimer(base::Timer::AfterFunc(deadline - sent, [weak, sent, cmd] {
      auto r = weak.lock();
      if (!r) return;
      KvRequestInfo info = RequestInfo(*r);
      info.Command = cmd;
      r->cancelWithCallback(
          MakeTimeoutError(sent, memd::CmdName(cmd), Twin(ErrAmbiguousTimeout), &info));
    }));
    cancel_.OnDone([weak] {
      if (auto r = weak.lock()) r->cancelWithCallback(Twin(ErrRequestCanceled));
    });
    return base::Error();
  }

  // AuthClient.
  std::string Address() override { return client_->Address(); }
  base::Error SaslAuth(std::string_view mech, std::string_view payload, Deadline deadline,
                       SaslReplyCallback cb) override {
    return Send(memd::CmdSASLAuth, std::string(mech), std::string(payload), deadline,
                [cb](const MemdQResponse* resp, const base::Error& err) {
                  cb(resp && resp->Packet ? resp->Packet->Value.view() : std::string_view(), err);
                });
  }
  base::Error SaslStep(std::string_view mech, std::string_view payload, Deadline deadline,
                       SaslReplyCallback cb) override {
    return Send(memd::CmdSASLStep, std::string(mech), std::string(payload), deadline,
                [cb](const MemdQResponse* resp, const base::Error& err) {
                  cb(resp && resp->Packet ? resp->Packet->Value.view() : std::string_view(), err);
                });
  }
  base::Error SaslListMechs(
      Deadline deadline,
      std::function<void(std::vector<AuthMechanism>, const base::Error&)> cb) override {
    return Send(memd::CmdSASLListMechs, "", "", deadline,
                [cb](const MemdQResponse* resp, const base::Error& err) {
                  std::vector<AuthMechanism> mechs;
                  if (!err && resp && resp->Packet) {
                    std::string_view v = resp->Packet->Value.view();
                    size_t pos = 0;
                    while (true) {
                      const size_t sp = v.find(' ', pos);
                      mechs.emplace_back(v.substr(pos, sp - pos));
                      if (sp == std::string_view::npos) break;
                      pos = sp + 1;
                    }
                  }
                  cb(std::move(mechs), err);
                });
  }
  bool SupportsFeature(memd::HelloFeature f) override { return client_->SupportsFeature(f); }

  base::Error ExecHello(const std::string& key, const std::vector<memd::HelloFeature>& features,
                        Deadline deadline, Slot<HelloResult> out) {
    std::string value;
    for (auto f : features) {
      value.push_back(static_cast<char>(f >> 8));
      value.push_back(static_cast<char>(f & 0xff));
    }
    return Send(memd::CmdHello, key, value, deadline,
                [out](const MemdQResponse* resp, const base::Error& err) {
                  HelloResult r;
                  r.Err = err;
                  if (!err && resp && resp->Packet) {
                    const auto& v = resp->Packet->Value;
                    for (size_t i = 0; i + 1 < v.size(); i += 2) {
                      r.SrvFeatures.push_back(memd::LoadBE16(v.data() + i));
                    }
                  }
                  out->TrySend(std::move(r));
                });
  }

  base::Error ExecGetErrorMap(uint16_t version, Deadline deadline, Slot<ValueResult> out) {
    uint8_t v[2];
    memd::StoreBE16(v, version);
    return Send(memd::CmdGetErrorMap, "", std::string(reinterpret_cast<char*>(v), 2), deadline,
                [out](const MemdQResponse* resp, const base::Error& err) {
                  ValueResult r;
                  r.Err = err;
                  if (!err && resp && resp->Packet) r.Value = resp->Packet->Value.str();
                  out->TrySend(std::move(r));
                });
  }

  base::Error ExecSelectBucket(const std::string& bucket, Deadline deadline,
                               Slot<base::Error> out) {
    return Send(memd::CmdSelectBucket, bucket, "", deadline,
                [out](const MemdQResponse*, const base::Error& err) {
                  base::Error e = err;
                  if (base::Is(e, ErrDocumentNotFound)) e = Twin(ErrBucketNotFound);
                  out->TrySend(e);
                });
  }

  base::Error ExecGetConfig(Deadline deadline, Slot<ConfigResult> out) {
    const std::string address = client_->Address();
    return Send(memd::CmdGetClusterConfig, "", "", deadline,
                [out, address](const MemdQResponse* resp, const base::Error& err) {
                  ConfigResult r;
                  if (err) {
                    r.Err = err;
                  } else if (auto host = HostFromHostPort(address); !host.ok()) {
                    LogExf(LogWarn, 0, "Boostrap client: Failed to parse source address. {}",
                           host.error().Message());
                    r.Err = host.error();
                  } else if (auto cfg = ParseConfig(resp->Packet->Value.view(), *host); !cfg.ok()) {
                    LogExf(LogWarn, 0, "Boostrap client: Failed to parse KVCP config. {}",
                           cfg.error().Message());
                    r.Err = cfg.error();
                  } else {
                    r.Config = std::move(*cfg);
                  }
                  out->TrySend(std::move(r));
                });
  }

 private:
  std::shared_ptr<MemdClient> client_;
  base::Context cancel_;
  std::shared_ptr<ErrMapComponent> errmap_;
};

struct AuthHandle {
  Slot<base::Error> completed;
  Slot<bool> cont;
};

}  // namespace

std::vector<memd::HelloFeature> HelloFeatures(const HelloProps& p) {
  using namespace memd;
  std::vector<HelloFeature> f = {FeatureTLS,
                                 FeatureXattr,
                                 FeatureSelectBucket,
                                 FeatureDedupeNotMyVbucketClustermap,
                                 FeatureClusterMapKnownVersion,
                                 FeatureDuplex};
  if (p.XErrorFeatureEnabled) f.push_back(FeatureXerror);
  if (p.JSONFeatureEnabled) f.push_back(FeatureJSON);
  if (p.PITRFeatureEnabled) f.push_back(FeaturePITR);
  if (p.MutationTokensEnabled) f.push_back(FeatureSeqNo);
  if (p.CompressionEnabled) {
    f.push_back(FeatureSnappy);
    f.push_back(FeatureOpenTracing);
  }
  if (p.DurationsEnabled) f.push_back(FeatureDurations);
  if (p.CollectionsEnabled) f.push_back(FeatureCollections);
  if (p.OutOfOrderEnabled) f.push_back(FeatureUnorderedExec);
  if (p.ClusterMapNotificationsEnabled) f.push_back(FeatureClusterMapChangeNotificationBrief);
  for (HelloFeature x : {FeatureAltRequests, FeatureCreateAsDeleted, FeatureReplaceBodyWithXattr,
                         FeaturePreserveExpiry, FeatureSubdocReplicaRead}) {
    f.push_back(x);
  }
  if (p.SyncReplicationEnabled) f.push_back(FeatureSyncReplication);
  if (p.ResourceUnitsEnabled) f.push_back(FeatureResourceUnits);
  return f;
}

base::Error MemdClientDialerComponent::Bootstrap(MemdClient& client, const base::Context& cancel,
                                                 Clock::time_point deadline,
                                                 const std::vector<AuthMechanism>& mechanisms,
                                                 AuthProvider* auth) {
  const BootstrapProps& props = props_.Bootstrap;
  auto bc =
      std::make_shared<BootstrapClient>(client.shared_from_this(), cancel, props.ErrMapManager);
  const std::string id = client.loggerID();
  LogExf(LogDebug, 1, "Memdclient {} Fetching cluster client data", id);

  const auto features = HelloFeatures(props.HelloProps);
  auto hello = NewSlot<HelloResult>();
  if (auto err = bc->ExecHello(ClientInfoString(client.ConnID(), props.UserAgent), features,
                               deadline, hello)) {
    LogExf(LogDebug, 1, "Memdclient {} Failed to execute HELLO ({})", id, err.Message());
    return err;
  }
  // A send refused after HELLO went out is mostly the peer having broken the
  // stream: HELLO's own failure names why, the refusal ("memdclient
  // closed", a broken pipe) does not. An authentication that cannot start
  // is returned as it is.
  auto send_failure = [&hello](base::Error err) {
    auto res = hello->Recv();
    return res && res->Err ? res->Err : err;
  };
  auto errmap = NewSlot<ValueResult>();
  bool errmap_sent = true;
  if (auto err = bc->ExecGetErrorMap(2, deadline, errmap)) {
    LogExf(LogDebug, 1, "Memdclient {} Failed to execute Get error map ({})", id, err.Message());
    errmap_sent = false;
  }

  // The handler for one mechanism: none when there are no credentials.
  auto build_auth =
      [&](const AuthMechanism& mech) -> std::optional<std::function<base::Result<AuthHandle>()>> {
    if (auth == nullptr) return std::nullopt;
    auto creds = GetKvAuthCreds(*auth, client.Address());
    if (!creds.ok()) return std::nullopt;
    if (creds->JWT.empty() &&
        (creds->UserPass.Username.empty() || creds->UserPass.Password.empty())) {
      return std::nullopt;
    }
    AuthCreds c = *creds;
    return [bc, c, mech, deadline]() -> base::Result<AuthHandle> {
      AuthHandle h{NewSlot<base::Error>(), NewSlot<bool>()};
      auto once = std::make_shared<std::atomic<uint32_t>>(0);
      auto cont = h.cont;
      auto done = h.completed;
      base::Error err = SaslMethod(
          mech, c, *bc, deadline,
          [once, cont] {
            uint32_t zero = 0;
            if (once->compare_exchange_strong(zero, 1)) cont->TrySend(true);
          },
          [once, cont, done](const base::Error& e) {
            uint32_t zero = 0;
            if (once->compare_exchange_strong(zero, 1)) cont->TrySend(!e);
            done->TrySend(e);
          });
      if (err) return err;
      return h;
    };
  };

  const bool fetch_config = !ConfigApplied();
  struct AfterAuth {
    Slot<base::Error> select;
    Slot<ConfigResult> config;
  };
  // Selection and the configuration fetch follow the go-ahead of the auth.
  auto continue_after_auth = [&](Slot<bool> cont) {
    AfterAuth out;
    if (!props.Bucket.empty()) out.select = NewSlot<base::Error>();
    if (fetch_config) out.config = NewSlot<ConfigResult>();
    tasks_.Go([bc, cont, out, bucket = props.Bucket, deadline, id] {
      auto go = cont->Recv();
      if (!go || !*go) {
        if (out.select) out.select->Close();
        if (out.config) out.config->Close();
        return;
      }
      if (out.select) {
        if (auto err = bc->ExecSelectBucket(bucket, deadline, out.select)) {
          LogExf(LogDebug, 0, "Memdclient {} Failed to execute select bucket ({})", id,
                 err.Message());
          out.select->TrySend(err);
          if (out.config) out.config->Close();
          return;
        }
      }
      if (out.config) {
        if (auto err = bc->ExecGetConfig(deadline, out.config)) {
          LogExf(LogDebug, 0, "Memdclient {} Failed to execute get config ({})", id, err.Message());
          out.config->Close();
        }
      }
    });
    return out;
  };

  std::optional<std::function<base::Result<AuthHandle>()>> handler;
  if (!mechanisms.empty()) handler = build_auth(mechanisms[0]);

  AfterAuth after;
  std::optional<AuthHandle> auth_handle;
  auto mechs_slot = NewSlot<std::pair<std::vector<AuthMechanism>, base::Error>>();
  bool mechs_sent = false;
  if (handler) {
    mechs_sent = true;
    if (auto err = bc->SaslListMechs(
            deadline, [mechs_slot, id](std::vector<AuthMechanism> m, const base::Error& e) {
              if (e)
                LogExf(LogDebug, 0, "Memdclient {} Failed to fetch list auth mechs ({})", id,
                       e.Message());
              mechs_slot->TrySend({std::move(m), e});
            })) {
      LogExf(LogDebug, 1, "Memdclient {} Failed to execute list auth mechs ({})", id,
             err.Message());
      mechs_sent = false;
    }
    // A start error is the answer, whatever the send that failed.
    auto started = (*handler)();
    if (!started.ok()) {
      LogExf(LogDebug, 1, "Memdclient {} Failed to execute auth ({})", id,
             started.error().Message());
      return started.error();
    }
    auth_handle = *started;
    after = continue_after_auth(auth_handle->cont);
  } else {
    if (!props.Bucket.empty()) {
      after.select = NewSlot<base::Error>();
      if (auto err = bc->ExecSelectBucket(props.Bucket, deadline, after.select)) {
        LogExf(LogDebug, 1, "Memdclient {} Failed to execute select bucket ({})", id,
               err.Message());
        return send_failure(err);
      }
    }
    if (fetch_config) {
      after.config = NewSlot<ConfigResult>();
      if (auto err = bc->ExecGetConfig(deadline, after.config)) {
        LogExf(LogDebug, 1, "Memdclient {} Failed to execute get config ({})", id, err.Message());
        after.config.reset();
      }
    }
  }

  auto hello_res = hello->Recv();
  if (hello_res->Err) {
    LogExf(LogDebug, 1, "Memdclient {} Failed to hello with server ({})", id,
           hello_res->Err.Message());
    return hello_res->Err;
  }
  if (errmap_sent) {
    auto em = errmap->Recv();
    if (em->Err) {
      LogExf(LogDebug, 1, "Memdclient {} Failed to fetch kv error map ({})", id, em->Err.Message());
    } else if (props.ErrMapManager) {
      props.ErrMapManager->StoreErrorMap(em->Value);
    }
  }
  std::vector<AuthMechanism> server_mechs;
  if (mechs_sent) {
    auto m = mechs_slot->Recv();
    if (m->second) {
      LogExf(LogDebug, 1, "Memdclient {} Failed to fetch auth mechs from server ({})", id,
             m->second.Message());
    } else {
      server_mechs = m->first;
      LogExf(LogDebug, 1, "Memdclient {} Server supported auth mechanisms: [{}]", id,
             fmt::join(server_mechs, " "));
    }
  }

  if (auth_handle) {
    base::Error auth_err = *auth_handle->completed->Recv();
    if (auth_err) {
      LogExf(LogDebug, 1, "Memdclient {} Failed to perform auth against server ({})", id,
             auth_err.Message());
      if (base::Is(auth_err, ErrRequestCanceled)) return auth_err;
      auto server_lists = [&](const AuthMechanism& m) {
        return std::find(server_mechs.begin(), server_mechs.end(), m) != server_mechs.end();
      };
      size_t tried = 0;
      if (base::Is(auth_err, ErrAuthenticationFailure)) {
        if (mechanisms.size() == 1 || server_lists(mechanisms[0])) return auth_err;
        LogExf(LogInfo, 1,
               "Memdclient `{}` Unsupported authentication mechanism, will attempt to find next "
               "supported mechanism",
               client.ConnID());
      }
      while (true) {
        size_t next = tried + 1;
        while (next < mechanisms.size() && !server_lists(mechanisms[next])) ++next;
        if (next >= mechanisms.size()) {
          LogExf(LogDebug, 1, "Memdclient {} Failed to authenticate, all options exhausted", id);
          return auth_err;
        }
        tried = next;
        LogExf(LogDebug, 1,
               "Memdclient {} Retrying authentication with found supported mechanism: {}", id,
               mechanisms[tried]);
        auto retry_handler = build_auth(mechanisms[tried]);
        if (!retry_handler) {
          LogExf(LogInfo, 1, "Memdclient `{}` Failed to authenticate, no available credentials",
                 static_cast<const void*>(&client));
          return auth_err;
        }
        auto started = (*retry_handler)();
        if (!started.ok()) {
          LogExf(LogDebug, 1, "Memdclient {} Failed to execute auth ({})", id,
                 started.error().Message());
          return started.error();
        }
        after = continue_after_auth(started->cont);
        base::Error retry_err = *started->completed->Recv();
        if (!retry_err) break;
        LogExf(LogDebug, 1, "Memdclient {} Failed to perform auth against server ({})", id,
               retry_err.Message());
        auth_err = retry_err;
        if (base::Is(retry_err, ErrAuthenticationFailure) ||
            base::Is(retry_err, ErrRequestCanceled)) {
          return retry_err;
        }
      }
    }
    LogExf(LogDebug, 1, "Memdclient {} Authenticated successfully", id);
  }

  if (after.select) {
    auto sel = after.select->Recv();
    base::Error err = sel ? *sel : base::Error();
    if (err) {
      LogExf(LogDebug, 1, "Memdclient {} Failed to perform select bucket against server ({})", id,
             err.Message());
      return err;
    }
  }
  if (after.config) {
    if (auto cfg = after.config->Recv()) {
      if (cfg->Err) {
        LogExf(LogDebug, 1, "Memdclient {} Failed to perform config fetch against server ({})", id,
               cfg->Err.Message());
        if (base::Is(cfg->Err, ErrDocumentNotFound)) {
          LogExf(LogDebug, 1, "Memdclient {} detected that KVCP is unsupported, informing upstream",
                 id);
          SendErrorToKVCPUnsupportedHandlers();
        }
      } else if (cfg->Config && props_.CfgManager != nullptr) {
        props_.CfgManager->OnNewConfig(*cfg->Config);
      }
    }
  }

  client.Features(hello_res->SrvFeatures);
  LogExf(LogDebug, 1, "Memdclient {} Client Features: [{:#x}]", id, fmt::join(features, " "));
  LogExf(LogDebug, 1, "Memdclient {} Server Features: [{:#x}]", id,
         fmt::join(hello_res->SrvFeatures, " "));
  return base::Error();
}

}  // namespace hdcore
