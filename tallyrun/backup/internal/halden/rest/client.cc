#include "backup/internal/halden/rest/client.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "backup/internal/utils/logging/handler.h"
#include "backup/internal/utils/warnings.h"
#include "backup/internal/version/version.h"
#include "hdlog/hdlog.h"
#include "toolkit/rest_errors.h"

namespace backup::rest {
namespace {

using nlohmann::json;

constexpr const char* kFormContentType = "application/x-www-form-urlencoded";

// A field of an answer, decoded as the cluster manager's clients decode it:
// absent or null reads as the empty value (null here), another type is an
// error naming the field.
base::Result<const json*> Field(const json& obj, const char* key, json::value_t type,
                                const char* what) {
  if (!obj.is_object()) return base::Errorf("expected an object for {}", what);
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return static_cast<const json*>(nullptr);
  if (it->type() != type) return base::Errorf("\"{}\" of {} has the wrong type", key, what);
  return &*it;
}

base::Result<std::string> Get(toolkit::rest::Client& rest, const std::string& endpoint) {
  toolkit::rest::Request req;
  req.Method = "GET";
  req.Endpoint = endpoint;
  req.Service = std::string(toolkit::rest::kServiceManagement);
  req.ExpectedStatusCode = 200;
  req.ContentType = kFormContentType;
  auto [resp, err] = rest.Execute(req);
  if (err) return base::Wrap(err, "failed to execute request");
  return resp->Body;
}

}  // namespace

const base::Error kErrUnsupportedVBuckets = base::Errorf(
    "cluster contains buckets with an unsupported number of vBuckets (>{})", kMaxSupportedVBuckets);

std::string ClusterInfo::JSON() const {
  // In the record's field order.
  nlohmann::ordered_json j = {
      {"uuid", UUID},
      {"developer_preview", DeveloperPreview},
      {"version",
       {{"min_version", Version.MinVersion.String()}, {"is_mixed_cluster", Version.Mixed}}},
      {"max_vbuckets", MaxVBuckets},
      {"uniform_vbuckets", UniformVBuckets}};
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

base::Result<toolkit::ClusterVersion> LowestVersion(const std::string& body) {
  const json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) return base::New("failed to unmarshal response: invalid JSON");
  auto nodes = Field(doc, "nodes", json::value_t::array, "the cluster");
  if (!nodes.ok()) return base::Wrap(nodes.error(), "failed to unmarshal response");
  // An answer without nodes has no version to compare with.
  if (*nodes == nullptr || (*nodes)->empty())
    return base::New("failed to unmarshal response: the cluster has no nodes");
  std::vector<toolkit::Version> versions;
  for (const json& node : **nodes) {
    auto v = Field(node, "version", json::value_t::string, "a node");
    if (!v.ok()) return base::Wrap(v.error(), "failed to unmarshal response");
    versions.push_back(toolkit::ParseVersion(*v == nullptr ? "" : (*v)->get<std::string>()));
  }
  toolkit::ClusterVersion out{versions.front(), false};
  for (const toolkit::Version& v : versions) {
    if (!v.Equal(out.MinVersion)) out.Mixed = true;
    if (v.String() < out.MinVersion.String()) out.MinVersion = v;
  }
  return out;
}

base::Result<std::pair<uint16_t, bool>> MaxVBuckets(const std::string& body) {
  const json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) return base::New("failed to unmarshal response: invalid JSON");
  if (doc.is_null()) return std::make_pair(uint16_t{0}, true);
  if (!doc.is_array()) return base::New("failed to unmarshal response: expected a list of buckets");
  size_t max = 0;
  bool uniform = true;
  bool first = true;
  for (const json& bucket : doc) {
    auto map = Field(bucket, "VBucketServerMap", json::value_t::object, "a bucket");
    if (!map.ok()) return base::Wrap(map.error(), "failed to unmarshal response");
    size_t count = 0;  // a bucket without a map (memcached) has no vBuckets
    if (*map != nullptr) {
      auto vbmap = Field(**map, "vBucketMap", json::value_t::array, "a bucket's server map");
      if (!vbmap.ok()) return base::Wrap(vbmap.error(), "failed to unmarshal response");
      if (*vbmap != nullptr) count = (*vbmap)->size();
    }
    if (first) {
      max = count;
      first = false;
    }
    if (count != max) uniform = false;
    max = std::max(max, count);
  }
  // Saturate rather than wrap, so a huge count is still refused.
  const size_t limit = std::numeric_limits<uint16_t>::max();
  return std::make_pair(static_cast<uint16_t>(std::min(max, limit)), uniform);
}

