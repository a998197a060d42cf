#include <fmt/format.h>

#include <type_traits>

#include "halden/admin/bucket/v1/bucket.grpc.pb.h"
#include "hdsdk/bucket_manager.h"
#include "hdsdk/error_records.h"
#include "hdsdk/errors.h"
#include "hdsdk/kv_rpc_common.h"
#include "hdsdk/mgmt_providers_rpc.h"
#include "hdsdk/mgmt_rpc_frame.h"
#include "hdsdk/ps_unary_call.h"

namespace hdsdk {

namespace {

namespace bk = halden::admin::bucket::v1;
namespace kv = halden::kv::v1;
using BucketStub = bk::BucketAdminService::StubInterface;

constexpr char kPagestore[] = "pagestore";
constexpr char kLarch[] = "larch";

base::Error Refuse(std::string message) { return MakeInvalidArgumentsError(std::move(message)); }

base::Result<bk::BucketType> BucketTypeToRPC(const BucketType& type) {
  if (type == BucketTypeTessary) return bk::BUCKET_TYPE_HALDEN;
  if (type == BucketTypeEphemeral) return bk::BUCKET_TYPE_EPHEMERAL;
  if (type == BucketTypeMemcached) {
    return Refuse("memcached bucket type is not supported by the halden2 protocol");
  }
  return Refuse("unrecognized bucket type " + type);
}

// The policy is judged by the bucket type; a type outside the table takes
// full eviction whatever the policy says.
base::Result<bk::EvictionMode> EvictionPolicyToRPC(const BucketType& type,
                                                   const EvictionPolicyType& policy) {
  if (type == BucketTypeTessary) {
    if (policy == "fullEviction") return bk::EVICTION_MODE_FULL;
    if (policy == "valueOnly") return bk::EVICTION_MODE_VALUE_ONLY;
    if (policy == "noEviction" || policy == "nruEviction") {
      return Refuse("eviction policy is not valid for halden buckets");
    }
    return Refuse("unrecognized eviction policy " + policy);
  }
  if (type == BucketTypeEphemeral) {
    if (policy == "noEviction") return bk::EVICTION_MODE_NONE;
    if (policy == "nruEviction") return bk::EVICTION_MODE_NOT_RECENTLY_USED;
    if (policy == "fullEviction" || policy == "valueOnly") {
      return Refuse("eviction policy is not valid for ephemeral buckets");
    }
    return Refuse("unrecognized eviction policy " + policy);
  }
  if (type == BucketTypeMemcached)
    return Refuse("eviction policy is not valid for memcached buckets");
  return bk::EVICTION_MODE_FULL;
}

base::Result<bk::CompressionMode> CompressionModeToRPC(const CompressionMode& mode) {
  if (mode == "off") return bk::COMPRESSION_MODE_OFF;
  if (mode == "passive") return bk::COMPRESSION_MODE_PASSIVE;
  if (mode == "active") return bk::COMPRESSION_MODE_ACTIVE;
  return Refuse("unrecognized compression mode " + mode);
}

// Only for levels above 1 (none is not sent).
base::Result<kv::DurabilityLevel> DurabilityLevelToRPC(DurabilityLevel level) {
  switch (level) {
    case 2:
      return kv::DURABILITY_LEVEL_MAJORITY;
    case 3:
      return kv::DURABILITY_LEVEL_MAJORITY_AND_PERSIST_TO_ACTIVE;
    case 4:
      return kv::DURABILITY_LEVEL_PERSIST_TO_MAJORITY;
    default:
      return Refuse(fmt::format("unrecognized durability level {}", level));
  }
}

base::Result<bk::StorageBackend> StorageBackendToRPC(const StorageBackend& backend) {
  if (backend == kPagestore) return bk::STORAGE_BACKEND_PAGESTORE;
  if (backend == kLarch) return bk::STORAGE_BACKEND_LARCH;
  return Refuse("unrecognized storage backend " + backend);
}

base::Result<bk::ConflictResolutionType> ConflictResolutionToRPC(
    const ConflictResolutionType& type) {
  if (type == "lww") return bk::CONFLICT_RESOLUTION_TYPE_TIMESTAMP;
  if (type == "seqno") return bk::CONFLICT_RESOLUTION_TYPE_SEQUENCE_NUMBER;
  if (type == "custom") return bk::CONFLICT_RESOLUTION_TYPE_CUSTOM;
  return Refuse("unrecognized conflict resolution type " + type);
}

base::Result<bool> HistoryDefaultToRPC(HistoryRetentionCollectionDefault v) {
  if (v == HistoryRetentionCollectionDefaultEnabled) return true;
  if (v == HistoryRetentionCollectionDefaultDisabled) return false;
  return Refuse("unrecognized history retention collection default value");
}

base::Error CheckSettings(const BucketSettings& s) {
  if (s.Name.empty()) return Refuse("Name invalid, must be set.");
  if (s.RAMQuotaMB < 100) return Refuse("Memory quota invalid, must be greater than 100MB");
  if (s.BucketType == BucketTypeMemcached) {
    if (s.MaxTTL.count() > 0 || s.MaxExpiry.count() > 0) {
      return Refuse("maxExpiry is not supported for memcached buckets");
    }
    if (s.NumReplicas != 0) return Refuse("replicas cannot be used with memcached buckets");
  }
  return base::Error();
}

// The fields create and update share, in the order they are judged; stops
// at the first refusal. `flush_always`: an update sends the flush flag
// either way, so that flushing can be switched off.
template <typename Req>
base::Error FillShared(Req& req, const BucketSettings& s, bool flush_always) {
  req.set_bucket_name(s.Name);
  req.set_num_replicas(s.NumReplicas);
  req.set_ram_quota_mb(s.RAMQuotaMB);
  if (s.FlushEnabled || flush_always) req.set_flush_enabled(s.FlushEnabled);
  if constexpr (std::is_same_v<Req, bk::CreateBucketRequest>) {
    if (s.ReplicaIndexDisabled) req.set_replica_indexes(false);
    auto type = BucketTypeToRPC(s.BucketType);
    if (!type.ok()) return type.error();
    req.set_bucket_type(*type);
  }
  if (!s.EvictionPolicy.empty()) {
    auto mode = EvictionPolicyToRPC(s.BucketType, s.EvictionPolicy);
    if (!mode.ok()) return mode.error();
    req.set_eviction_mode(*mode);
  }
  std::chrono::nanoseconds max_expiry{0};
  if (s.MaxTTL.count() > 0) max_expiry = s.MaxTTL;
  if (s.MaxExpiry.count() > 0) max_expiry = s.MaxExpiry;
  if (max_expiry.count() > 0) {
    auto secs = MgmtRpcSeconds(max_expiry, "maxExpiry");
    if (!secs.ok()) return secs.error();
    req.set_max_expiry_secs(*secs);
  }
  if (!s.CompressionMode.empty()) {
    auto mode = CompressionModeToRPC(s.CompressionMode);
    if (!mode.ok()) return mode.error();
    req.set_compression_mode(*mode);
  }
  if (s.MinimumDurabilityLevel > 1) {
    auto level = DurabilityLevelToRPC(s.MinimumDurabilityLevel);
    if (!level.ok()) return level.error();
    req.set_minimum_durability_level(*level);
  }
  if constexpr (std::is_same_v<Req, bk::CreateBucketRequest>) {
    if (!s.StorageBackend.empty()) {
      auto backend = StorageBackendToRPC(s.StorageBackend);
      if (!backend.ok()) return backend.error();
      req.set_storage_backend(*backend);
    }
  }
  return base::Error();
}

template <typename Req>
base::Error FillHistory(Req& req, const BucketSettings& s) {
  if (s.HistoryRetentionCollectionDefault != HistoryRetentionCollectionDefaultUnset) {
    auto v = HistoryDefaultToRPC(s.HistoryRetentionCollectionDefault);
    if (!v.ok()) return v.error();
    req.set_history_retention_collection_default(*v);
  }
  if (s.HistoryRetentionDuration.count() > 0) {
    auto secs = MgmtRpcSeconds(s.HistoryRetentionDuration, "history retention duration");
    if (!secs.ok()) return secs.error();
    req.set_history_retention_duration_secs(*secs);
  }
  if (s.HistoryRetentionBytes != 0) req.set_history_retention_bytes(s.HistoryRetentionBytes);
  return base::Error();
}

base::Result<bk::CreateBucketRequest> SettingsToCreateReq(const CreateBucketSettings& settings) {
  const BucketSettings& s = settings.Settings;
  if (base::Error err = CheckSettings(s)) return err;
  bk::CreateBucketRequest req;
  if (base::Error err = FillShared(req, s, false)) return err;
  if (!settings.ConflictResolutionType.empty()) {
    auto type = ConflictResolutionToRPC(settings.ConflictResolutionType);
    if (!type.ok()) return type.error();
    req.set_conflict_resolution_type(*type);
  }
  if (base::Error err = FillHistory(req, s)) return err;
  return req;
}

base::Result<bk::UpdateBucketRequest> SettingsToUpdateReq(const BucketSettings& s) {
  if (base::Error err = CheckSettings(s)) return err;
  bk::UpdateBucketRequest req;
  if (base::Error err = FillShared(req, s, true)) return err;
  if (base::Error err = FillHistory(req, s)) return err;
  return req;
}

base::Result<BucketSettings> RpcBucketToBucket(const bk::ListBucketsResponse::Bucket& b) {
  BucketSettings s;
  s.Name = b.bucket_name();
  s.FlushEnabled = b.flush_enabled();
  s.ReplicaIndexDisabled = !b.replica_indexes();
  s.RAMQuotaMB = b.ram_quota_mb();
  s.NumReplicas = b.num_replicas();
  s.MaxExpiry = std::chrono::seconds(b.max_expiry_secs());
  switch (b.bucket_type()) {
    case bk::BUCKET_TYPE_HALDEN:
      s.BucketType = BucketTypeTessary;
      break;
    case bk::BUCKET_TYPE_EPHEMERAL:
      s.BucketType = BucketTypeEphemeral;
      break;
    default: {
      const std::string& name = bk::BucketType_Name(b.bucket_type());
      return base::New("unrecognized bucket type " +
                       (name.empty() ? std::to_string(b.bucket_type()) : name));
    }
  }
  switch (b.eviction_mode()) {
    case bk::EVICTION_MODE_FULL:
      s.EvictionPolicy = "fullEviction";
      break;
    case bk::EVICTION_MODE_NOT_RECENTLY_USED:
      s.EvictionPolicy = "nruEviction";
      break;
    case bk::EVICTION_MODE_VALUE_ONLY:
      s.EvictionPolicy = "valueOnly";
      break;
    case bk::EVICTION_MODE_NONE:
      s.EvictionPolicy = "noEviction";
      break;
    default:
      break;
  }
  switch (b.compression_mode()) {
    case bk::COMPRESSION_MODE_OFF:
      s.CompressionMode = "off";
      break;
    case bk::COMPRESSION_MODE_PASSIVE:
      s.CompressionMode = "passive";
      break;
    case bk::COMPRESSION_MODE_ACTIVE:
      s.CompressionMode = "active";
      break;
    default:
      break;
  }
  if (!b.has_minimum_durability_level()) {
    s.MinimumDurabilityLevel = 1;
  } else {
    switch (b.minimum_durability_level()) {
      case kv::DURABILITY_LEVEL_MAJORITY:
        s.MinimumDurabilityLevel = 2;
        break;
      case kv::DURABILITY_LEVEL_MAJORITY_AND_PERSIST_TO_ACTIVE:
        s.MinimumDurabilityLevel = 3;
        break;
      case kv::DURABILITY_LEVEL_PERSIST_TO_MAJORITY:
        s.MinimumDurabilityLevel = 4;
        break;
      default:
        break;
    }
  }
  if (b.has_storage_backend()) {
    if (b.storage_backend() == bk::STORAGE_BACKEND_PAGESTORE) s.StorageBackend = kPagestore;
    if (b.storage_backend() == bk::STORAGE_BACKEND_LARCH) s.StorageBackend = kLarch;
  }
  if (b.has_history_retention_collection_default()) {
    s.HistoryRetentionCollectionDefault = b.history_retention_collection_default()
                                              ? HistoryRetentionCollectionDefaultEnabled
                                              : HistoryRetentionCollectionDefaultDisabled;
  }
  if (b.has_history_retention_duration_secs() && b.history_retention_duration_secs() != 0) {
    s.HistoryRetentionDuration = std::chrono::seconds(b.history_retention_duration_secs());
  }
  if (b.has_history_retention_bytes() && b.history_retention_bytes() != 0) {
    s.HistoryRetentionBytes = b.history_retention_bytes();
  }
  return s;
}

class BucketManagementProviderRpc final : public BucketManagementProvider {
 public:
  BucketManagementProviderRpc(std::shared_ptr<BucketStub> stub, PsOpManagerProvider ops)
      : stub_(std::move(stub)), ops_(std::move(ops)) {}

