#include "hdcore/memd_client.h"

#include <snappy.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "base/stream.h"
#include "hdcore/cluster_config.h"
#include "hdcore/errors.h"
#include "hdcore/ids.h"
#include "hdcore/logging.h"
#include "hdcore/memd/conn.h"
#include "hdcore/memd/wire.h"
#include "hdcore/memd_read_batch.h"
#include "hdcore/telemetry_component.h"
#include "hdcore/zombie_logger.h"

namespace hdcore {

// Bounded hand-over between the read task and the change-stream task. With
// capacity 0 a push waits until the consumer has taken the item, so the
// read task never runs ahead, and no callback ever runs under the lock.
class MemdClient::DcpQueue {
 public:
  explicit DcpQueue(int capacity) : capacity_(capacity < 0 ? 0 : static_cast<size_t>(capacity)) {}

  // False once closed.
  bool Push(DcpBuffer buf) {
    std::unique_lock<std::mutex> lock(mu_);
    const size_t room = capacity_ == 0 ? 1 : capacity_;
    cv_.wait(lock, [&] { return closed_ || items_.size() < room; });
    if (closed_) return false;
    items_.push_back(std::move(buf));
    const uint64_t ticket = ++pushed_;
    cv_.notify_all();
    if (capacity_ == 0) cv_.wait(lock, [&] { return closed_ || taken_ >= ticket; });
    return true;
  }

  // Nothing once closed and drained.
  std::optional<DcpBuffer> Pop() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    DcpBuffer buf = std::move(items_.front());
    items_.pop_front();
    ++taken_;
    cv_.notify_all();
    return buf;
  }

  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  const size_t capacity_;
  std::mutex mu_;  // guards items_, closed_, pushed_, taken_
  std::condition_variable cv_;
  std::deque<DcpBuffer> items_;
  bool closed_ = false;
  uint64_t pushed_ = 0;
  uint64_t taken_ = 0;
};

namespace {

constexpr uint8_t kDatatypeSnappy = 0x02;
constexpr size_t kTombstoneCapacity = 1000;
// Replies handled between two flushes of what their callbacks sent.
constexpr int kMaxRepliesPerFlush = 128;

int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool IsCompressibleCommand(memd::CmdCode cmd) {
  return cmd == memd::CmdSet || cmd == memd::CmdAdd || cmd == memd::CmdReplace ||
         cmd == memd::CmdAppend || cmd == memd::CmdPrepend;
}

bool IsDcpCommand(memd::CmdCode cmd) {
  return (cmd >= memd::CmdDcpStreamEnd && cmd <= memd::CmdDcpExpiration) || cmd == 0x5f ||
         cmd == 0x64 || cmd == 0x65;
}

bool IsSuccessStatus(memd::StatusCode s) {
  return s == memd::StatusSuccess || s == memd::StatusRangeScanMore ||
         s == memd::StatusRangeScanComplete;
}

std::string HostOrWhole(const std::string& hostport) {
  auto host = HostFromHostPort(hostport);
  return host.ok() ? *host : hostport;
}

const base::Error& ErrDecompression() {
  static const base::Error e =
      base::Wrap(Twin(ErrDecodingFailure), "failed to decompress value from the server");
  return e;
}

}  // namespace

std::shared_ptr<MemdClient> MemdClient::New(MemdClientProps props) {
  std::shared_ptr<MemdClient> client(new MemdClient(std::move(props)));
  client->weak_self_ = client;
  client->Start();
  return client;
}

