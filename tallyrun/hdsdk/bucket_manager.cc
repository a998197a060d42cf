#include "hdsdk/bucket_manager.h"

#include <nlohmann/json.hpp>
#include <sstream>

#include "base/url.h"
#include "hdsdk/cluster.h"
#include "hdsdk/connection_manager.h"
#include "hdsdk/error_records.h"
#include "hdsdk/logging.h"
#include "hdsdk/mgmt_json.h"
#include "hdsdk/service_common.h"

namespace hdsdk {

namespace {

using nlohmann::json;
using std::chrono::seconds;

constexpr char kBucketsPath[] = "/pools/default/buckets";

// Reads typed members of one JSON object; a member of the wrong type ends
// the reading with an error naming it. Null members read as absent.
class MemberReader {
 public:
  explicit MemberReader(const json& obj) : obj_(obj) {}

  const json* Find(const char* key, bool (json::*is)() const noexcept) {
    auto it = obj_.find(key);
    if (err_ || it == obj_.end() || it->is_null()) return nullptr;
    if (!((*it).*is)()) {
      err_ =
          base::Errorf("failed to decode bucket settings: member \"{}\" has the wrong type", key);
      return nullptr;
    }
    return &*it;
  }
  template <typename T>
  bool Get(const char* key, T* out, bool (json::*is)() const noexcept) {
    const json* v = Find(key, is);
    if (v == nullptr) return false;
    try {
      *out = v->get<T>();
    } catch (const json::exception&) {
      err_ = base::Errorf("failed to decode bucket settings: member \"{}\" is out of range", key);
      return false;
    }
    return true;
  }
  template <typename T>
  bool Unsigned(const char* key, T* out) {
    uint64_t v = 0;
    if (!Get(key, &v, &json::is_number_unsigned)) return false;
    if (v > std::numeric_limits<T>::max()) {
      err_ = base::Errorf("failed to decode bucket settings: member \"{}\" is out of range", key);
      return false;
    }
    *out = static_cast<T>(v);
    return true;
  }
  bool Text(const char* key, std::string* out) { return Get(key, out, &json::is_string); }
  const base::Error& err() const { return err_; }

