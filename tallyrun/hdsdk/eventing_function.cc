#include "hdsdk/eventing_function.h"

#include <nlohmann/json.hpp>

#include "base/json_encode.h"
#include "hdsdk/bucket.h"
#include "hdsdk/mgmt_json.h"

namespace hdsdk {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using std::chrono::duration_cast;

// Writes `value` under `key` unless it is zero, empty or false.
template <typename T>
void Put(ordered_json& obj, const char* key, const T& value) {
  if (value != T()) obj[key] = value;
}

void PutKeyspace(ordered_json& obj, const char* prefix, const EventingFunctionKeyspace& ks) {
  const std::string p(prefix);
  obj[p + "_bucket"] = ks.Bucket;
  Put(obj, (p + "_scope").c_str(), ks.Scope);
  Put(obj, (p + "_collection").c_str(), ks.Collection);
}

ordered_json SettingsJSON(const EventingFunctionSettings& s) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  ordered_json o = ordered_json::object();
  Put(o, "cpp_worker_thread_count", s.CPPWorkerThreadCount);
  Put(o, "dcp_stream_boundary", s.DCPStreamBoundary);
  Put(o, "description", s.Description);
  o["deployment_status"] = s.DeploymentStatus;
  o["processing_status"] = s.ProcessingStatus;
  Put(o, "language_compatibility", s.LanguageCompatibility);
  Put(o, "log_level", s.LogLevel);
  Put(o, "execution_timeout", duration_cast<seconds>(s.ExecutionTimeout).count());
  Put(o, "lcb_inst_capacity", s.LCBInstCapacity);
  Put(o, "lcb_retry_count", s.LCBRetryCount);
  Put(o, "lcb_timeout", duration_cast<seconds>(s.LCBTimeout).count());
  Put(o, "dql_consistency", static_cast<uint32_t>(s.QueryConsistency));
  Put(o, "num_timer_partitions", s.NumTimerPartitions);
  Put(o, "sock_batch_size", s.SockBatchSize);
  Put(o, "tick_duration", duration_cast<milliseconds>(s.TickDuration).count());
  Put(o, "timer_context_size", s.TimerContextSize);
  Put(o, "user_prefix", s.UserPrefix);
  Put(o, "bucket_cache_size", s.BucketCacheSize);
  Put(o, "bucket_cache_age", s.BucketCacheAge);
  Put(o, "curl_max_allowed_resp_size", s.CurlMaxAllowedRespSize);
  Put(o, "dql_prepare_all", s.QueryPrepareAll);
  Put(o, "worker_count", s.WorkerCount);
  Put(o, "handler_headers", s.HandlerHeaders);
  Put(o, "handler_footers", s.HandlerFooters);
  Put(o, "enable_applog_rotation", s.EnableAppLogRotation);
  Put(o, "app_log_dir", s.AppLogDir);
  Put(o, "app_log_max_size", s.AppLogMaxSize);
  Put(o, "app_log_max_files", s.AppLogMaxFiles);
  Put(o, "checkpoint_interval", duration_cast<seconds>(s.CheckpointInterval).count());
  return o;
}