MemdClient::MemdClient(MemdClientProps props)
    : conn_id_(props.ClientID + "/" + FormatHdUID(RandomHdUID())),
      conn_(std::move(props.Conn)),
      local_addr_(conn_->LocalAddr()),
      remote_addr_(conn_->RemoteAddr()),
      dispatch_record_(std::make_shared<const MemdQRequestConnInfo>(
          MemdQRequestConnInfo{remote_addr_, local_addr_, conn_id_, {}})),
      compression_min_size_(props.CompressionMinSize),
      compression_min_ratio_(props.CompressionMinRatio),
      disable_decompression_(props.DisableDecompression),
      post_err_handler_(std::move(props.PostErrHandler)),
      server_request_handler_(std::move(props.ServerRequestHandler)),
      zombie_logger_(std::move(props.ZombieLogger)),
      tracer_(std::move(props.Tracer)),
      telemetry_(props.Telemetry && props.Telemetry->TelemetryEnabled() ? std::move(props.Telemetry)
                                                                        : nullptr),
      breaker_cfg_(props.BreakerCfg),
      close_notify_(std::make_shared<base::Channel<bool>>(1)),
      conn_release_notify_(std::make_shared<base::Channel<bool>>(1)),
      conn_released_notify_(std::make_shared<base::Channel<bool>>(1)),
      dcp_queue_(std::make_unique<DcpQueue>(props.DcpQueueSize)),
      dcp_done_(std::make_shared<base::Channel<bool>>(1)) {
  UpdateTelemetryAttributes(props.NodeUUID, props.CanonicalAddress);
  if (zombie_logger_ || telemetry_) {
    tombstones_ = std::make_unique<MemdOpTombstoneStore>(kTombstoneCapacity);
  }
}

void MemdClient::Start() {
  if (breaker_cfg_.Enabled) {
    std::weak_ptr<MemdClient> weak = weak_from_this();
    breaker_ = std::make_unique<LazyCircuitBreaker>(breaker_cfg_, [weak] {
      if (auto self = weak.lock()) self->SendCanary();
    });
  } else {
    breaker_ = std::make_unique<NoopCircuitBreaker>();
  }
  // Both tasks keep the client alive until the connection has shut down.
  auto self = shared_from_this();
  tasks_.Go([self] { self->DcpLoop(); });
  tasks_.Go([self] { self->ReadLoop(); });
}

MemdClient::~MemdClient() = default;

void MemdClient::UpdateTelemetryAttributes(const std::string& node_uuid,
                                           const std::string& canonical) {
  const std::string remote = remote_addr_;
  auto shared_canonical = std::make_shared<const std::string>(canonical);
  std::lock_guard<std::mutex> lock(attrs_lock_);
  canonical_ = std::move(shared_canonical);
  node_uuid_ = node_uuid;
  if (!canonical.empty() && canonical != remote) {
    node_ = HostOrWhole(canonical);
    alt_node_ = HostOrWhole(remote);
  } else {
    node_ = HostOrWhole(remote);
    alt_node_.clear();
  }
}

TelemetryOperationAttributes MemdClient::TelemetryAttrs(memd::CmdCode command, bool durable,
                                                        std::chrono::nanoseconds took) const {
  TelemetryOperationAttributes a;
  a.duration = took;
  a.service = ServiceType::MemdService;
  a.durable = durable;
  a.mutation = memd::CmdCategoryOf(command) == memd::CmdCategoryMutation;
  std::lock_guard<std::mutex> lock(attrs_lock_);
  a.nodeUUID = node_uuid_;
  a.node = node_;
  a.altNode = alt_node_;
  return a;
}

void MemdClient::RecordTelemetry(MemdQRequest& req, const base::Error& err) {
  const memd::CmdCode command = req.Packet.Command;
  if (!telemetry_ || memd::CmdCategoryOf(command) == memd::CmdCategoryUnknown) return;
  TelemetryOutcome outcome = TelemetryOutcome::Success;
  if (base::Is(err, ErrRequestCanceled)) {
    outcome = TelemetryOutcome::Canceled;
  } else if (base::Is(err, ErrTimeout)) {
    outcome = TelemetryOutcome::TimedOut;
  } else if (err) {
    outcome = TelemetryOutcome::Other;
  }
  const bool durable =
      req.Packet.DurabilityLevel.has_value() && req.Packet.DurabilityLevel->DurabilityLevel != 0;
  const auto took = std::chrono::steady_clock::now() - req.LastDispatchedAt();
  telemetry_->RecordOp(outcome, TelemetryAttrs(command, durable, took));
}

void MemdClient::RecordTelemetryForOrphan(const MemdOpTombstone& t) {
  if (!telemetry_ || memd::CmdCategoryOf(t.command) == memd::CmdCategoryUnknown) return;
  const auto took = std::chrono::steady_clock::now() - t.lastAttemptTime;
  telemetry_->RecordOrphanedResponse(TelemetryAttrs(t.command, t.isDurable, took));
}

