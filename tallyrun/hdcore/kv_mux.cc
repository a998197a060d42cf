#include "hdcore/kv_mux.h"

#include <algorithm>
#include <thread>

#include "base/channel.h"
#include "base/stream.h"
#include "base/timer.h"
#include "hdcore/cluster_config.h"
#include "hdcore/error_records.h"
#include "hdcore/errors.h"
#include "hdcore/logging.h"
#include "hdcore/memd/codec.h"
#include "hdcore/vbucket_map.h"

namespace hdcore {

namespace {

constexpr int kDefaultQueueSize = 2048;
// The opcode of the server-pushed cluster-map change notice.
constexpr memd::CmdCode kCmdClusterMapChangeNotification = 0x01;

std::string TrimScheme(const std::string& address) {
  const size_t pos = address.find("://");
  return pos == std::string::npos ? address : address.substr(pos + 3);
}

bool IsBootstrapCommand(memd::CmdCode cmd) {
  return (cmd >= memd::CmdHello && cmd <= memd::CmdSASLStep) || cmd == memd::CmdSelectBucket ||
         cmd == memd::CmdGetClusterConfig || cmd == memd::CmdGetErrorMap;
}

// A wait for the first configuration that can be called off.
class BasicCancellableOp : public PendingOp {
 public:
  BasicCancellableOp() { std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background()); }
  void Cancel() override { cancel_(); }
  const base::Context& Ctx() const { return ctx_; }

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
};

class NoopOp : public PendingOp {
 public:
  void Cancel() override {}
};

}  // namespace

KvMux::KvMux(Props props, std::shared_ptr<const KvMuxState> initial)
    : props_(std::move(props)), bucket_name_(initial->ExpectedBucketName()), mux_ptr_(initial) {
  std::tie(shutdown_sig_, fire_shutdown_) = base::WithCancel(base::Context::Background());
  std::tie(has_seen_config_, fire_has_seen_config_) = base::WithCancel(base::Context::Background());
  if (props_.CfgMgr) props_.CfgMgr->AddConfigWatcher(this);
}

KvMux::~KvMux() { (void)Close(); }

std::shared_ptr<const KvMuxState> KvMux::InitialState(std::string bucket,
                                                      KvMuxState::Security security) {
  // Its dead pipeline parks what is dispatched before the seed configuration.
  return std::make_shared<KvMuxState>(
      std::vector<std::shared_ptr<MemdPipeline>>{}, MemdPipeline::NewDead(kDefaultQueueSize),
      RouteConfig{}, std::move(bucket), std::vector<RouteEndpoint>{}, std::move(security));
}

std::shared_ptr<const KvMuxState> KvMux::NewState(const RouteConfig& cfg,
                                                  KvMuxState::Security security) {
  const int pool = cfg.bktType == BktTypeNone ? 1 : std::max(props_.PoolSize, 1);
  const int queue = props_.QueueSize < 1 ? kDefaultQueueSize : props_.QueueSize;
  const bool tls = security.Tls != nullptr;

  std::vector<RouteEndpoint> eps =
      tls ? cfg.kvServerList.SSLEndpoints : cfg.kvServerList.NonSSLEndpoints;
  if (props_.NoTLSSeedNode && tls) {
    const auto& plain = cfg.kvServerList.NonSSLEndpoints;
    for (size_t i = 0; i < eps.size() && i < plain.size(); ++i) {
      if (plain[i].IsSeedNode) eps[i] = plain[i];
    }
  }

  std::string text = "KV muxer applying endpoints:\nBucket: " + cfg.name + "\n";
  for (const auto& ep : eps) text += "  - " + ep.Address + "\n";
  LogDebugf("{}", text);

  auto shared_sec = std::make_shared<const KvMuxState::Security>(security);
  std::vector<std::shared_ptr<MemdPipeline>> pipes;
  pipes.reserve(eps.size());
  for (const auto& ep : eps) {
    MemdPipeline::Props p;
    p.Address = TrimScheme(ep.Address);
    p.IsSeedNode = ep.IsSeedNode;
    p.ServerGroup = ep.ServerGroup;
    p.NodeUUID = ep.NodeUUID;
    p.CanonicalAddress = TrimScheme(ep.CanonicalAddress);
    p.MaxClients = pool;
    p.MaxItems = queue;
    p.OnConnected = [this] { PipelineConnected(); };
    p.OnDisconnected = [this] { PipelineDisconnected(); };
    p.GetClientFn = [this, shared_sec,
                     p](const base::Context& cancel) -> base::Result<std::shared_ptr<MemdClient>> {
      if (!props_.Dialer) return Twin(ErrConnectionShutDown);
      // Credentials come from whatever state is current at dial time.
      AuthGetter auth = [this]() -> base::Result<std::shared_ptr<AuthProvider>> {
        auto state = State();
        if (!state) return Twin(ErrConnectionShutDown);
        return state->Sec().Auth;
      };
      return props_.Dialer->SlowDialMemdClient(
          cancel, shared_sec->Tls.get(), auth, shared_sec->Mechanisms,
          [this](const MemdQResponse* resp, MemdQRequest* req, const base::Error& err) {
            return HandleOpRoutingRespOffIo(resp, req, err);
          },
          [this](const memd::Packet& packet) { HandleServerRequest(packet); }, p.Address,
          p.IsSeedNode, p.ServerGroup, p.NodeUUID, p.CanonicalAddress);
    };
    pipes.push_back(MemdPipeline::New(std::move(p)));
  }
  return std::make_shared<KvMuxState>(std::move(pipes), MemdPipeline::NewDead(queue), cfg,
                                      bucket_name_, std::move(eps), std::move(security));
}