ordered_json FunctionJSON(const EventingFunction& f) {
  ordered_json o = ordered_json::object();
  o["appname"] = f.Name;
  o["appcode"] = f.Code;
  o["version"] = f.Version;
  Put(o, "enforce_schema", f.EnforceSchema);
  Put(o, "handleruuid", f.HandlerUUID);
  Put(o, "function_instance_id", f.FunctionInstanceID);
  o["settings"] = SettingsJSON(f.Settings);
  ordered_json dep = ordered_json::object();
  PutKeyspace(dep, "metadata", f.MetadataKeyspace);
  PutKeyspace(dep, "source", f.SourceKeyspace);
  if (!f.BucketBindings.empty()) {
    ordered_json list = ordered_json::array();
    for (const auto& b : f.BucketBindings) {
      ordered_json e = ordered_json::object();
      e["alias"] = b.Alias;
      e["bucket_name"] = b.Name.Bucket;
      Put(e, "scope_name", b.Name.Scope);
      Put(e, "collection_name", b.Name.Collection);
      e["access"] = b.Access;
      list.push_back(std::move(e));
    }
    dep["buckets"] = std::move(list);
  }
  if (!f.UrlBindings.empty()) {
    static const EventingFunctionUrlNoAuth kNoAuth;
    ordered_json list = ordered_json::array();
    for (const auto& u : f.UrlBindings) {
      const EventingFunctionUrlAuth& auth = u.Auth ? *u.Auth : kNoAuth;
      ordered_json e = ordered_json::object();
      e["hostname"] = u.Hostname;
      e["value"] = u.Alias;
      e["auth_type"] = auth.Method();
      e["allow_cookies"] = u.AllowCookies;
      e["validate_ssl_certificate"] = u.ValidateSSLCertificate;
      Put(e, "username", auth.Username());
      Put(e, "password", auth.Password());
      Put(e, "bearer_key", auth.Key());
      list.push_back(std::move(e));
    }
    dep["curl"] = std::move(list);
  }
  if (!f.ConstantBindings.empty()) {
    ordered_json list = ordered_json::array();
    for (const auto& c : f.ConstantBindings) {
      list.push_back(ordered_json{{"value", c.Alias}, {"literal", c.Literal}});
    }
    dep["constants"] = std::move(list);
  }
  o["depcfg"] = std::move(dep);
  return o;
}

// "<", ">" and "&" stand only inside texts of a JSON document, so each can
// be replaced by its escape wherever it occurs.
base::Result<std::string> Dump(const ordered_json& doc) {
  base::Result<std::string> encoded = base::EncodeJSON(doc);
  if (!encoded.ok()) return base::Wrap(encoded.error(), "failed to encode eventing function");
  const std::string& text = *encoded;
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out += c;
    }
  }
  return out;
}

// Reads the service's answers; the first member of the wrong kind is kept
// as the error.
struct Reader {
  base::Error err;

  template <typename T>
  T Get(const json& obj, const char* key) {
    const json* v = JsonMember(obj, key);
    if (v == nullptr) return T();
    try {
      return v->get<T>();
    } catch (const json::exception&) {
      if (!err) err = base::Errorf("failed to decode eventing answer: {} has the wrong type", key);
      return T();
    }
  }
  // A list of objects; null when absent, or when it or one of its elements
  // is of another kind, which fails the answer.
  const json* List(const json& obj, const char* key) {
    const json* v = JsonMember(obj, key);
    if (v != nullptr && !v->is_array()) {
      if (!err) err = base::Errorf("failed to decode eventing answer: {} is no list", key);
      return nullptr;
    }
    if (v == nullptr) return nullptr;
    for (const json& e : *v) {
      if (!e.is_object()) {
        if (!err)
          err = base::Errorf("failed to decode eventing answer: {} is no list of objects", key);
        return nullptr;
      }
    }
    return v;
  }
  // An object; null when absent, or when of another kind, which fails the
  // answer.
  const json* Object(const json& obj, const char* key) {
    const json* v = JsonMember(obj, key);
    if (v != nullptr && !v->is_object()) {
      if (!err) err = base::Errorf("failed to decode eventing answer: {} is no JSON object", key);
      return nullptr;
    }
    return v;
  }
  EventingFunctionKeyspace Keyspace(const json& obj, const std::string& prefix) {
    return {Get<std::string>(obj, (prefix + "_bucket").c_str()),
            Get<std::string>(obj, (prefix + "_scope").c_str()),
            Get<std::string>(obj, (prefix + "_collection").c_str())};
  }
};