std::string MemdClient::CanonicalAddress() const { return *CanonicalRef(); }

std::shared_ptr<const std::string> MemdClient::CanonicalRef() const {
  std::lock_guard<std::mutex> lock(attrs_lock_);
  return canonical_;
}

std::string MemdClient::loggerID() const {
  return fmt::format("{}/{}", remote_addr_, static_cast<const void*>(this));
}

void MemdClient::Features(const std::vector<memd::HelloFeature>& features) {
  {
    std::lock_guard<std::mutex> lock(features_lock_);
    features_ = features;
  }
  for (auto f : features) conn_->EnableFeature(f);
}

bool MemdClient::SupportsFeature(memd::HelloFeature feature) const {
  std::lock_guard<std::mutex> lock(features_lock_);
  return std::find(features_.begin(), features_.end(), feature) != features_.end();
}

base::Error MemdClient::TakeRequestOwnership(const std::shared_ptr<MemdQRequest>& req) {
  std::lock_guard<std::mutex> lock(lock_);
  if (closed_) {
    LogExf(LogDebug, 1,
           "{} memdclient attempted to put dispatched op OP=0x{:x}, Opaque={} in drained opmap",
           loggerID(), req->Packet.Command, req->Opaque());
    return Twin(ErrMemdClientClosed);
  }
  if (graceful_close_triggered_.load() == 1) {
    LogExf(LogDebug, 1,
           "{} memdclient attempted to dispatch op OP=0x{:x}, Opaque={} from gracefully closing "
           "memdclient",
           loggerID(), req->Packet.Command, req->Opaque());
    return Twin(ErrMemdClientClosed);
  }
  if (!req->SetWaitingIn(nullptr, this)) {
    LogExf(LogDebug, 1,
           "{} memdclient attempted to put dispatched op OP=0x{:x}, Opaque={} in new opmap",
           loggerID(), req->Packet.Command, req->Opaque());
    return Twin(ErrRequestAlreadyDispatched);
  }
  if (req->isCompleted()) {
    req->SetWaitingIn(this, nullptr);
    return Twin(ErrRequestCanceled);
  }
  req->SetConnectionInfo(dispatch_record_, std::chrono::steady_clock::now());
  op_list_.Add(req);
  return base::Error();
}

base::Error MemdClient::SendRequest(const std::shared_ptr<MemdQRequest>& req) {
  SendFailures failed;
  WriteRequests(&req, 1, true, true, &failed);
  return failed.empty() ? base::Error() : failed.front().second;
}

MemdClient::SendFailures MemdClient::SendRequests(
    const std::vector<std::shared_ptr<MemdQRequest>>& reqs) {
  SendFailures failed;
  WriteRequests(reqs.data(), reqs.size(), true, true, &failed);
  return failed;
}

MemdClient::SendFailures MemdClient::TrySendRequests(
    const std::vector<std::shared_ptr<MemdQRequest>>& reqs) {
  SendFailures failed;
  WriteRequests(reqs.data(), reqs.size(), true, false, &failed);
  return failed;
}

base::Error MemdClient::InternalSendRequest(const std::shared_ptr<MemdQRequest>& req) {
  SendFailures failed;
  WriteRequests(&req, 1, false, true, &failed);
  return failed.empty() ? base::Error() : failed.front().second;
}

namespace {

// A batch a sending thread reuses, so that its buffers keep their capacity.
// Taken out while in use: a callback run from a send may send again.
class PooledBatch {
 public:
  PooledBatch() {
    batch_.swap(pooled_batch);
    reqs_.swap(pooled_reqs);
  }
  ~PooledBatch() {
    batch_->Clear();
    reqs_.clear();
    if (!pooled_batch) batch_.swap(pooled_batch);
    if (pooled_reqs.capacity() < reqs_.capacity()) reqs_.swap(pooled_reqs);
  }
  memd::WriteBatch& batch() {
    if (!batch_) batch_ = std::make_unique<memd::WriteBatch>();
    return *batch_;
  }
  std::vector<const std::shared_ptr<MemdQRequest>*>& reqs() { return reqs_; }