 private:
  const json& obj_;
  base::Error err_;
};

base::Result<BucketSettings> ToBucketSettings(const json& record) {
  if (!record.is_object()) return base::New("failed to decode bucket settings: not a JSON object");
  BucketSettings s;
  MemberReader r(record);
  r.Text("name", &s.Name);
  if (const json* c = r.Find("controllers", &json::is_object)) {
    MemberReader cr(*c);
    std::string flush;
    cr.Text("flush", &flush);
    if (cr.err()) return cr.err();
    s.FlushEnabled = !flush.empty();
  }
  bool replica_index = false;
  if (r.Get("replicaIndex", &replica_index, &json::is_boolean)) {
    s.ReplicaIndexDisabled = !replica_index;
  } else {
    s.ReplicaIndexDisabled = true;
  }
  if (const json* q = r.Find("quota", &json::is_object)) {
    MemberReader qr(*q);
    uint64_t ram = 0, raw = 0;
    qr.Unsigned("ram", &ram);
    qr.Unsigned("rawRAM", &raw);
    if (qr.err()) return qr.err();
    s.RAMQuotaMB = raw / 1048576;
  }
  r.Unsigned("replicaNumber", &s.NumReplicas);
  std::string type, conflict, durability;
  r.Text("bucketType", &type);
  r.Text("conflictResolutionType", &conflict);
  r.Text("evictionPolicy", &s.EvictionPolicy);
  uint32_t max_ttl = 0;
  if (r.Unsigned("maxTTL", &max_ttl)) s.MaxTTL = s.MaxExpiry = seconds(max_ttl);
  r.Text("compressionMode", &s.CompressionMode);
  r.Text("durabilityMinLevel", &durability);
  r.Text("storageBackend", &s.StorageBackend);
  r.Unsigned("numVBuckets", &s.NumVBuckets);
  bool history_default = false;
  if (r.Get("historyRetentionCollectionDefault", &history_default, &json::is_boolean)) {
    s.HistoryRetentionCollectionDefault = history_default
                                              ? HistoryRetentionCollectionDefaultEnabled
                                              : HistoryRetentionCollectionDefaultDisabled;
  }
  r.Unsigned("historyRetentionBytes", &s.HistoryRetentionBytes);
  int64_t history_seconds = 0;
  if (r.Get("historyRetentionSeconds", &history_seconds, &json::is_number_integer)) {
    s.HistoryRetentionDuration = seconds(history_seconds);
  }
  if (r.err()) return r.err();
  if (durability == "majority") {
    s.MinimumDurabilityLevel = DurabilityLevelMajority;
  } else if (durability == "majorityAndPersistActive") {
    s.MinimumDurabilityLevel = DurabilityLevelMajorityAndPersistOnMaster;
  } else if (durability == "persistToMajority") {
    s.MinimumDurabilityLevel = DurabilityLevelPersistToMajority;
  } else {
    s.MinimumDurabilityLevel = DurabilityLevelNone;
  }
  if (type != BucketTypeTessary && type != BucketTypeEphemeral && type != BucketTypeMemcached) {
    return base::New("unrecognized bucket type string");
  }
  s.BucketType = type;
  return s;
}

// The first JSON value of `text`; what follows it is not read.
base::Result<json> FirstValue(const std::string& text) {
  return FirstJsonValue(text, "bucket manager");
}

base::Error EmptyName(const std::string& name) {
  if (name.empty()) return MakeInvalidArgumentsError("bucket name cannot be empty");
  return base::Error();
}

constexpr char kReadFailure[] = "Failed to read bucket manager response body";

// 404: the bucket is missing when the body says so; otherwise the body.
base::Error NotFoundError(const std::string& body, const MgmtRequest& req,
                          const MgmtResponse& resp) {
  const std::string lower = LowerAscii(body);
  base::Error inner = lower.find("resource not found") != std::string::npos ||
                              lower.find("non existent bucket") != std::string::npos
                          ? ErrBucketNotFound
                          : base::New(body);
  return MakeGenericMgmtError(inner, &req, &resp, body);
}

base::Error ParseBucketError(const MgmtRequest& req, const MgmtResponse& resp) {
  std::optional<std::string> body = ReadErrorBody(resp, kReadFailure);
  if (!body) return base::Error();
  if (resp.StatusCode == 404) return NotFoundError(*body, req, resp);
  return ErrorsAnswerError(req, resp, *body, true);
}

// Always an error: a flush refused for a bucket that may not be flushed,
// else the body as a plain error.
base::Error ParseFlushError(const MgmtRequest& req, const MgmtResponse& resp) {
  std::optional<std::string> body = ReadErrorBody(resp, kReadFailure);
  if (!body) return MakeMgmtBadStatusError("failed to flush bucket", &req, &resp);
  if (resp.StatusCode == 404) return NotFoundError(*body, req, resp);
  json doc = json::parse(*body, nullptr, false);
  if (doc.is_object()) {
    auto it = doc.find("_");
    if (it != doc.end() && it->is_string() &&
        LowerAscii(it->get<std::string>()).find("flush is disabled") != std::string::npos) {
      return MakeGenericMgmtError(ErrBucketNotFlushable, &req, &resp, *body);
    }
  }
  return base::New(*body);
}

MgmtCall BucketCall(const char* method, std::string path, bool idempotent,
                    std::string failure_text) {
  MgmtCall call;
  call.request.Service = hdcore::ServiceType::MgmtService;
  call.request.Method = method;
  call.request.Path = std::move(path);
  call.request.IsIdempotent = idempotent;
  call.success = StatusIs(200);
  call.failure_text = std::move(failure_text);
  call.parse_error = ParseBucketError;
  return call;
}

void SetSpanAttributes(SpanScope& span, const MgmtCall& call, const std::string* bucket) {
  if (bucket) span.SetAttribute("db.name", *bucket);
  span.SetAttribute("db.operation", call.request.Method + " " + call.request.Path);
}

std::string Seconds(std::chrono::nanoseconds d) {
  return std::to_string(std::chrono::duration_cast<seconds>(d).count());
}

}  // namespace

base::Result<BucketSettings> DecodeBucketSettings(const std::string& json_text) {
  base::Result<json> doc = FirstValue(json_text);
  if (!doc.ok()) return doc.error();
  return ToBucketSettings(*doc);
}

base::Result<std::string> EncodeBucketForm(const BucketSettings& s,
                                           const ConflictResolutionType* conflict_resolution) {
  auto invalid = [](const char* message) { return MakeInvalidArgumentsError(message); };
  if (s.Name.empty()) return invalid("Name invalid, must be set.");
  if (base::Error err = DotName(s.Name)) return err;
  if (s.RAMQuotaMB < 100) return invalid("Memory quota invalid, must be greater than 100MB");
  const bool memcached = s.BucketType == BucketTypeMemcached;
  const bool ephemeral = s.BucketType == BucketTypeEphemeral;
  const bool tessary = s.BucketType == BucketTypeTessary;
  if ((s.MaxTTL.count() > 0 || s.MaxExpiry.count() > 0) && memcached) {
    return invalid("maxExpiry is not supported for memcached buckets");
  }
  base::QueryValues form;
  auto add = [&form](const char* key, std::string value) { form[key].push_back(std::move(value)); };
  add("name", s.Name);
  add("flushEnabled", s.FlushEnabled ? "1" : "0");
  if (!ephemeral) add("replicaIndex", s.ReplicaIndexDisabled ? "0" : "1");
  if (tessary || ephemeral) {
    add("bucketType", s.BucketType);
    add("replicaNumber", std::to_string(s.NumReplicas));
  } else if (memcached) {
    add("bucketType", s.BucketType);
    if (s.NumReplicas != 0) return invalid("replicas cannot be used with memcached buckets");
  } else {
    return invalid("unrecognized bucket type");
  }
  add("ramQuotaMB", std::to_string(s.RAMQuotaMB));
  if (!s.EvictionPolicy.empty()) {
    const std::string& p = s.EvictionPolicy;
    if (tessary && (p == "noEviction" || p == "nruEviction")) {
      return invalid("eviction policy is not valid for halden buckets");
    }
    if (ephemeral && (p == "fullEviction" || p == "valueOnly")) {
      return invalid("eviction policy is not valid for ephemeral buckets");
    }
    if (memcached) return invalid("eviction policy is not valid for memcached buckets");
    add("evictionPolicy", p);
  }
  if (s.MaxTTL.count() > 0) add("maxTTL", Seconds(s.MaxTTL));
  if (s.MaxExpiry.count() > 0) add("maxTTL", Seconds(s.MaxExpiry));
  if (!s.CompressionMode.empty()) add("compressionMode", s.CompressionMode);
  if (s.MinimumDurabilityLevel > DurabilityLevelNone) {
    base::Result<std::string> level = toManagementAPI(s.MinimumDurabilityLevel);
    if (!level.ok()) return level.error();
    add("durabilityMinLevel", *level);
  }
  if (!s.StorageBackend.empty()) add("storageBackend", s.StorageBackend);
  if (s.NumVBuckets != 0) add("numVBuckets", std::to_string(s.NumVBuckets));
  switch (s.HistoryRetentionCollectionDefault) {
    case HistoryRetentionCollectionDefaultUnset:
      break;
    case HistoryRetentionCollectionDefaultEnabled:
      add("historyRetentionCollectionDefault", "true");
      break;
    case HistoryRetentionCollectionDefaultDisabled:
      add("historyRetentionCollectionDefault", "false");
      break;
    default:
      return invalid("unrecognized history retention collection default value");
  }
  if (s.HistoryRetentionDuration.count() > 0) {
    add("historyRetentionSeconds", Seconds(s.HistoryRetentionDuration));
  }
  if (s.HistoryRetentionBytes != 0) {
    add("historyRetentionBytes", std::to_string(s.HistoryRetentionBytes));
  }
  if (conflict_resolution && !conflict_resolution->empty()) {
    add("conflictResolutionType", *conflict_resolution);
  }
  return base::EncodeQuery(form);
}

base::Result<BucketSettings> BucketManagementProviderCore::GetBucket(const std::string& name,
                                                                     const GetBucketOptions& opts) {
  if (base::Error err = EmptyName(name)) return err;
  SpanScope span(*tracer_, opts.ParentSpan, "manager_bucket_get_bucket", "management");
  MgmtCall call = BucketCall("GET", MgmtPath("/pools/default/buckets/%s", {name}), true,
                             "failed to get bucket");
  SetSpanAttributes(span, call, &name);
  BucketSettings out;
  base::Error err = RunMgmtCall(*mgmt_, span, opts, std::move(call), [&](const std::string& body) {
    base::Result<BucketSettings> s = DecodeBucketSettings(body);
    if (!s.ok()) return s.error();
    out = std::move(*s);
    return base::Error();
  });
  if (err) return err;
  return out;
}

base::Result<std::map<std::string, BucketSettings>> BucketManagementProviderCore::GetAllBuckets(
    const GetAllBucketsOptions& opts) {
  SpanScope span(*tracer_, opts.ParentSpan, "manager_bucket_get_all_buckets", "management");
  MgmtCall call = BucketCall("GET", kBucketsPath, true, "failed to get all buckets");
  SetSpanAttributes(span, call, nullptr);
  std::map<std::string, BucketSettings> out;
  base::Error err = RunMgmtCall(*mgmt_, span, opts, std::move(call), [&](const std::string& body) {
    base::Result<json> doc = FirstValue(body);
    if (!doc.ok()) return doc.error();
    if (doc->is_null()) return base::Error();
    if (!doc->is_array()) return base::New("failed to decode bucket list: not a JSON array");
    for (const json& record : *doc) {
      // A null entry names no bucket; it is passed over.
      if (record.is_null()) continue;
      base::Result<BucketSettings> s = ToBucketSettings(record);
      if (!s.ok()) return s.error();
      std::string key = s->Name;
      out[key] = std::move(*s);
    }
    return base::Error();
  });
  if (err) return err;
  return out;
}

base::Error BucketManagementProviderCore::CreateBucket(CreateBucketSettings settings,
                                                       const CreateBucketOptions& opts) {
  SpanScope span(*tracer_, opts.ParentSpan, "manager_bucket_create_bucket", "management");
  MgmtCall call = BucketCall("POST", kBucketsPath, false, "failed to create bucket");
  call.success = StatusIs(202);
  SetSpanAttributes(span, call, &settings.Settings.Name);
  base::Result<std::string> form = span.Encoding(
      [&] { return EncodeBucketForm(settings.Settings, &settings.ConflictResolutionType); });
  if (!form.ok()) return form.error();
  call.request.Body = std::move(*form);
  call.request.ContentType = kFormContentType;
  return RunMgmtCall(*mgmt_, span, opts, std::move(call), nullptr);
}

base::Error BucketManagementProviderCore::UpdateBucket(BucketSettings settings,
                                                       const UpdateBucketOptions& opts) {
  SpanScope span(*tracer_, opts.ParentSpan, "manager_bucket_update_bucket", "management");
  MgmtCall call = BucketCall("POST", MgmtPath("/pools/default/buckets/%s", {settings.Name}), false,
                             "failed to update bucket");
  SetSpanAttributes(span, call, &settings.Name);
  base::Result<std::string> form =
      span.Encoding([&] { return EncodeBucketForm(settings, nullptr); });
  if (!form.ok()) return form.error();
  call.request.Body = std::move(*form);
  call.request.ContentType = kFormContentType;
  return RunMgmtCall(*mgmt_, span, opts, std::move(call), nullptr);
}

base::Error BucketManagementProviderCore::DropBucket(const std::string& name,
                                                     const DropBucketOptions& opts) {
  if (base::Error err = EmptyName(name)) return err;
  SpanScope span(*tracer_, opts.ParentSpan, "manager_bucket_drop_bucket", "management");
  MgmtCall call = BucketCall("DELETE", MgmtPath("/pools/default/buckets/%s", {name}), false,
                             "failed to drop bucket");
  SetSpanAttributes(span, call, &name);
  return RunMgmtCall(*mgmt_, span, opts, std::move(call), nullptr);
}

base::Error BucketManagementProviderCore::FlushBucket(const std::string& name,
                                                      const FlushBucketOptions& opts) {
  if (base::Error err = EmptyName(name)) return err;
  SpanScope span(*tracer_, opts.ParentSpan, "manager_bucket_flush_bucket", "management");
  MgmtCall call = BucketCall(
      "POST", MgmtPath("/pools/default/buckets/%s/controller/doFlush", {name}), false, "");
  call.parse_error = ParseFlushError;
  SetSpanAttributes(span, call, &name);
  return RunMgmtCall(*mgmt_, span, opts, std::move(call), nullptr);
}

base::Result<BucketSettings> BucketManager::GetBucket(const std::string& name,
                                                      const GetBucketOptions* opts) const {
  return ControlledValue<BucketSettings>(
      controller_, "manager_bucket_get_bucket",
      [&](BucketManagementProvider& p) { return p.GetBucket(name, MgmtOptionsOrZero(opts)); });
}

base::Result<std::map<std::string, BucketSettings>> BucketManager::GetAllBuckets(
    const GetAllBucketsOptions* opts) const {
  return ControlledValue<std::map<std::string, BucketSettings>>(
      controller_, "manager_bucket_get_all_buckets",
      [&](BucketManagementProvider& p) { return p.GetAllBuckets(MgmtOptionsOrZero(opts)); });
}

base::Error BucketManager::CreateBucket(const CreateBucketSettings& settings,
                                        const CreateBucketOptions* opts) const {
  return ControlledError(controller_, "manager_bucket_create_bucket",
                         [&](BucketManagementProvider& p) {
                           return p.CreateBucket(settings, MgmtOptionsOrZero(opts));
                         });
}

base::Error BucketManager::UpdateBucket(const BucketSettings& settings,
                                        const UpdateBucketOptions* opts) const {
  return ControlledError(controller_, "manager_bucket_update_bucket",
                         [&](BucketManagementProvider& p) {
                           return p.UpdateBucket(settings, MgmtOptionsOrZero(opts));
                         });
}

base::Error BucketManager::DropBucket(const std::string& name,
                                      const DropBucketOptions* opts) const {
  return ControlledError(
      controller_, "manager_bucket_drop_bucket",
      [&](BucketManagementProvider& p) { return p.DropBucket(name, MgmtOptionsOrZero(opts)); });
}

base::Error BucketManager::FlushBucket(const std::string& name,
                                       const FlushBucketOptions* opts) const {
  return ControlledError(
      controller_, "manager_bucket_flush_bucket",
      [&](BucketManagementProvider& p) { return p.FlushBucket(name, MgmtOptionsOrZero(opts)); });
}

BucketManager Cluster::Buckets() const {
  return BucketManager(MgmtController<BucketManagementProvider>(
      mgr_, mgr_->getMeter(), keyspace_,
      [mgr = mgr_] { return mgr->getBucketManagementProvider(); }));
}

}  // namespace hdsdk