void KvMux::OnNewRouteConfig(const RouteConfig& cfg) {
  std::lock_guard<std::mutex> lock(mux_state_write_lock_);
  auto old_state = State();
  if (!old_state) {
    LogExf(LogWarn, 1, "Received new config whilst shutting down kvmux");
    return;
  }
  auto new_state = NewState(cfg, old_state->Sec());
  if (!mux_ptr_.compare_exchange(old_state, new_state)) {
    LogExf(LogWarn, 1, "Someone preempted the config update, skipping update");
    return;
  }
  if (old_state->RevID() == -1 && new_state->RevID() > -1) {
    if (!cfg.name.empty() && props_.CollectionsEnabled && !new_state->CollectionsSupported()) {
      LogDebugf("Collections disabled as unsupported");
    }
    fire_has_seen_config_();
  }
  if (props_.CollectionsEnabled && old_state->RevID() != -1 &&
      old_state->CollectionsSupported() != new_state->CollectionsSupported()) {
    Reconnect(*old_state, *new_state, true);
  } else {
    Takeover(old_state.get(), *new_state);
  }
  RequeueRequests(*old_state);
}

void KvMux::Takeover(const KvMuxState* old_state, const KvMuxState& new_state) {
  MoveConnections(
      old_state, new_state, [](const MemdPipeline&) { return true; }, base::Error());
}

void KvMux::Reconnect(const KvMuxState& old_state, const KvMuxState& new_state,
                      bool credentials_changed) {
  MoveConnections(
      &old_state, new_state,
      [credentials_changed](const MemdPipeline& pipe) {
        return pipe.IsSeedNode() && !credentials_changed;
      },
      Twin(ErrForcedReconnect));
}

void KvMux::MoveConnections(const KvMuxState* old_state, const KvMuxState& new_state,
                            const std::function<bool(const MemdPipeline&)>& may_take_over,
                            const base::Error& close_err) {
  std::vector<std::shared_ptr<MemdPipeline>> left;
  if (old_state) left = old_state->Pipelines();
  for (const auto& pipe : new_state.Pipelines()) {
    if (may_take_over(*pipe)) {
      auto it = std::find_if(left.begin(), left.end(),
                             [&](const auto& old) { return old->Address() == pipe->Address(); });
      if (it != left.end()) {
        pipe->Takeover(**it);
        left.erase(it);
      }
    }
    pipe->StartClients();
  }
  // Taking a client waits for its dial to end, and a dial that is bootstrapping
  // may be delivering a configuration to this very multiplexer: never wait for
  // it under the state lock or inside a configuration notification.
  if (!left.empty()) {
    Go([this, left = std::move(left), close_err] {
      for (const auto& old : left) {
        for (const auto& client : old->GracefulClose()) CloseClientGracefully(client, close_err);
      }
      // Requests that reached these queues after the state moved on.
      std::vector<std::shared_ptr<MemdQRequest>> late;
      for (const auto& old : left) {
        old->Drain([&](const std::shared_ptr<MemdQRequest>& req) { late.push_back(req); });
      }
      RequeueAll(std::move(late));
    });
  }
  if (old_state && old_state->DeadPipe()) {
    if (auto err = old_state->DeadPipe()->Close()) {
      LogExf(LogError, 1, "Failed to properly close abandoned dead pipe ({})", err.Message());
    }
  }
}