 private:
  static thread_local std::unique_ptr<memd::WriteBatch> pooled_batch;
  static thread_local std::vector<const std::shared_ptr<MemdQRequest>*> pooled_reqs;
  std::unique_ptr<memd::WriteBatch> batch_;
  std::vector<const std::shared_ptr<MemdQRequest>*> reqs_;
};
thread_local std::unique_ptr<memd::WriteBatch> PooledBatch::pooled_batch;
thread_local std::vector<const std::shared_ptr<MemdQRequest>*> PooledBatch::pooled_reqs;

// A batch is written once it holds this many bytes, so one large batch does
// not hold the socket for long.
constexpr size_t kMaxWriteBytes = 256 * 1024;

}  // namespace

void MemdClient::WriteRequests(const std::shared_ptr<MemdQRequest>* reqs, size_t n,
                               bool check_breaker, bool wait, SendFailures* failed) {
  PooledBatch pooled;
  memd::WriteBatch& batch = pooled.batch();
  auto& written = pooled.reqs();
  const uint64_t features = conn_->FeatureMask();
  base::Error write_err;
  // Writes the batch; on failure gives back what it held.
  auto flush = [&] {
    if (batch.empty()) return true;
    write_err = wait ? conn_->WriteBatch(batch) : conn_->TryWriteBatch(batch);
    if (write_err) {
      for (const auto* w : written) {
        if (auto err = GiveBack(*w, write_err)) failed->emplace_back(*w, std::move(err));
      }
    }
    batch.Clear();
    written.clear();
    return !write_err;
  };
  for (size_t i = 0; i < n; ++i) {
    const std::shared_ptr<MemdQRequest>& req = reqs[i];
    if (check_breaker && !breaker_->AllowsRequest()) {
      LogExf(LogSched, 1, "Circuit breaker interrupting request. {} to {} OP=0x{:x}. Opaque={}",
             local_addr_, remote_addr_, req->Packet.Command, req->Opaque());
      req->cancelWithCallback(Twin(ErrCircuitBreakerOpen));
      continue;
    }
    if (auto err = TakeRequestOwnership(req)) {
      failed->emplace_back(req, std::move(err));
      continue;
    }

    const memd::Packet* packet = &req->Packet;
    memd::Packet compressed;
    if ((features & memd::FeatureBit(memd::FeatureSnappy)) != 0 &&
        (packet->Datatype & kDatatypeSnappy) == 0 &&
        static_cast<int64_t>(packet->Value.size()) > compression_min_size_ &&
        IsCompressibleCommand(packet->Command)) {
      std::string out;
      snappy::Compress(reinterpret_cast<const char*>(packet->Value.data()), packet->Value.size(),
                       &out);
      const double ratio =
          static_cast<double>(out.size()) / static_cast<double>(packet->Value.size());
      if (ratio <= compression_min_ratio_) {
        compressed = *packet;
        compressed.Value = memd::Bytes(out);
        compressed.Datatype |= kDatatypeSnappy;
        packet = &compressed;
      }
    }

    if (LogActive()) {
      LogExf(LogSched, 1, "Writing request. {} to {} OP=0x{:x}. Opaque={}. Vbid={}", local_addr_,
             loggerID(), packet->Command, req->Opaque(), packet->Vbucket);
    }
    if (tracer_) tracer_->StartNetTrace(*req);
    if (auto err = batch.Add(*packet, req->Opaque(), features)) {
      if (auto given_back = GiveBack(req, err)) failed->emplace_back(req, std::move(given_back));
      continue;
    }
    written.push_back(&req);
    if (batch.bytes() >= kMaxWriteBytes && !flush()) {
      // The connection is broken: nothing more goes out on it.
      for (++i; i < n; ++i) failed->emplace_back(reqs[i], write_err);
      return;
    }
  }
  flush();
}

base::Error MemdClient::GiveBack(const std::shared_ptr<MemdQRequest>& req, const base::Error& err) {
  LogExf(LogDebug, 1, " {} memdclient write failure: {}", loggerID(), err.Message());
  {
    // This attempt is over; a later one opens its own dispatch span.
    std::lock_guard<std::mutex> processing(req->processingLock);
    if (req->netTraceSpan) {
      TracerComponent::StopNetTraceLocked(*req, nullptr, local_addr_, remote_addr_,
                                          CanonicalAddress());
    }
  }
  // Exactly one side handles the request: when the read task's drain got it
  // first, that drain completes it.
  std::lock_guard<std::mutex> lock(lock_);
  if (!op_list_.Remove(req.get())) return base::Error();
  req->SetWaitingIn(this, nullptr);
  return err;
}