  base::Result<BucketSettings> GetBucket(const std::string& name,
                                         const GetBucketOptions& opts) override {
    MgmtRpcOp m(ops_, "manager_bucket_get_bucket",
                {{"db.name", name}, {"db.operation", std::string("ListBuckets")}}, true, opts);
    auto resp = List(*m);
    if (!resp.ok()) return resp.error();
    for (const auto& b : resp->buckets()) {
      if (b.bucket_name() != name) continue;
      auto settings = RpcBucketToBucket(b);
      if (!settings.ok()) return MgmtRpcFailure(settings.error());
      return settings;
    }
    return MgmtRpcFailure(ErrBucketNotFound);
  }

  base::Result<std::map<std::string, BucketSettings>> GetAllBuckets(
      const GetAllBucketsOptions& opts) override {
    MgmtRpcOp m(ops_, "manager_bucket_get_all_buckets",
                {{"db.operation", std::string("ListBuckets")}}, true, opts);
    auto resp = List(*m);
    if (!resp.ok()) return resp.error();
    std::map<std::string, BucketSettings> out;
    for (const auto& b : resp->buckets()) {
      auto settings = RpcBucketToBucket(b);
      if (!settings.ok()) return MgmtRpcFailure(settings.error());
      out[b.bucket_name()] = std::move(*settings);
    }
    return out;
  }