void KvMux::CloseClientGracefully(const std::shared_ptr<MemdClient>& client,
                                  const base::Error& err) {
  client->GracefulClose(err);
  Go([this, client] {
    client->CloseNotify().Recv(shutdown_sig_);
    if (!shutdown_sig_.Err() || client->CloseNotify().closed()) {
      LogDebugf("Memdclient {}/{} completed graceful shutdown", client->Address(),
                static_cast<const void*>(client.get()));
      return;
    }
    LogDebugf("Memdclient {}/{} being forcibly shutdown", client->Address(),
              static_cast<const void*>(client.get()));
    if (auto close_err = client->Close()) {
      LogExf(LogError, 1, "failed to shutdown memdclient: {}", close_err.Message());
    }
    client->CloseNotify().Recv();
    LogDebugf("Memdclient {}/{} completed shutdown", client->Address(),
              static_cast<const void*>(client.get()));
  });
}

std::vector<std::shared_ptr<MemdQRequest>> KvMux::DrainState(const KvMuxState& state) {
  std::vector<std::shared_ptr<MemdQRequest>> reqs;
  auto collect = [&](const std::shared_ptr<MemdQRequest>& req) { reqs.push_back(req); };
  for (const auto& pipe : state.Pipelines()) {
    std::string queue_text = pipe->Queue().debugString();
    std::replace(queue_text.begin(), queue_text.end(), '\n', ',');
    LogDebugf("Draining queue. Address=`{}`. Num Clients={}. Server Group=`{}`. Op Queue={{{}}}",
              pipe->Address(), pipe->Clients().size(), pipe->ServerGroup(), queue_text);
    pipe->Drain(collect);
  }
  if (state.DeadPipe()) state.DeadPipe()->Drain(collect);
  return reqs;
}

void KvMux::RequeueRequests(const KvMuxState& old_state) { RequeueAll(DrainState(old_state)); }

void KvMux::RequeueAll(std::vector<std::shared_ptr<MemdQRequest>> reqs) {
  std::stable_sort(reqs.begin(), reqs.end(),
                   [](const auto& a, const auto& b) { return a->dispatchTime < b->dispatchTime; });
  for (const auto& req : reqs) {
    EndCmdTrace(*req);
    if (req->Packet.Command == memd::CmdGetClusterConfig) {
      // The poller fetches again on its own.
      req->tryCallback(nullptr, ErrRequestCanceled);
      continue;
    }
    Requeue(req, nullptr, false);
  }
}

void KvMux::Requeue(const std::shared_ptr<MemdQRequest>& req, std::shared_ptr<MemdPipeline> pipe,
                    bool is_retry) {
  // A request that left its connection without a reply still has the
  // spans of that attempt open.
  EndCmdTrace(*req);
  StartCmdTrace(*req);
  LogDebugf("Request being requeued, Opaque={}, Opcode=0x{:x}", req->Opaque(), req->Packet.Command);
  auto fail = [&](const base::Error& err) {
    if (!is_retry || !base::Is(err, ErrRequestCanceled)) {
      LogExf(LogError, 1, "Reschedule failed, failing request, Opaque={}, Opcode=0x{:x}, ({})",
             req->Opaque(), req->Packet.Command, err.Message());
    }
    req->tryCallback(nullptr, err);
  };
  for (;;) {
    if (!pipe) {
      auto routed = RouteRequest(*req);
      if (!routed.ok()) return fail(routed.error());
      pipe = std::move(routed).value();
    }
    base::Error err = pipe->RequeueRequest(req);
    if (!err) return;
    if (!base::Is(err, ErrPipelineClosed)) return fail(err);
    pipe.reset();  // a state change overtook us: route on the new state
  }
}

base::Result<std::shared_ptr<MemdPipeline>> KvMux::RouteRequest(MemdQRequest& req) const {
  auto state = State();
  if (!state) return Twin(ErrConnectionShutDown);
  return state->RouteRequest(req);
}

base::Result<std::shared_ptr<PendingOp>> KvMux::HandlePushError(
    const std::shared_ptr<MemdQRequest>& req, base::Error err) {
  if (base::Is(err, ErrPipelineFull)) err = Twin(ErrQueueOverflowed);
  auto [handled, final_err] = HandleOpRoutingResp(nullptr, req.get(), err);
  if (handled) return std::shared_ptr<PendingOp>(req);
  return Refuse(*req, final_err);
}

void KvMux::StartCmdTrace(MemdQRequest& req) const {
  if (props_.Tracer) props_.Tracer->StartCmdTrace(req);
}

void KvMux::EndCmdTrace(MemdQRequest& req) {
  std::lock_guard<std::mutex> lock(req.processingLock);
  TracerComponent::CancelReqTraceLocked(req, "", "", "");
}

base::Error KvMux::Refuse(MemdQRequest& req, base::Error err) {
  // A refused request gets no callback, so nothing else would end its span.
  EndCmdTrace(req);
  return err;
}