EventingFunctionSettings ReadSettings(Reader& r, const json& o) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  EventingFunctionSettings s;
  s.CPPWorkerThreadCount = r.Get<int64_t>(o, "cpp_worker_thread_count");
  s.DCPStreamBoundary = r.Get<std::string>(o, "dcp_stream_boundary");
  s.Description = r.Get<std::string>(o, "description");
  s.DeploymentStatus = r.Get<bool>(o, "deployment_status");
  s.ProcessingStatus = r.Get<bool>(o, "processing_status");
  s.LanguageCompatibility = r.Get<std::string>(o, "language_compatibility");
  s.LogLevel = r.Get<std::string>(o, "log_level");
  s.ExecutionTimeout = seconds(r.Get<int64_t>(o, "execution_timeout"));
  s.LCBInstCapacity = r.Get<int64_t>(o, "lcb_inst_capacity");
  s.LCBRetryCount = r.Get<int64_t>(o, "lcb_retry_count");
  s.LCBTimeout = seconds(r.Get<int64_t>(o, "lcb_timeout"));
  s.QueryConsistency = static_cast<QueryScanConsistency>(r.Get<uint32_t>(o, "dql_consistency"));
  s.NumTimerPartitions = r.Get<int64_t>(o, "num_timer_partitions");
  s.SockBatchSize = r.Get<int64_t>(o, "sock_batch_size");
  s.TickDuration = milliseconds(r.Get<int64_t>(o, "tick_duration"));
  s.TimerContextSize = r.Get<int64_t>(o, "timer_context_size");
  s.UserPrefix = r.Get<std::string>(o, "user_prefix");
  s.BucketCacheSize = r.Get<int64_t>(o, "bucket_cache_size");
  s.BucketCacheAge = r.Get<int64_t>(o, "bucket_cache_age");
  s.CurlMaxAllowedRespSize = r.Get<int64_t>(o, "curl_max_allowed_resp_size");
  s.QueryPrepareAll = r.Get<bool>(o, "dql_prepare_all");
  s.WorkerCount = r.Get<int64_t>(o, "worker_count");
  s.HandlerHeaders = r.Get<std::vector<std::string>>(o, "handler_headers");
  s.HandlerFooters = r.Get<std::vector<std::string>>(o, "handler_footers");
  s.EnableAppLogRotation = r.Get<bool>(o, "enable_applog_rotation");
  s.AppLogDir = r.Get<std::string>(o, "app_log_dir");
  s.AppLogMaxSize = r.Get<int64_t>(o, "app_log_max_size");
  s.AppLogMaxFiles = r.Get<int64_t>(o, "app_log_max_files");
  s.CheckpointInterval = seconds(r.Get<int64_t>(o, "checkpoint_interval"));
  return s;
}

std::shared_ptr<const EventingFunctionUrlAuth> ReadAuth(const std::string& type,
                                                        const std::string& user) {
  if (type == "no-auth") return std::make_shared<EventingFunctionUrlNoAuth>();
  if (type == "basic" || type == "digest") {
    std::shared_ptr<EventingFunctionUrlAuthUser> a;
    if (type == "basic") {
      a = std::make_shared<EventingFunctionUrlAuthBasic>();
    } else {
      a = std::make_shared<EventingFunctionUrlAuthDigest>();
    }
    a->User = user;
    return a;
  }
  if (type == "bearer") return std::make_shared<EventingFunctionUrlAuthBearer>();
  return nullptr;
}

base::Error ReadFunction(const json& o, EventingFunction* out) {
  if (!o.is_object()) return base::New("failed to decode eventing function: no JSON object");
  Reader r;
  EventingFunction f;
  f.Name = r.Get<std::string>(o, "appname");
  f.Code = r.Get<std::string>(o, "appcode");
  f.Version = r.Get<std::string>(o, "version");
  f.EnforceSchema = r.Get<bool>(o, "enforce_schema");
  f.HandlerUUID = r.Get<int64_t>(o, "handleruuid");
  f.FunctionInstanceID = r.Get<std::string>(o, "function_instance_id");
  if (const json* s = r.Object(o, "settings")) f.Settings = ReadSettings(r, *s);
  if (const json* dep = r.Object(o, "depcfg")) {
    f.MetadataKeyspace = r.Keyspace(*dep, "metadata");
    f.SourceKeyspace = r.Keyspace(*dep, "source");
    if (const json* list = r.List(*dep, "buckets")) {
      for (const json& e : *list) {
        f.BucketBindings.push_back(
            {r.Get<std::string>(e, "alias"),
             {r.Get<std::string>(e, "bucket_name"), r.Get<std::string>(e, "scope_name"),
              r.Get<std::string>(e, "collection_name")},
             r.Get<std::string>(e, "access")});
      }
    }
    if (const json* list = r.List(*dep, "curl")) {
      for (const json& e : *list) {
        EventingFunctionUrlBinding u;
        u.Hostname = r.Get<std::string>(e, "hostname");
        u.Alias = r.Get<std::string>(e, "value");
        u.AllowCookies = r.Get<bool>(e, "allow_cookies");
        u.ValidateSSLCertificate = r.Get<bool>(e, "validate_ssl_certificate");
        u.Auth = ReadAuth(r.Get<std::string>(e, "auth_type"), r.Get<std::string>(e, "username"));
        f.UrlBindings.push_back(std::move(u));
      }
    }
    if (const json* list = r.List(*dep, "constants")) {
      for (const json& e : *list) {
        f.ConstantBindings.push_back(
            {r.Get<std::string>(e, "value"), r.Get<std::string>(e, "literal")});
      }
    }
  }
  if (r.err) return r.err;
  *out = std::move(f);
  return base::Error();
}