  base::Error CreateBucket(CreateBucketSettings settings,
                           const CreateBucketOptions& opts) override {
    MgmtRpcOp m(
        ops_, "manager_bucket_create_bucket",
        {{"db.name", settings.Settings.Name}, {"db.operation", std::string("CreateBucket")}}, false,
        opts);
    if (base::Error err = m->CheckReadyForOp()) return err;
    auto req = SettingsToCreateReq(settings);
    if (!req.ok()) return MgmtRpcFailure(req.error());
    return PsUnaryCall(*m, stub_.get(), *req, &BucketStub::CreateBucket).error();
  }

  base::Error UpdateBucket(BucketSettings settings, const UpdateBucketOptions& opts) override {
    MgmtRpcOp m(ops_, "manager_bucket_update_bucket",
                {{"db.name", settings.Name}, {"db.operation", std::string("UpdateBucket")}}, false,
                opts);
    if (base::Error err = m->CheckReadyForOp()) return err;
    auto req = SettingsToUpdateReq(settings);
    if (!req.ok()) return MgmtRpcFailure(req.error());
    return PsUnaryCall(*m, stub_.get(), *req, &BucketStub::UpdateBucket).error();
  }

  base::Error DropBucket(const std::string& name, const DropBucketOptions& opts) override {
    MgmtRpcOp m(ops_, "manager_bucket_drop_bucket",
                {{"db.name", name}, {"db.operation", std::string("DeleteBucket")}}, false, opts);
    if (base::Error err = m->CheckReadyForOp()) return err;
    bk::DeleteBucketRequest req;
    req.set_bucket_name(name);
    return PsUnaryCall(*m, stub_.get(), req, &BucketStub::DeleteBucket).error();
  }