bool MemdClient::CancelRequest(MemdQRequest* req, const base::Error& err) {
  std::lock_guard<std::mutex> lock(lock_);
  if (closed_) {
    LogExf(LogDebug, 1,
           "{} memdclient attempted to remove op OP=0x{:x}, Opaque={} from drained opmap",
           loggerID(), req->Packet.Command, req->Opaque());
    return false;
  }
  const bool removed = op_list_.Remove(req);
  if (removed) req->SetWaitingIn(this, nullptr);
  if (tombstones_) {
    auto t = std::make_shared<MemdOpTombstone>();
    t->totalServerDuration = req->TotalServerDuration();
    t->dispatchTime = req->dispatchTime;
    t->lastAttemptTime = req->LastDispatchedAt();
    t->isDurable = req->Packet.DurabilityLevel.has_value() &&
                   req->Packet.DurabilityLevel->DurabilityLevel != 0;
    t->command = req->Packet.Command;
    if (tombstones_->Add(req->Opaque(), std::move(t)) && zombie_logger_) {
      zombie_logger_->RecordTombstoneEviction();
    }
  }
  RecordTelemetry(*req, err);
  FeedBreaker(err);
  return removed;
}

void MemdClient::FeedBreaker(const base::Error& err) {
  if (breaker_->CompletionCallback(err)) {
    breaker_->MarkSuccessful();
  } else {
    breaker_->MarkFailure();
  }
}

MemdQResponse MemdClient::MakeResponse(memd::Packet* packet, const std::string& canonical) const {
  MemdQResponse resp;
  resp.Packet = packet;
  resp.remoteAddr = local_addr_;
  resp.canonicalRemoteAddr = canonical;
  resp.sourceAddr = remote_addr_;
  resp.sourceConnID = conn_id_;
  return resp;
}

void MemdClient::ReadLoop() {
  MemdReadBatch sends(this);
  base::Error read_err;
  int since_flush = 0;
  while (true) {
    // What the callbacks sent goes out before the task waits, and at least
    // every few replies while they keep coming.
    if (!conn_->HasBufferedPacket() || ++since_flush >= kMaxRepliesPerFlush) {
      sends.Flush();
      since_flush = 0;
    }
    auto read = conn_->ReadPacket();
    if (!read.ok()) {
      read_err = read.error();
      break;
    }
    last_activity_.store(UnixNanos());
    memd::PacketPtr packet = std::move(read->packet);
    const size_t bytes = read->bytes;

    if (packet->Command == memd::CmdDcpNoop) {
      memd::Packet reply;
      reply.Magic = memd::CmdMagicRes;
      reply.Command = memd::CmdDcpNoop;
      reply.Opaque = packet->Opaque;
      if (auto err = conn_->WritePacket(reply)) {
        LogExf(LogWarn, 0, "{} memdclient failed to dispatch change-stream noop reply: {}",
               static_cast<const void*>(this), err.Message());
      }
      continue;
    }

    if (packet->Magic == memd::CmdMagicRes && packet->Command == memd::CmdDcpCloseStream &&
        stream_end_not_supported_.load()) {
      std::shared_ptr<MemdQRequest> close_req, stream_req;
      {
        std::lock_guard<std::mutex> lock(lock_);
        close_req = op_list_.Find(packet->Opaque);
        if (close_req) stream_req = op_list_.FindOpenStream(close_req->Packet.Vbucket);
      }
      if (close_req && stream_req) {
        memd::PacketPtr end = memd::AcquirePacket();
        end->Magic = memd::CmdMagicReq;
        end->Command = memd::CmdDcpStreamEnd;
        end->Vbucket = close_req->Packet.Vbucket;
        end->Opaque = stream_req->Opaque();
        uint8_t reason[4];
        memd::StoreBE32(reason, 1);  // closed by request
        end->Extras = memd::Bytes::Copy(reason, sizeof(reason));
        sends.Flush();
        dcp_queue_->Push(DcpBuffer{std::move(end), bytes, true});
      }
    }

    if (IsDcpCommand(packet->Command)) {
      sends.Flush();  // the hand-over may wait
      dcp_queue_->Push(DcpBuffer{std::move(packet), bytes, false});
      continue;
    }
    if (LogActive()) {
      LogExf(LogSched, 0, "{} memdclient resolving response OP=0x{:x}. Opaque={}", loggerID(),
             packet->Command, packet->Opaque);
    }
    ResolveRequest(std::move(packet));
  }
  FinishReadLoop(read_err);
}