namespace {

// A write larger than any reply the reader accepts is refused before it is
// sent: the document could never be read back, its reads retrying until
// their timeout.
base::Error OverReplyLimit(const memd::Packet& packet) {
  const size_t body = packet.Key.size() + packet.Extras.size() + packet.Value.size();
  if (body <= memd::kMaxBodyLength) return base::Error();
  return base::Wrapf(Twin(ErrValueTooLarge),
                     "a request body of {} bytes exceeds the limit of {} bytes of a reply", body,
                     memd::kMaxBodyLength);
}

}  // namespace

base::Result<std::shared_ptr<PendingOp>> KvMux::DispatchDirect(
    const std::shared_ptr<MemdQRequest>& req) {
  if (auto err = OverReplyLimit(req->Packet)) return err;
  StartCmdTrace(*req);
  req->dispatchTime = std::chrono::system_clock::now();
  for (;;) {
    auto pipe = RouteRequest(*req);
    if (!pipe.ok()) return Refuse(*req, pipe.error());
    base::Error err = pipe.value()->SendRequest(req);
    if (!err) return std::shared_ptr<PendingOp>(req);
    if (base::Is(err, ErrPipelineClosed)) continue;
    return HandlePushError(req, std::move(err));
  }
}

base::Result<std::shared_ptr<PendingOp>> KvMux::DispatchDirectToAddress(
    const std::shared_ptr<MemdQRequest>& req, const std::string& address) {
  if (auto err = OverReplyLimit(req->Packet)) return err;
  StartCmdTrace(*req);
  req->dispatchTime = std::chrono::system_clock::now();
  if (req->ReplicaIdx != 0) return Refuse(*req, Twin(ErrInvalidServerIndex));
  // Lies beyond every pipeline list, so a later requeue waits in the dead pipe.
  req->ReplicaIdx = -999999999;
  for (;;) {
    auto state = State();
    if (!state) return Refuse(*req, Twin(ErrConnectionShutDown));
    std::shared_ptr<MemdPipeline> pipe;
    for (const auto& p : state->Pipelines()) {
      if (p->Address() == address) {
        pipe = p;
        break;
      }
    }
    if (!pipe) return Refuse(*req, Twin(ErrInvalidServer));
    base::Error err = pipe->SendRequest(req);
    if (!err) return std::shared_ptr<PendingOp>(req);
    if (base::Is(err, ErrPipelineClosed)) continue;
    return HandlePushError(req, std::move(err));
  }
}

void KvMux::SetPostCompleteErrorHandler(PostCompleteErrorHandler handler) {
  std::lock_guard<std::mutex> lock(post_handler_lock_);
  post_complete_err_handler_ = std::move(handler);
}

base::Result<std::shared_ptr<MemdClient>> KvMux::GetByConnID(const std::string& conn_id) const {
  auto state = State();
  if (!state) return Twin(ErrConnectionShutDown);
  for (const auto& pipe : state->Pipelines()) {
    for (const auto& slot : pipe->Clients()) {
      auto client = slot->Client();
      if (client && client->ConnID() == conn_id) return client;
    }
  }
  return Twin(ErrConnectionIDUnknown);
}

base::Result<std::shared_ptr<PipelineSnapshot>> KvMux::GetPipelineSnapshot() const {
  auto state = State();
  if (!state) return Twin(ErrConnectionShutDown);
  return std::make_shared<PipelineSnapshot>(state);
}

base::Result<ConfigSnapshot> KvMux::GetConfigSnapshot() const {
  auto state = State();
  if (!state) return Twin(ErrConnectionShutDown);
  return ConfigSnapshot(state);
}

base::Result<std::shared_ptr<PendingOp>> KvMux::BlockUntilFirstConfig(
    std::chrono::steady_clock::time_point deadline, const std::string& op_name,
    FirstConfigCallback cb) {
  auto state = State();
  if (!state) return Twin(ErrConnectionShutDown);
  if (state->RevID() > -1) {
    cb(state, base::Error());
    return std::shared_ptr<PendingOp>(std::make_shared<NoopOp>());
  }
  auto op = std::make_shared<BasicCancellableOp>();
  const auto start = std::chrono::steady_clock::now();
  Go([this, op, deadline, op_name, start, cb = std::move(cb)] {
    enum Outcome { kSeen = 1, kTimeout, kCanceled, kShutdown };
    base::Channel<int> first(4);
    const auto h1 = has_seen_config_.OnDone([&] { first.TrySend(kSeen); });
    const auto h2 = op->Ctx().OnDone([&] { first.TrySend(kCanceled); });
    const auto h3 = shutdown_sig_.OnDone([&] { first.TrySend(kShutdown); });
    base::Timer timer;
    if (deadline != std::chrono::steady_clock::time_point{}) {
      timer = base::Timer::AfterFunc(std::max(deadline - std::chrono::steady_clock::now(),
                                              std::chrono::steady_clock::duration::zero()),
                                     [&] { first.TrySend(kTimeout); });
    }
    const int outcome = first.Recv().value_or(kShutdown);
    has_seen_config_.RemoveOnDone(h1);
    op->Ctx().RemoveOnDone(h2);
    shutdown_sig_.RemoveOnDone(h3);
    timer.Stop();
    switch (outcome) {
      case kSeen: {
        auto now_state = State();
        if (!now_state) return cb(nullptr, Twin(ErrConnectionShutDown));
        return cb(now_state, base::Error());
      }
      case kTimeout: {
        TimeoutError rec;
        rec.InnerError = ErrUnambiguousTimeout;
        rec.OperationID = op_name;
        rec.TimeObserved = std::chrono::steady_clock::now() - start;
        return cb(nullptr, base::Make<TimeoutError>(std::move(rec)));
      }
      case kCanceled:
        return cb(nullptr, Twin(ErrRequestCanceled));
      default:
        return cb(nullptr, Twin(ErrConnectionShutDown));
    }
  });
  return std::shared_ptr<PendingOp>(op);
}