// At cluster level: no "function_scope", or the "*"/"*" pseudo-scope; at
// scope level: exactly that bucket and scope.
bool MatchesScope(const json& element, const Scope* scope) {
  const json* fs = JsonMember(element, "function_scope");
  auto text = [fs](const char* key) {
    const json* v = fs ? JsonMember(*fs, key) : nullptr;
    return v && v->is_string() ? v->get<std::string>() : std::string();
  };
  if (scope == nullptr) return fs == nullptr || (text("bucket") == "*" && text("scope") == "*");
  return fs != nullptr && text("bucket") == scope->BucketName() && text("scope") == scope->Name();
}

base::Result<json> Parse(const std::string& text) {
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return base::New("failed to decode eventing answer: not valid JSON");
  return doc;
}

base::Error ReadStatus(const json& doc, const Scope* scope, bool narrow, EventingStatus* out) {
  if (!doc.is_object()) return base::New("failed to decode eventing status: no JSON object");
  Reader r;
  EventingStatus st;
  st.NumEventingNodes = r.Get<int64_t>(doc, "num_eventing_nodes");
  if (const json* apps = r.List(doc, "apps")) {
    for (const json& a : *apps) {
      if (narrow && !MatchesScope(a, scope)) continue;
      st.Functions.push_back(
          {r.Get<std::string>(a, "name"), r.Get<std::string>(a, "composite_status"),
           r.Get<int64_t>(a, "num_bootstrapping_nodes"), r.Get<int64_t>(a, "num_deployed_nodes"),
           r.Get<bool>(a, "deployment_status"), r.Get<bool>(a, "processing_status")});
    }
  }
  if (r.err) return r.err;
  *out = std::move(st);
  return base::Error();
}

}  // namespace

base::Result<std::string> EventingFunction::MarshalJSON() const {
  return Dump(FunctionJSON(*this));
}

base::Error EventingFunction::UnmarshalJSON(const std::string& json_text) {
  base::Result<json> doc = Parse(json_text);
  if (!doc.ok()) return doc.error();
  return ReadFunction(*doc, this);
}

base::Error EventingStatus::UnmarshalJSON(const std::string& json_text) {
  base::Result<json> doc = Parse(json_text);
  if (!doc.ok()) return doc.error();
  return ReadStatus(*doc, nullptr, false, this);
}

base::Result<std::string> EncodeEventingFunction(const EventingFunction& function,
                                                 const Scope* scope) {
  ordered_json doc = FunctionJSON(function);
  if (scope) {
    doc["function_scope"] = ordered_json{{"bucket", scope->BucketName()}, {"scope", scope->Name()}};
  }
  return Dump(doc);
}

base::Result<std::vector<EventingFunction>> DecodeEventingFunctions(const std::string& json_text,
                                                                    const Scope* scope) {
  base::Result<json> doc = Parse(json_text);
  if (!doc.ok()) return doc.error();
  if (!doc->is_array()) return base::New("failed to decode eventing functions: no JSON list");
  std::vector<EventingFunction> out;
  for (const json& e : *doc) {
    if (!e.is_object()) return base::New("failed to decode eventing function: no JSON object");
    if (!MatchesScope(e, scope)) continue;
    EventingFunction f;
    if (base::Error err = ReadFunction(e, &f)) return err;
    out.push_back(std::move(f));
  }
  return out;
}

base::Result<EventingStatus> DecodeEventingStatus(const std::string& json_text,
                                                  const Scope* scope) {
  base::Result<json> doc = Parse(json_text);
  if (!doc.ok()) return doc.error();
  EventingStatus st;
  if (base::Error err = ReadStatus(*doc, scope, true, &st)) return err;
  return st;
}

}  // namespace hdsdk
