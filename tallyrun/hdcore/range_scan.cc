#include "hdcore/range_scan.h"

#include <fmt/format.h>
#include <snappy.h>

#include <nlohmann/json.hpp>

#include "base/crypto/base64.h"
#include "hdcore/crud_component.h"
#include "hdcore/error_records.h"
#include "hdcore/errors.h"
#include "hdcore/memd/codes.h"
#include "hdcore/memd/wire.h"
#include "hdcore/memd_request_deadline.h"

namespace hdcore {

namespace {

constexpr size_t kItemHeaderLen = 25;
constexpr size_t kMaxLebLen = 10;
constexpr size_t kScanUUIDLen = 16;
constexpr uint8_t kDatatypeSnappy = 0x02;

base::Error Invalid(const std::string& message) {
  return WrapError(Twin(ErrInvalidArgument), message);
}

base::Error Malformed() { return Twin(ErrServerResponseParse); }

uint64_t MillisUntil(std::chrono::steady_clock::time_point deadline,
                     std::chrono::steady_clock::time_point now) {
  if (deadline == std::chrono::steady_clock::time_point{} || deadline <= now) return 0;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
}

}  // namespace

std::string rangeScanCreateRequest::Json() const {
  // ordered_json keeps the members in the order they are written.
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  if (!Collection.empty()) body["collection"] = Collection;
  if (KeyOnly) body["key_only"] = true;
  if (RangeCfg) {
    nlohmann::ordered_json r = nlohmann::ordered_json::object();
    if (!RangeCfg->Start.empty()) r["start"] = RangeCfg->Start;
    if (!RangeCfg->End.empty()) r["end"] = RangeCfg->End;
    if (!RangeCfg->ExclStart.empty()) r["excl_start"] = RangeCfg->ExclStart;
    if (!RangeCfg->ExclEnd.empty()) r["excl_end"] = RangeCfg->ExclEnd;
    body["range"] = std::move(r);
  }
  if (SamplingCfg) {
    nlohmann::ordered_json s = nlohmann::ordered_json::object();
    if (SamplingCfg->Seed != 0) s["seed"] = SamplingCfg->Seed;
    s["samples"] = SamplingCfg->Samples;
    body["sampling"] = std::move(s);
  }
  if (SnapshotCfg) {
    nlohmann::ordered_json s = nlohmann::ordered_json::object();
    s["vb_uuid"] = SnapshotCfg->VbUUID;
    s["seqno"] = SnapshotCfg->SeqNo;
    if (SnapshotCfg->SeqNoExists) s["seqno_exists"] = true;
    if (SnapshotCfg->TimeoutMs != 0) s["timeout_ms"] = SnapshotCfg->TimeoutMs;
    body["snapshot_requirements"] = std::move(s);
  }
  return body.dump();
}

base::Result<rangeScanCreateRequest> toRequest(const RangeScanCreateOptions& o,
                                               std::chrono::steady_clock::time_point now) {
  if (o.Range && o.Sampling) return Invalid("only one of range and sampling can be set");
  if (!o.Range && !o.Sampling) return Invalid("one of range and sampling must set");
  rangeScanCreateRequest req;
  if (o.CollectionID != 0) req.Collection = fmt::format("{:x}", o.CollectionID);
  req.KeyOnly = o.KeysOnly;
  if (o.Range) {
    const auto& r = *o.Range;
    if (!r.Start.empty() && !r.ExclusiveStart.empty()) {
      return Invalid("only one of start and exclusive start within range can be set");
    }
    if (!r.End.empty() && !r.ExclusiveEnd.empty()) {
      return Invalid("only one of end and exclusive end within range can be set");
    }
    if (r.Start.empty() && r.ExclusiveStart.empty()) {
      return Invalid("one of start and exclusive start within range must both be set");
    }
    if (r.End.empty() && r.ExclusiveEnd.empty()) {
      return Invalid("one of end and exclusive end within range must both be set");
    }
    rangeScanCreateRequest::Range out;
    auto enc = [](const memd::Bytes& b) {
      return b.empty() ? std::string() : base::Base64Encode(b.view());
    };
    out.Start = enc(r.Start);
    out.End = enc(r.End);
    out.ExclStart = enc(r.ExclusiveStart);
    out.ExclEnd = enc(r.ExclusiveEnd);
    req.RangeCfg = std::move(out);
  }
  if (o.Sampling) {
    if (o.Sampling->Samples == 0) return Invalid("samples within sampling must be set");
    req.SamplingCfg = rangeScanCreateRequest::Sampling{o.Sampling->Seed, o.Sampling->Samples};
  }
  if (o.Snapshot) {
    if (o.Snapshot->VbUUID == 0) return Invalid("vbuuid within snapshot must be set");
    if (o.Snapshot->SeqNo == 0) return Invalid("seqno within snapshot must be set");
    req.SnapshotCfg =
        rangeScanCreateRequest::Snapshot{std::to_string(o.Snapshot->VbUUID), o.Snapshot->SeqNo,
                                         o.Snapshot->SeqNoExists, MillisUntil(o.Deadline, now)};
  }
  return req;
}

base::Result<LebEncoded> parseRangeScanLebEncoded(const memd::Bytes& data) {
  uint64_t len = 0;
  size_t i = 0;
  for (;; ++i) {
    if (i >= data.size() || i >= kMaxLebLen) return Malformed();
    const uint8_t b = data.data()[i];
    // The tenth byte may carry only the top bit of a 64-bit number.
    if (i == kMaxLebLen - 1 && (b & 0x7e) != 0) return Malformed();
    len |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) break;
  }
  const size_t prefix = i + 1;
  if (len > data.size() - prefix) return Malformed();
  return LebEncoded{data.Sub(prefix, static_cast<size_t>(len)), prefix + static_cast<size_t>(len)};
}