base::Result<std::shared_ptr<PendingOp>> KvMux::WaitForConfigSnapshot(
    std::chrono::steady_clock::time_point deadline,
    std::function<void(base::Result<ConfigSnapshot>)> cb) {
  return BlockUntilFirstConfig(
      deadline, "WaitForConfigSnapshot",
      [cb = std::move(cb)](std::shared_ptr<const KvMuxState> state, const base::Error& err) {
        if (err) return cb(err);
        cb(ConfigSnapshot(std::move(state)));
      });
}

void KvMux::ReconfigureSecurity(KvMuxState::Security security, bool reconnect,
                                bool credentials_changed) {
  if (reconnect) LogInfof("Forcing reconnect of all kv connections");
  ChangeSecurity([&](const KvMuxState::Security&) { return std::move(security); }, reconnect,
                 credentials_changed);
}

void KvMux::UpdateTLS(std::shared_ptr<const KvTlsConfig> tls, std::shared_ptr<AuthProvider> auth) {
  ChangeSecurity(
      [&](const KvMuxState::Security& current) {
        return KvMuxState::Security{std::move(tls), current.Mechanisms, std::move(auth)};
      },
      false, false);
}

void KvMux::ChangeSecurity(
    const std::function<KvMuxState::Security(const KvMuxState::Security&)>& next, bool reconnect,
    bool credentials_changed) {
  std::lock_guard<std::mutex> lock(mux_state_write_lock_);
  auto old_state = State();
  if (!old_state) return;
  auto new_state = NewState(old_state->RouteCfg(), next(old_state->Sec()));
  mux_ptr_.store(new_state);
  if (reconnect) {
    Reconnect(*old_state, *new_state, credentials_changed);
  } else {
    Takeover(old_state.get(), *new_state);
  }
  RequeueRequests(*old_state);
}

base::Error KvMux::ReauthenticateAuthBearer(std::shared_ptr<AuthProviderJWT> provider,
                                            std::chrono::steady_clock::time_point expiry) {
  auto state = State();
  if (!state) return Twin(ErrConnectionShutDown);
  for (const auto& pipe : state->Pipelines()) {
    for (const auto& slot : pipe->Clients()) {
      if (auto client = slot->Client()) {
        Go([this, client, provider, expiry] { ReauthenticateClient(client, provider, expiry); });
      }
    }
  }
  return base::Error();
}

void KvMux::ReauthenticateClient(const std::shared_ptr<MemdClient>& client,
                                 const std::shared_ptr<AuthProviderJWT>& provider,
                                 std::chrono::steady_clock::time_point expiry) {
  auto token = provider->JWT(AuthCredsRequest{1, client->Address()});
  if (!token.ok()) {
    LogExf(LogWarn, 1, "Failed to fetch JWT for memdclient for reauthentication: {}",
           token.error().Message());
    return;
  }
  auto req = std::make_shared<MemdQRequest>();
  req->Packet.Magic = memd::CmdMagicReq;
  req->Packet.Command = memd::CmdSASLAuth;
  req->Packet.Key = memd::Bytes(std::string("OAUTHBEARER"));
  req->Packet.Value = memd::Bytes(BuildOAuthBearerToken(*token));
  req->RetryStrategy = std::make_shared<FailFastRetryStrategy>();
  std::weak_ptr<MemdClient> weak_client = client;
  req->Callback = [this, weak_client](const MemdQResponse*, MemdQRequest*, const base::Error& err) {
    if (!err) return;
    auto conn = weak_client.lock();
    if (!conn) return;
    LogDebugf("Closing memdclient on reauth failure: {}", err.Message());
    // The callback may run on the connection's own read task, which a close
    // waits for.
    Go([conn] {
      if (base::Error close_err = conn->Close()) {
        LogDebugf("failed to shut down memdclient on reauth failure: {}", close_err.Message());
      }
    });
  };
  if (base::Error err = client->SendRequest(req)) {
    LogDebugf("Closing memdclient on reauth dispatch failure: {}", err.Message());
    if (base::Error close_err = client->Close()) {
      LogDebugf("failed to shut down memdclient on reauth dispatch failure: {}",
                close_err.Message());
    }
    return;
  }
  if (expiry != std::chrono::steady_clock::time_point{}) {
    std::weak_ptr<MemdQRequest> weak_req = req;
    req->SetTimer(base::Timer::AfterFunc(expiry - std::chrono::steady_clock::now(), [weak_req] {
      if (auto r = weak_req.lock()) r->cancelWithCallback(Twin(ErrRequestCanceled));
    }));
  }
}