  base::Error FlushBucket(const std::string& name, const FlushBucketOptions& opts) override {
    MgmtRpcOp m(ops_, "manager_bucket_flush_bucket",
                {{"db.name", name}, {"db.operation", std::string("FlushBucket")}}, false, opts);
    if (base::Error err = m->CheckReadyForOp()) return err;
    bk::FlushBucketRequest req;
    req.set_bucket_name(name);
    return PsUnaryCall(*m, stub_.get(), req, &BucketStub::FlushBucket).error();
  }

 private:
  base::Result<bk::ListBucketsResponse> List(PsOpManagerDefault& m) {
    if (base::Error err = m.CheckReadyForOp()) return err;
    return PsUnaryCall(m, stub_.get(), bk::ListBucketsRequest(), &BucketStub::ListBuckets);
  }

  const std::shared_ptr<BucketStub> stub_;
  const PsOpManagerProvider ops_;
};

}  // namespace

base::Result<std::shared_ptr<BucketManagementProvider>> NewBucketManagementProviderRpc(
    const std::shared_ptr<hdcorerpc::RoutingClient>& client, PsOpManagerProvider ops) {
  auto grpc_client = kvrpc::GrpcClient(client);
  if (!grpc_client.ok()) return grpc_client.error();
  std::shared_ptr<BucketStub> stub = (*grpc_client)->BucketV1();
  return std::shared_ptr<BucketManagementProvider>(
      std::make_shared<BucketManagementProviderRpc>(std::move(stub), std::move(ops)));
}

}  // namespace hdsdk