base::Result<std::vector<RangeScanItem>> parseRangeScanKeys(const memd::Bytes& data) {
  std::vector<RangeScanItem> items;
  for (size_t off = 0; off < data.size();) {
    auto key = parseRangeScanLebEncoded(data.Sub(off, data.size() - off));
    if (!key.ok()) return key.error();
    RangeScanItem item;
    item.Key = key.value().Payload;
    items.push_back(std::move(item));
    off += key.value().Consumed;  // at least the one prefix byte
  }
  return items;
}

base::Result<ParsedItem> parseRangeScanItem(const memd::Bytes& data, bool disable_decompression) {
  if (data.size() < kItemHeaderLen) return Malformed();
  const uint8_t* h = data.data();
  ParsedItem out;
  RangeScanItem& item = out.Item;
  item.Flags = memd::LoadBE32(h);
  item.Expiry = memd::LoadBE32(h + 4);
  item.SeqNo = memd::LoadBE64(h + 8);
  item.Cas = memd::LoadBE64(h + 16);
  item.Datatype = h[24];
  size_t off = kItemHeaderLen;
  auto key = parseRangeScanLebEncoded(data.Sub(off, data.size() - off));
  if (!key.ok()) return key.error();
  item.Key = key.value().Payload;
  off += key.value().Consumed;
  auto value = parseRangeScanLebEncoded(data.Sub(off, data.size() - off));
  if (!value.ok()) return value.error();
  item.Value = value.value().Payload;
  off += value.value().Consumed;
  if ((item.Datatype & kDatatypeSnappy) != 0 && !disable_decompression) {
    std::string plain;
    if (!snappy::Uncompress(reinterpret_cast<const char*>(item.Value.data()), item.Value.size(),
                            &plain)) {
      return base::Wrap(Twin(ErrDecodingFailure), "failed to decompress range scan item");
    }
    item.Value = memd::Bytes(plain);
    item.Datatype &= static_cast<uint8_t>(~kDatatypeSnappy);
  }
  out.Used = off;
  return out;
}