base::Result<int64_t> KvMux::ConfigRev() const {
  auto state = State();
  if (!state) return Twin(ErrConnectionShutDown);
  return state->RevID();
}

std::string KvMux::ConfigUUID() const {
  auto state = State();
  return state ? state->UUID() : std::string();
}

base::Result<uint16_t> KvMux::KeyToVbucket(std::string_view key) const {
  auto state = State();
  if (!state || !state->VBMap()) return Twin(ErrConnectionShutDown);
  return state->VBMap()->VbucketByKey(key);
}

int KvMux::NumReplicas() const {
  auto state = State();
  return state && state->VBMap() ? state->VBMap()->NumReplicas() : 0;
}

BucketType KvMux::GetBucketType() const {
  auto state = State();
  return state ? state->BktType() : BktTypeInvalid;
}

size_t KvMux::NumPipelines() const {
  auto state = State();
  return state ? state->NumPipelines() : 0;
}

bool KvMux::IsSecure() const {
  auto state = State();
  return state && state->Sec().Tls != nullptr;
}

bool KvMux::SupportsCollections() const {
  auto state = State();
  return state && props_.CollectionsEnabled && state->CollectionsSupported();
}

bool KvMux::HasBucketCapabilityStatus(BucketCapability cap, CapabilityStatus status) const {
  auto state = State();
  if (!state) return status == CapabilityStatus::Unknown;
  return state->HasBucketCapabilityStatus(cap, status);
}

CapabilityStatus KvMux::GetBucketCapabilityStatus(BucketCapability cap) const {
  auto state = State();
  if (!state || state->RevID() == -1) return CapabilityStatus::Unknown;
  return state->BucketCapabilityStatus(cap);
}

void KvMux::PipelineDisconnected() {
  if (pipelines_connected_.fetch_sub(1) == 1 && props_.OnAllPipelinesDisconnected) {
    props_.OnAllPipelinesDisconnected();
  }
}

void KvMux::HandleServerRequest(const memd::Packet& packet) {
  if (packet.Command != kCmdClusterMapChangeNotification) {
    LogExf(LogWarn, 1, "Received an unknown command type for a server request: OP=0x{:x}",
           packet.Command);
    return;
  }
  std::string extras(packet.Extras.view());
  Go([this, extras = std::move(extras)] {
    auto snap = GetPipelineSnapshot();
    if (!snap.ok()) {
      LogInfof("Failed to get pipeline snapshot: {}", snap.error().Message());
      return;
    }
    if (props_.CfgMgr) props_.CfgMgr->OnNewConfigChangeNotifBrief(*snap.value(), extras);
  });
}

namespace {

// A reply kept past the resolution that delivered it: the connection pools
// its packet and may be gone when a deferred decision completes the request.
struct KeptResponse {
  explicit KeptResponse(const MemdQResponse& resp)
      : packet(*resp.Packet),
        remote(resp.remoteAddr),
        canonical(resp.canonicalRemoteAddr),
        source(resp.sourceAddr),
        conn_id(resp.sourceConnID) {}
  MemdQResponse View() { return {&packet, remote, canonical, source, conn_id}; }

  memd::Packet packet;
  std::string remote, canonical, source, conn_id;
};

bool NeedsStrategy(const MemdQRequest& req, const RetryReason& reason) {
  const RetryStrategy* strategy = req.retryStrategy();
  return !reason.AlwaysRetry() && strategy != nullptr &&
         dynamic_cast<const FailFastRetryStrategy*>(strategy) == nullptr;
}

}  // namespace