void MemdClient::DcpLoop() {
  while (auto buf = dcp_queue_->Pop()) {
    if (shutdown_dcp_.load()) continue;  // drained unresolved so the reader never blocks
    LogExf(LogSched, 0, "Resolving response OP=0x{:x}. Opaque={}", buf->packet->Command,
           buf->packet->Opaque);
    const bool internal = buf->isInternal;
    const size_t len = buf->packetLen;
    ResolveRequest(std::move(buf->packet));
    const int ack_size = dcp_ack_size_.load();
    if (!internal && ack_size > 0) {
      dcp_flow_recv_ += static_cast<int>(len);
      if (dcp_flow_recv_ >= ack_size) {
        memd::Packet ack;
        ack.Magic = memd::CmdMagicReq;
        ack.Command = memd::CmdDcpBufferAck;
        uint8_t extras[4];
        memd::StoreBE32(extras, static_cast<uint32_t>(dcp_flow_recv_));
        ack.Extras = memd::Bytes::Copy(extras, sizeof(extras));
        if (auto err = conn_->WritePacket(ack)) {
          LogExf(LogWarn, 0, "{} memdclient failed to dispatch change-stream buffer ack: {}",
                 static_cast<const void*>(this), err.Message());
        }
        dcp_flow_recv_ -= dcp_flow_recv_;
      }
    }
  }
  dcp_done_->Close();
}