base::Result<std::vector<RangeScanItem>> parseRangeScanDocs(const memd::Bytes& data,
                                                            bool disable_decompression) {
  std::vector<RangeScanItem> items;
  for (size_t off = 0; off < data.size();) {
    auto item = parseRangeScanItem(data.Sub(off, data.size() - off), disable_decompression);
    if (!item.ok()) return item.error();
    items.push_back(std::move(item.value().Item));
    off += item.value().Used;  // at least the 25-byte header
  }
  return items;
}

base::Result<std::vector<RangeScanItem>> parseRangeScanData(const memd::Bytes& data, bool keys_only,
                                                            bool disable_decompression) {
  return keys_only ? parseRangeScanKeys(data) : parseRangeScanDocs(data, disable_decompression);
}

// The handle of one open scan; continue and cancel go to the connection
// that created it. A friend of its component.
class rangeScanCreateResult : public RangeScanCreateResult {
 public:
  rangeScanCreateResult(memd::Bytes scan_uuid, bool keys_only, uint16_t vb_id, std::string conn_id,
                        std::shared_ptr<CrudComponent> parent)
      : scanUUID(std::move(scan_uuid)),
        keysOnly(keys_only),
        vbID(vb_id),
        connID(std::move(conn_id)),
        parent(std::move(parent)) {}

  bool KeysOnly() const override { return keysOnly; }
  memd::Bytes ScanUUID() const override { return scanUUID; }

  base::Result<std::shared_ptr<PendingOp>> RangeScanContinue(
      const RangeScanContinueOptions& opts, RangeScanContinueDataCallback data_cb,
      RangeScanContinueActionCallback action_cb) override {
    auto started = Begin("RangeScanContinue", opts.TraceContext);
    if (!started.ok()) return started.error();
    std::shared_ptr<OpTelemetryHandler> handler = std::move(started).value();
    uint8_t extras[28];
    std::memcpy(extras, scanUUID.data(), kScanUUIDLen);
    memd::StoreBE32(extras + 16, opts.MaxCount);
    memd::StoreBE32(extras + 20,
                    static_cast<uint32_t>(std::min<uint64_t>(
                        MillisUntil(opts.Deadline, std::chrono::steady_clock::now()), UINT32_MAX)));
    memd::StoreBE32(extras + 24, opts.MaxBytes);
    auto req = NewRequest(memd::CmdRangeScanContinue, memd::Bytes::Copy(extras, sizeof extras),
                          opts.User, *handler);
    req->Persistent = true;  // one batch may take several replies
    const bool no_decompression = parent->disableDecompression;
    req->Callback = [handler, data_cb = std::move(data_cb), action_cb = std::move(action_cb),
                     no_decompression](const MemdQResponse* resp, MemdQRequest* r,
                                       const base::Error& err) {
      auto finish = [&](const RangeScanContinueResult* res, const base::Error& e) {
        handler->Finish();
        action_cb(res, e);
      };
      auto fail = [&](const base::Error& e) {
        // A persistent request stays registered until it is let go; a
        // deadline or cancel that got there first has called back already.
        if (r->internalCancel(e)) finish(nullptr, e);
      };
      if (err) return finish(nullptr, err);
      if (resp == nullptr || resp->Packet == nullptr) return fail(Malformed());
      const memd::Packet& p = *resp->Packet;
      if (p.Extras.size() != 4) return fail(Malformed());
      const bool keys = memd::LoadBE32(p.Extras.data()) == 0;
      auto items = parseRangeScanData(p.Value, keys, no_decompression);
      if (!items.ok()) return fail(items.error());
      if (!p.Value.empty()) data_cb(std::move(items).value());
      if (p.Status != memd::StatusRangeScanMore && p.Status != memd::StatusRangeScanComplete) {
        return;  // more replies of this batch follow
      }
      {
        std::lock_guard<std::mutex> g(r->processingLock);
        TracedKvResponse traced{p.Opaque, std::string(resp->sourceConnID), std::nullopt};
        TracerComponent::StopNetTraceLocked(*r, &traced, resp->remoteAddr, resp->sourceAddr,
                                            resp->canonicalRemoteAddr);
        TracerComponent::StopCmdTraceLocked(*r);
      }
      if (!r->internalCancel(base::Error())) return;
      RangeScanContinueResult res;
      res.More = p.Status == memd::StatusRangeScanMore;
      res.Complete = p.Status == memd::StatusRangeScanComplete;
      finish(&res, base::Error());
    };
    return SendToCreator(req, handler, opts.Deadline, "RangeScanContinue");
  }