bool KvMux::WaitAndRetryOperation(MemdQRequest* req, const RetryReason& reason,
                                  const RetryReason** deferred) {
  if (deferred != nullptr && NeedsStrategy(*req, reason)) {
    *deferred = &reason;
    return false;
  }
  RetryDecision decision = RetryOrchMaybeRetry(*req, reason);
  if (!decision.retry) return false;
  Go([this, self_req = req->shared_from_this(), at = decision.retry_time] {
    WaitAndRequeue(self_req, at);
  });
  return true;
}

void KvMux::WaitAndRequeue(const std::shared_ptr<MemdQRequest>& req,
                           std::chrono::steady_clock::time_point at) {
  // Close ends the wait early; the requeue then fails the request.
  auto [wait, stop] = base::WithDeadline(shutdown_sig_, at);
  base::Channel<bool> never(1);
  never.Recv(wait);
  stop();
  Requeue(req, nullptr, true);
}

std::pair<bool, base::Error> KvMux::HandleOpRoutingRespOffIo(const MemdQResponse* resp,
                                                             MemdQRequest* req,
                                                             const base::Error& err) {
  const RetryReason* deferred = nullptr;
  auto [handled, declined_err] = HandleOpRoutingResp(resp, req, err, &deferred);
  if (deferred == nullptr) return {handled, declined_err};
  // An application's strategy runs on a task of the request's own, and not
  // at all once the request ended: on the connection's reader one that
  // blocked would stall every operation of the connection, and one that
  // called the SDK would wait for a reply it was itself holding up.
  std::shared_ptr<KeptResponse> kept;
  if (resp != nullptr && resp->Packet != nullptr) kept = std::make_shared<KeptResponse>(*resp);
  Go([this, self_req = req->shared_from_this(), reason = deferred, kept,
      declined_err = declined_err] {
    if (self_req->isCompleted()) return;
    if (shutdown_sig_.Done()) return Requeue(self_req, nullptr, true);
    RetryDecision decision = RetryOrchMaybeRetry(*self_req, *reason);
    if (decision.retry) return WaitAndRequeue(self_req, decision.retry_time);
    MemdQResponse view;
    const MemdQResponse* kept_resp = nullptr;
    if (kept) {
      view = kept->View();
      kept_resp = &view;
    }
    auto [taken, final_err] = PostComplete(kept_resp, self_req.get(), declined_err);
    if (!taken) self_req->tryCallback(kept_resp, final_err);
  });
  return {true, base::Error()};
}

std::pair<bool, base::Error> KvMux::PostComplete(const MemdQResponse* resp, MemdQRequest* req,
                                                 const base::Error& err) {
  PostCompleteErrorHandler handler;
  {
    std::lock_guard<std::mutex> lock(post_handler_lock_);
    handler = post_complete_err_handler_;
  }
  if (handler) return handler(resp, req, err);
  return {false, err};
}

bool KvMux::HandleNotMyVbucket(const MemdQResponse& resp, MemdQRequest* req) {
  const memd::Packet& packet = *resp.Packet;
  LogExf(LogSched, 1, "Received NMV for request. OP=0x{:x}. Opaque={}. Vbid: {}",
         req->Packet.Command, req->Opaque(), req->Packet.Vbucket);
  if (!packet.Value.empty()) {
    auto host = HostFromHostPort(resp.sourceAddr);
    if (!host.ok()) {
      LogExf(LogError, 1, "NMV response source address was invalid, skipping config update");
    } else {
      LogDebugf("Got NMV Block: {}", std::string(packet.Value.view()));
      auto cfg = ParseConfig(packet.Value.view(), host.value());
      if (cfg.ok() && props_.CfgMgr) props_.CfgMgr->OnNewConfig(cfg.value());
    }
    if (req->Packet.Command != memd::CmdRangeScanContinue) {
      const uint16_t old_vb = req->Packet.Vbucket;
      auto pipe = RouteRequest(*req);
      if (pipe.ok() &&
          (pipe.value()->Address() != resp.sourceAddr || req->Packet.Vbucket != old_vb)) {
        Requeue(req->shared_from_this(), pipe.value(), true);
        return true;
      }
    }
  } else {
    LogDebugf("NMV response containing no new config");
  }
  if (req->Packet.Command == memd::CmdRangeScanContinue) return false;
  return WaitAndRetryOperation(req, KVNotMyVBucketRetryReason);
}

void KvMux::HandleConfigOnly(MemdQRequest* req) {
  auto self_req = req->shared_from_this();
  auto snap = GetPipelineSnapshot();
  if (!snap.ok()) {
    LogInfof("Failed to get pipeline snapshot: {}", snap.error().Message());
    Requeue(self_req, nullptr, true);
    return;
  }
  Go([this, self_req, snap = snap.value()] {
    if (props_.CfgMgr) props_.CfgMgr->RefreshConfig(*snap);
    Requeue(self_req, nullptr, true);
  });
}