void MemdClient::ResolveRequest(memd::PacketPtr packet) {
  if (packet->Magic == memd::CmdMagicServerReq) {
    LogExf(LogSched, 0, "Handling server request data on {}. OP=0x{:x}", loggerID(),
           packet->Command);
    if (server_request_handler_) server_request_handler_(*packet);
    return;
  }
  if (LogActive()) {
    LogExf(LogSched, 0, "Handling response data on {}. OP=0x{:x}. Opaque={}. Status:{}", loggerID(),
           packet->Command, packet->Opaque, packet->Status);
  }
  const bool is_error = !IsSuccessStatus(packet->Status);

  std::shared_ptr<MemdQRequest> req;
  bool close_now = false;
  {
    std::lock_guard<std::mutex> lock(lock_);
    req = op_list_.FindAndMaybeRemove(packet->Opaque, is_error);
    close_now = graceful_close_triggered_.load() == 1 && op_list_.Size() == 0;
  }
  if (close_now) CloseInBackground("Failed to shutdown memdclient ({}) during graceful close: {}");

  const std::shared_ptr<const std::string> canonical = CanonicalRef();
  MemdQResponse resp = MakeResponse(packet.get(), *canonical);
  if (!req) {
    LogExf(LogDebug, 0,
           "{} memdclient received response with no corresponding request. OP=0x{:x}. Opaque={}. "
           "Status:{}",
           loggerID(), packet->Command, packet->Opaque, packet->Status);
    std::shared_ptr<MemdOpTombstone> tombstone;
    if (tombstones_) {
      std::lock_guard<std::mutex> lock(lock_);
      tombstone = tombstones_->FindAndMaybeRemove(packet->Opaque);
    }
    if (tombstone) {
      RecordTelemetryForOrphan(*tombstone);
      if (zombie_logger_) {
        zombie_logger_->RecordZombieResponse(*tombstone, *packet, conn_id_, local_addr_,
                                             remote_addr_);
      }
    } else if (tombstones_) {
      LogExf(LogDebug, 0,
             "{} memdclient received unexpected orphaned response with no corresponding "
             "cancellation metadata. OP=0x{:x}. Opaque={}. Status:{}",
             loggerID(), packet->Command, packet->Opaque, packet->Status);
    }
    return;
  }

  if (!req->Persistent || is_error) req->SetWaitingIn(this, nullptr);

  base::Error err;
  {
    std::unique_lock<std::mutex> processing(req->processingLock);
    req->AddResourceUnits(packet->ReadUnits ? &*packet->ReadUnits : nullptr,
                          packet->WriteUnits ? &*packet->WriteUnits : nullptr);
    if (!req->Persistent) {
      if (req->cmdTraceSpan) {
        TracedKvResponse traced{packet->Opaque, conn_id_, std::nullopt};
        if (packet->ServerDuration) traced.ServerDuration = packet->ServerDuration->ServerDuration;
        TracerComponent::StopNetTraceLocked(*req, &traced, resp.remoteAddr, resp.sourceAddr,
                                            resp.canonicalRemoteAddr);
      }
      if (packet->ServerDuration) req->AddServerDuration(packet->ServerDuration->ServerDuration);
      RecordTelemetry(*req, base::Error());
    }
    if ((packet->Datatype & kDatatypeSnappy) != 0 &&
        (!disable_decompression_ || req->Packet.Command == memd::CmdGetClusterConfig ||
         packet->Status == memd::StatusNotMyVBucket)) {
      std::string out;
      const auto* data = reinterpret_cast<const char*>(packet->Value.data());
      if (!snappy::Uncompress(data, packet->Value.size(), &out)) {
        processing.unlock();
        LogExf(LogDebug, 0,
               "{} memdclient failed to decompress value from the server for key `{}`.", loggerID(),
               packet->Key.view());
        // Left alone the request would wait for its deadline, or forever
        // without one: end it with the reason instead.
        FeedBreaker(ErrDecompression());
        req->tryCallback(&resp, ErrDecompression());
        return;
      }
      packet->Value = memd::Bytes(out);
      packet->Datatype &= static_cast<uint8_t>(~kDatatypeSnappy);
    }
    if (is_error && packet->Magic == memd::CmdMagicRes) {
      err = KvStatusError(packet->Status);
      if (!err) err = base::Make<UnknownKvStatusCodeError>(packet->Status);
    }
    FeedBreaker(err);
    if (!req->Persistent) TracerComponent::StopCmdTraceLocked(*req);
  }

  if (err) {
    if (base::Is(err, ErrAuthenticationStale)) {
      LogExf(LogDebug, 0, "Routing callback intercepted auth stale error, closing client {}",
             loggerID());
      CloseInBackground("Failed to shutdown memdclient ({}) on auth stale: {}");
    }
    if (post_err_handler_) {
      auto [handled, next_err] = post_err_handler_(&resp, req.get(), err);
      if (handled) {
        LogExf(LogSched, 0, "Routing callback intercepted response");
        return;
      }
      err = next_err;
    }
  }
  LogExf(LogSched, 0, "Dispatching response callback. OP=0x{:x}. Opaque={}", packet->Command,
         packet->Opaque);
  req->tryCallback(&resp, err);
}

void MemdClient::CloseInBackground(const char* failure_format) {
  auto self = shared_from_this();
  std::string fmt_text = failure_format;
  tasks_.Go([self, fmt_text] {
    if (auto err = self->Close()) {
      LogExf(LogDebug, 0, fmt::runtime(fmt_text), self->loggerID(), err.Message());
    }
  });
}

void MemdClient::FinishReadLoop(const base::Error& read_err) {
  bool close_here = false;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (!closed_) {
      LogExf(LogWarn, 0, "{} memdClient read failure on conn `{}` : {}",
             static_cast<const void*>(this), conn_id_, read_err.Message());
      // The codec's text does not say what the peer sent in place of a reply.
      const std::string seen = memd::ReadFaultDiagnosis(read_err);
      if (!seen.empty()) {
        LogExf(LogWarn, 0, "{} memdClient peer on conn `{}` broke the protocol: {}",
               static_cast<const void*>(this), conn_id_, seen);
      }
      closed_ = true;
      close_here = true;
    }
  }
  if (close_here) {
    if (auto err = CloseConn(true)) {
      LogExf(LogWarn, 0, "Failed to shut down client ({}) connection ({})",
             static_cast<const void*>(this), err.Message());
    }
  }
  dcp_queue_->Close();
  dcp_done_->Recv();
  conn_release_notify_->Close();

  std::vector<std::shared_ptr<MemdQRequest>> left;
  {
    std::lock_guard<std::mutex> lock(lock_);
    left = op_list_.Drain();
  }
  // A reply over the limit fails its request with the limit's text; EOF
  // would send it again until its timeout.
  const std::optional<uint32_t> oversized =
      close_here ? memd::OversizedReplyOpaque(read_err) : std::nullopt;
  for (const auto& req : left) {
    if (!req->SetWaitingIn(this, nullptr)) {
      LogExf(LogWarn, 0, "Encountered an unowned request in a client ({}) opMap",
             static_cast<const void*>(this));
    }
    base::Error err = oversized && *oversized == req->Opaque() ? read_err : base::ErrEOF();
    if (post_err_handler_) {
      auto [handled, next_err] = post_err_handler_(nullptr, req.get(), err);
      if (handled) continue;
      err = next_err;
    }
    req->tryCallback(nullptr, err);
  }
  conn_released_notify_->Recv();
  close_notify_->Close();
}