  base::Result<std::shared_ptr<PendingOp>> RangeScanCancel(const RangeScanCancelOptions& opts,
                                                           RangeScanCancelCallback cb) override {
    auto started = Begin("RangeScanCancel", opts.TraceContext);
    if (!started.ok()) return started.error();
    std::shared_ptr<OpTelemetryHandler> handler = std::move(started).value();
    auto req = NewRequest(memd::CmdRangeScanCancel, scanUUID, opts.User, *handler);
    req->Callback = [handler, cb = std::move(cb)](const MemdQResponse*, MemdQRequest*,
                                                  const base::Error& err) {
      handler->Finish();
      if (err) return cb(nullptr, err);
      RangeScanCancelResult res;
      cb(&res, base::Error());
    };
    return SendToCreator(req, handler, opts.Deadline, "RangeScanCancel");
  }

 private:
  // The checks both commands make first, and their handler.
  base::Result<std::shared_ptr<OpTelemetryHandler>> Begin(const std::string& op,
                                                          const RequestSpanContext& trace) const {
    if (parent->Unsupported(BucketCapability::RangeScan)) return Twin(ErrFeatureNotAvailable);
    std::shared_ptr<OpTelemetryHandler> handler =
        parent->tracer->StartTelemeteryHandler("kv", op, trace);
    if (scanUUID.size() != kScanUUIDLen) {
      handler->Finish();
      return Invalid(fmt::format("scanUUID must be 16 bytes, was {}", scanUUID.size()));
    }
    return handler;
  }

  std::shared_ptr<MemdQRequest> NewRequest(memd::CmdCode cmd, memd::Bytes extras,
                                           const std::string& user,
                                           OpTelemetryHandler& handler) const {
    auto req = std::make_shared<MemdQRequest>();
    req->Packet.Magic = memd::CmdMagicReq;
    req->Packet.Command = cmd;
    req->Packet.Vbucket = vbID;
    req->Packet.Extras = std::move(extras);
    if (!user.empty()) {
      req->Packet.UserImpersonation = memd::UserImpersonationFrame{memd::Bytes(user)};
    }
    req->RootTraceContext = handler.RootContext();
    return req;
  }

  base::Result<std::shared_ptr<PendingOp>> SendToCreator(
      const std::shared_ptr<MemdQRequest>& req, const std::shared_ptr<OpTelemetryHandler>& handler,
      std::chrono::steady_clock::time_point deadline, const std::string& op) const {
    parent->tracer->StartCmdTrace(*req);
    auto client = parent->clientProvider->GetByConnID(connID);
    if (!client.ok()) {
      handler->Finish();
      return client.error();
    }
    if (auto err = client.value()->SendRequest(req)) {
      handler->Finish();
      return err;
    }
    ArmRequestDeadline(req, deadline, op, ErrUnambiguousTimeout);
    return std::static_pointer_cast<PendingOp>(req);
  }

  const memd::Bytes scanUUID;
  const bool keysOnly;
  const uint16_t vbID;
  const std::string connID;
  const std::shared_ptr<CrudComponent> parent;
};

std::shared_ptr<RangeScanCreateResult> newRangeScanCreateResult(
    memd::Bytes scan_uuid, bool keys_only, uint16_t vb_id, std::string conn_id,
    std::shared_ptr<CrudComponent> parent) {
  return std::make_shared<rangeScanCreateResult>(std::move(scan_uuid), keys_only, vb_id,
                                                 std::move(conn_id), std::move(parent));
}

}  // namespace hdcore