base::Result<toolkit::ClusterVersion> Client::getClusterVersion() const {
  auto body = Get(*rest_, "/pools/default");
  if (!body.ok()) return body.error();
  return LowestVersion(*body);
}

base::Result<std::pair<uint16_t, bool>> Client::getMaxVBuckets() const {
  auto body = Get(*rest_, "/pools/default/buckets");
  if (!body.ok()) return body.error();
  return MaxVBuckets(*body);
}

base::Result<ClusterInfo> Client::getClusterInfo() const {
  auto version = getClusterVersion();
  if (!version.ok()) return base::Wrap(version.error(), "failed to get cluster version");
  auto vbuckets = getMaxVBuckets();
  if (!vbuckets.ok()) return base::Wrap(vbuckets.error(), "failed to get max number of vBuckets");
  ClusterInfo info;
  info.UUID = rest_->ClusterUUID();
  info.DeveloperPreview = rest_->DeveloperPreview();
  info.Version = *version;
  info.MaxVBuckets = vbuckets->first;
  info.UniformVBuckets = vbuckets->second;
  return info;
}

void Client::logConnectionInfo() const {
  const std::string text = cluster_info_ ? cluster_info_->JSON() : "";
  hdlog::Log("(REST) Successfully connected to cluster | {}", text);
  if (cluster_info_ &&
      cluster_info_->Version.MinVersion.compare(toolkit::ParseVersion(version::ID)) == 1) {
    utils::WarnfOnce(
        "(REST)",
        "Cluster is on a later version than the tool, this is NOT supported and may cause "
        "issues\n");
  }
}

base::Error Client::validateClient() const {
  if (!cluster_info_->UniformVBuckets) {
    hdlog::Log("Not all buckets have the same number of vBuckets");
  }
  if (cluster_info_->MaxVBuckets <= kMaxSupportedVBuckets) return base::Error();
  rest_->Close();
  return kErrUnsupportedVBuckets;
}

base::Error handleBootstrapError(base::Error err) {
  const auto* boot = base::As<toolkit::rest::BootstrapFailureError>(err);
  if (boot == nullptr || !boot->ErrAuthentication) return err;
  return base::Errorf(
      "{} (CLI user reminder – if the password includes special characters, the password should "
      "be enclosed in quotes to prevent issues due to interaction with the shell). If using with "
      "a Halden Meridian database, the database may be off or hibernated",
      err.Message());
}

base::Result<std::unique_ptr<Client>> NewClient(const std::string& connection_string,
                                                std::shared_ptr<toolkit::rest::Provider> provider,
                                                std::optional<toolkit::tls::Config> tls_config) {
  toolkit::rest::ClientOptions options;
  options.ConnectionString = connection_string;
  options.Provider = std::move(provider);
  options.TLSConfig = std::move(tls_config);
  options.DisableCCP = false;
  options.ConnectionMode = toolkit::rest::ConnectionModeDefault;
  options.ReqResLogLevel = base::slog::kLevelInfo;
  options.Logger = utils::logging::NewHdlogSlogger("");
  auto rest = toolkit::rest::NewClient(std::move(options));
  if (!rest.ok()) return handleBootstrapError(rest.error());

  auto client = std::make_unique<Client>(std::move(rest).value());
  auto info = client->getClusterInfo();
  if (!info.ok()) return base::Wrap(info.error(), "failed to get cluster info");
  client->cluster_info_ = std::move(info).value();
  client->logConnectionInfo();
  if (base::Error err = client->validateClient()) {
    return base::Wrap(err, "could not validate client");
  }
  return client;
}

}  // namespace backup::rest