base::Error MemdClient::CloseConn(bool internal) {
  LogExf(LogDebug, 1, "{} memdclient closing connection, internal close: {}", loggerID(), internal);
  base::Error err = conn_->Close();
  if (err) {
    LogExf(LogDebug, 1, "Failed to close memdconn: {} on memdclient {}", err.Message(), loggerID());
  }
  if (!internal) conn_release_notify_->Recv();  // the read task has stopped reading
  conn_->Release();
  conn_released_notify_->Close();
  return err;
}

base::Error MemdClient::Close() {
  shutdown_dcp_.store(true);
  bool close_here = false;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (!closed_) close_here = closed_ = true;
  }
  base::Error err = close_here ? CloseConn(false) : base::Error();
  // The read task ends once it has failed what was in flight; called from
  // one of the client's own tasks this waits for the others only.
  tasks_.Join();
  return err;
}

void MemdClient::GracefulClose(const base::Error& err) {
  uint32_t expected = 0;
  if (!graceful_close_triggered_.compare_exchange_strong(expected, 1)) return;
  std::vector<std::shared_ptr<MemdQRequest>> persistent;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (closed_) return;
    persistent = op_list_.FindAndRemoveAllPersistent();
  }
  for (const auto& req : persistent) {
    req->SetWaitingIn(this, nullptr);
    req->cancelWithCallback(err ? err : base::ErrEOF());
  }
  shutdown_dcp_.store(true);
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (op_list_.Size() > 0 || closed_) return;
    closed_ = true;
  }
  if (auto close_err = CloseConn(false)) {
    LogExf(LogWarn, 1, "Failed to shut down client ({}) connection ({})",
           static_cast<const void*>(this), close_err.Message());
  }
}

void MemdClient::SendCanary() {
  auto errs = std::make_shared<base::Channel<base::Error>>(1);
  auto req = std::make_shared<MemdQRequest>();
  req->Packet.Magic = memd::CmdMagicReq;
  req->Packet.Command = memd::CmdNoop;
  req->RetryStrategy = std::make_shared<FailFastRetryStrategy>();
  req->Callback = [errs](const MemdQResponse*, MemdQRequest*, const base::Error& err) {
    errs->TrySend(err);
  };
  LogExf(LogDebug, 1, "Sending NOOP request for {}", loggerID());
  if (InternalSendRequest(req)) {
    // Not taken: no reply can come, so there is nothing to wait for.
    breaker_->MarkFailure();
    return;
  }

  auto [wait, stop_wait] =
      base::WithTimeout(base::Context::Background(), breaker_->CanaryTimeout());
  std::optional<base::Error> outcome = errs->Recv(wait);
  stop_wait();
  if (outcome) {
    if (*outcome) {
      breaker_->MarkFailure();
    } else {
      breaker_->MarkSuccessful();
    }
    return;
  }
  if (req->internalCancel(Twin(ErrRequestCanceled))) {
    breaker_->MarkFailure();
    return;
  }
  auto late = errs->Recv();
  if (late && !*late) {
    LogExf(LogDebug, 1, "NOOP request successful for {}", loggerID());
    breaker_->MarkSuccessful();
  } else {
    LogExf(LogDebug, 1, "NOOP request failed for {}", loggerID());
    breaker_->MarkFailure();
  }
}

}  // namespace hdcore