std::pair<bool, base::Error> KvMux::HandleOpRoutingResp(const MemdQResponse* resp,
                                                        MemdQRequest* req, const base::Error& err,
                                                        const RetryReason** deferred) {
  if (!err) return {false, base::Error()};
  if (base::Is(err, ErrRequestCanceled) || base::Is(err, ErrTimeout)) return {false, err};

  const KvRequestInfo info = RequestInfo(*req);
  base::Error translated = TranslateMemdError(err, &info);
  const bool closed = State() == nullptr;
  const memd::CmdCode cmd = req->Packet.Command;
  bool taken = false;

  if (translated == err) {
    if (base::Is(err, base::ErrEOF()) && !closed) {
      if (cmd == memd::CmdGetClusterConfig) return {false, err};
      const bool never_sent = req->ConnectionInfo().lastDispatchedTo.empty();
      taken =
          WaitAndRetryOperation(req,
                                req->Idempotent() || never_sent ? SocketNotAvailableRetryReason
                                                                : SocketCloseInFlightRetryReason,
                                deferred);
    } else if (base::Is(err, ErrMemdClientClosed) && !closed) {
      if (cmd == memd::CmdGetClusterConfig) return {false, err};
      taken = WaitAndRetryOperation(req, SocketNotAvailableRetryReason, deferred);
    } else if (base::Is(err, base::ErrShortWrite())) {
      taken = WaitAndRetryOperation(req, MemdWriteFailure, deferred);
    } else if (base::Is(err, KvStatusError(memd::StatusConfigOnly))) {
      LogExf(LogWarn, 1,
             "Received config-only status, will attempt to refresh config map and retry "
             "operation");
      HandleConfigOnly(req);
      taken = true;
    } else if (resp && resp->Packet && resp->Packet->Magic == memd::CmdMagicRes &&
               props_.ErrMapMgr && props_.ErrMapMgr->ShouldRetry(resp->Packet->Status)) {
      taken = WaitAndRetryOperation(req, KVErrMapRetryReason, deferred);
    }
  } else if (!IsBootstrapCommand(cmd)) {
    if (base::Is(translated, ErrNotMyVBucket)) {
      taken = resp && resp->Packet
                  ? HandleNotMyVbucket(*resp, req)
                  : WaitAndRetryOperation(req, KVNotMyVBucketRetryReason, deferred);
    } else if (base::Is(translated, ErrDocumentLocked)) {
      taken = WaitAndRetryOperation(req, KVLockedRetryReason, deferred);
    } else if (base::Is(translated, ErrTemporaryFailure)) {
      taken = WaitAndRetryOperation(req, KVTemporaryFailureRetryReason, deferred);
    } else if (base::Is(translated, ErrDurableWriteInProgress)) {
      taken = WaitAndRetryOperation(req, KVSyncWriteInProgressRetryReason, deferred);
    } else if (base::Is(translated, ErrDurableWriteReCommitInProgress)) {
      taken = WaitAndRetryOperation(req, KVSyncWriteRecommitInProgressRetryReason, deferred);
    }
  }
  if (taken) return {true, base::Error()};

  base::Error enriched = props_.ErrMapMgr ? props_.ErrMapMgr->EnhanceKvError(
                                                translated, resp ? resp->Packet : nullptr, &info)
                                          : translated;
  // The post handler hears of the failure only once the strategy declined.
  if (deferred != nullptr && *deferred != nullptr) return {false, enriched};
  return PostComplete(resp, req, enriched);
}

base::Error KvMux::Close() {
  LogInfof("KV Mux closing");
  std::shared_ptr<const KvMuxState> last;
  {
    std::lock_guard<std::mutex> lock(mux_state_write_lock_);
    last = mux_ptr_.exchange(nullptr);
  }
  if (!last) return Twin(ErrConnectionShutDown);
  if (props_.CfgMgr) props_.CfgMgr->RemoveConfigWatcher(this);
  fire_shutdown_();

  base::Error result;
  for (const auto& pipe : last->Pipelines()) {
    if (auto err = pipe->Close()) {
      LogExf(LogError, 1, "failed to shut down pipeline: {}", err.Message());
      result = Twin(ErrClientInternal);
    }
  }
  if (last->DeadPipe()) {
    if (auto err = last->DeadPipe()->Close()) {
      LogExf(LogError, 1, "failed to shut down deadpipe: {}", err.Message());
      result = Twin(ErrClientInternal);
    }
  }
  for (const auto& req : DrainState(*last)) req->tryCallback(nullptr, Twin(ErrConnectionShutDown));

  tasks_.Join();
  LogInfof("KV Mux closed");
  return result;
}

}  // namespace hdcore
