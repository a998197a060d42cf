#include "hdcore/cluster_config.h"

#include <strings.h>

#include <nlohmann/json.hpp>

#include "base/strconv.h"
#include "base/text.h"
#include "base/url.h"

namespace hdcore {
namespace {

using nlohmann::json;

const char* JsonKind(const json& v) {
  switch (v.type()) {
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "number";
    default:
      return "null";
  }
}

// Decodes JSON values into the document's fields with the usual rules of the
// cluster's encoders: nulls leave the zero value, wrong types fail, and keys
// match exactly first and then without regard to case.
class Decoder {
 public:
  base::Error err;

  const json* Field(const json& obj, std::string_view key) {
    auto it = obj.find(key);
    if (it != obj.end()) return &*it;
    for (auto i = obj.begin(); i != obj.end(); ++i) {
      if (i.key().size() == key.size() &&
          strncasecmp(i.key().data(), key.data(), key.size()) == 0) {
        return &*i;
      }
    }
    return nullptr;
  }

  bool Fail(const json& v, std::string_view path, std::string_view type) {
    if (!err) {
      err = base::Errorf("json: cannot unmarshal {} into field {} of type {}", JsonKind(v), path,
                         type);
    }
    return false;
  }

  bool Get(const json& v, std::string_view path, std::string* out) {
    if (v.is_null()) return true;
    if (!v.is_string()) return Fail(v, path, "string");
    *out = v.get<std::string>();
    return true;
  }
  bool Get(const json& v, std::string_view path, bool* out) {
    if (v.is_null()) return true;
    if (!v.is_boolean()) return Fail(v, path, "bool");
    *out = v.get<bool>();
    return true;
  }
  bool Get(const json& v, std::string_view path, double* out) {
    if (v.is_null()) return true;
    if (!v.is_number()) return Fail(v, path, "float64");
    *out = v.get<double>();
    return true;
  }
  bool Get(const json& v, std::string_view path, int64_t* out) {
    if (v.is_null()) return true;
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      *out = v.get<int64_t>();
      return true;
    }
    if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t{INT64_MAX}) {
      *out = static_cast<int64_t>(v.get<uint64_t>());
      return true;
    }
    return Fail(v, path, "int64");
  }
  bool Get(const json& v, std::string_view path, int* out) {
    int64_t wide = 0;
    if (!Get(v, path, &wide)) return false;
    if (wide < INT32_MIN || wide > INT32_MAX) return Fail(v, path, "int");
    if (!v.is_null()) *out = static_cast<int>(wide);
    return true;
  }
  bool Get(const json& v, std::string_view path, uint16_t* out) {
    if (v.is_null()) return true;
    if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > 0xffff) {
      return Fail(v, path, "uint16");
    }
    *out = static_cast<uint16_t>(v.get<int64_t>());
    return true;
  }
  template <typename T>
  bool Get(const json& v, std::string_view path, std::vector<T>* out) {
    if (v.is_null()) {
      out->clear();
      return true;
    }
    if (!v.is_array()) return Fail(v, path, "array");
    out->assign(v.size(), T{});
    for (size_t i = 0; i < v.size(); ++i) {
      if (!Get(v[i], path, &(*out)[i])) return false;
    }
    return true;
  }
  template <typename T>
  bool Get(const json& v, std::string_view path, std::map<std::string, T>* out) {
    if (v.is_null()) return true;
    if (!v.is_object()) return Fail(v, path, "map");
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!Get(*it, path, &(*out)[it.key()])) return false;
    }
    return true;
  }
  template <typename T>
  bool Get(const json& v, std::string_view path, std::optional<T>* out) {
    if (v.is_null()) return true;
    T value{};
    if (!Get(v, path, &value)) return false;
    *out = std::move(value);
    return true;
  }

  template <typename T>
  bool Key(const json& obj, std::string_view key, std::string_view path, T* out) {
    const json* v = Field(obj, key);
    return v == nullptr || Get(*v, path, out);
  }

  bool Object(const json& v, std::string_view path) {
    if (v.is_object()) return true;
    return Fail(v, path, "struct");
  }

  bool Get(const json& v, std::string_view path, CfgNodeServices* s) {
    if (v.is_null()) return true;
    if (!Object(v, path)) return false;
    return Key(v, "kv", "kv", &s->Kv) && Key(v, "kvSSL", "kvSSL", &s->KvSsl) &&
           Key(v, "capi", "capi", &s->Capi) && Key(v, "capiSSL", "capiSSL", &s->CapiSsl) &&
           Key(v, "mgmt", "mgmt", &s->Mgmt) && Key(v, "mgmtSSL", "mgmtSSL", &s->MgmtSsl) &&
           Key(v, "dql", "dql", &s->Dql) && Key(v, "dqlSSL", "dqlSSL", &s->DqlSsl) &&
           Key(v, "fts", "fts", &s->Fts) && Key(v, "ftsSSL", "ftsSSL", &s->FtsSsl) &&
           Key(v, "hdas", "hdas", &s->Hdas) && Key(v, "hdasSSL", "hdasSSL", &s->HdasSsl) &&
           Key(v, "eventingAdminPort", "eventingAdminPort", &s->Eventing) &&
           Key(v, "eventingSSL", "eventingSSL", &s->EventingSsl) &&
           Key(v, "indexHttp", "indexHttp", &s->GSI) &&
           Key(v, "indexHttps", "indexHttps", &s->GSISsl) &&
           Key(v, "backupAPI", "backupAPI", &s->Backup) &&
           Key(v, "backupAPIHTTPS", "backupAPIHTTPS", &s->BackupSsl);
  }

  bool Get(const json& v, std::string_view path, CfgNodeAltAddress* a) {
    if (v.is_null()) return true;
    if (!Object(v, path)) return false;
    return Key(v, "hostname", "alternateAddresses.hostname", &a->Hostname) &&
           Key(v, "ports", "alternateAddresses.ports", &a->Ports);
  }

  bool Get(const json& v, std::string_view path, CfgNodeExt* n) {
    if (v.is_null()) return true;
    if (!Object(v, path)) return false;
    return Key(v, "services", "nodesExt.services", &n->Services) &&
           Key(v, "hostname", "nodesExt.hostname", &n->Hostname) &&
           Key(v, "thisNode", "nodesExt.thisNode", &n->ThisNode) &&
           Key(v, "alternateAddresses", "nodesExt.alternateAddresses", &n->AltAddresses) &&
           Key(v, "serverGroup", "nodesExt.serverGroup", &n->ServerGroup) &&
           Key(v, "nodeUUID", "nodesExt.nodeUUID", &n->NodeUUID) &&
           Key(v, "appTelemetryPath", "nodesExt.appTelemetryPath", &n->AppTelemetryPath);
  }

  // An integer carried inside a JSON string.
  bool StringInt(const json& obj, std::string_view key, std::string_view path, int64_t* out) {
    const json* v = Field(obj, key);
    if (v == nullptr || v->is_null()) return true;
    if (!v->is_string()) return Fail(*v, path, "int64 (in a string)");
    auto n = base::ParseInt(v->get<std::string>(), 10);
    if (!n.ok()) {
      if (!err) {
        err = base::Errorf(
            "json: invalid use of ,string struct tag, trying to unmarshal {} into "
            "int64",
            base::Quote(v->get<std::string>()));
      }
      return false;
    }
    *out = *n;
    return true;
  }

  bool Get(const json& v, std::string_view path, CfgNode* n) {
    if (v.is_null()) return true;
    if (!Object(v, path)) return false;
    return Key(v, "clusterCompatibility", "nodes.clusterCompatibility", &n->ClusterCompatibility) &&
           Key(v, "clusterMembership", "nodes.clusterMembership", &n->ClusterMembership) &&
           Key(v, "tweedApiBase", "nodes.tweedApiBase", &n->TweedAPIBase) &&
           Key(v, "hostname", "nodes.hostname", &n->Hostname) &&
           Key(v, "interestingStats", "nodes.interestingStats", &n->InterestingStats) &&
           Key(v, "mcdMemoryAllocated", "nodes.mcdMemoryAllocated", &n->MCDMemoryAllocated) &&
           Key(v, "mcdMemoryReserved", "nodes.mcdMemoryReserved", &n->MCDMemoryReserved) &&
           Key(v, "memoryFree", "nodes.memoryFree", &n->MemoryFree) &&
           Key(v, "memoryTotal", "nodes.memoryTotal", &n->MemoryTotal) &&
           Key(v, "os", "nodes.os", &n->OS) && Key(v, "ports", "nodes.ports", &n->Ports) &&
           Key(v, "status", "nodes.status", &n->Status) &&
           StringInt(v, "uptime", "nodes.uptime", &n->Uptime) &&
           Key(v, "version", "nodes.version", &n->Version) &&
           Key(v, "thisNode", "nodes.thisNode", &n->ThisNode);
  }

  bool Get(const json& v, std::string_view path, CfgVBucketServerMap* m) {
    if (v.is_null()) return true;
    if (!Object(v, path)) return false;
    return Key(v, "hashAlgorithm", "vBucketServerMap.hashAlgorithm", &m->HashAlgorithm) &&
           Key(v, "numReplicas", "vBucketServerMap.numReplicas", &m->NumReplicas) &&
           Key(v, "serverList", "vBucketServerMap.serverList", &m->ServerList) &&
           Key(v, "vBucketMap", "vBucketServerMap.vBucketMap", &m->VBucketMap);
  }

  bool Get(const json& v, std::string_view path, CfgDDocs* d) {
    if (v.is_null()) return true;
    if (!Object(v, path)) return false;
    return Key(v, "uri", "ddocs.uri", &d->URI);
  }

  bool Get(const json& v, CfgBucket* b) {
    if (!Object(v, "cfgBucket")) return false;
    return Key(v, "rev", "rev", &b->Rev) && Key(v, "revEpoch", "revEpoch", &b->RevEpoch) &&
           Key(v, "bucketCapabilities", "bucketCapabilities", &b->Capabilities) &&
           Key(v, "bucketCapabilitiesVer", "bucketCapabilitiesVer", &b->CapabilitiesVersion) &&
           Key(v, "name", "name", &b->Name) &&
           Key(v, "nodeLocator", "nodeLocator", &b->NodeLocator) && Key(v, "uri", "uri", &b->URI) &&
           Key(v, "streamingUri", "streamingUri", &b->StreamingURI) &&
           Key(v, "uuid", "uuid", &b->UUID) && Key(v, "ddocs", "ddocs", &b->DDocs) &&
           Key(v, "vBucketServerMap", "vBucketServerMap", &b->VBucketServerMap) &&
           Key(v, "nodes", "nodes", &b->Nodes) && Key(v, "nodesExt", "nodesExt", &b->NodesExt) &&
           Key(v, "clusterCapabilitiesVer", "clusterCapabilitiesVer", &b->ClusterCapabilitiesVer) &&
           Key(v, "clusterCapabilities", "clusterCapabilities", &b->ClusterCapabilities) &&
           Key(v, "clusterUUID", "clusterUUID", &b->ClusterUUID) &&
           Key(v, "clusterName", "clusterName", &b->ClusterName) &&
           Key(v, "prod", "prod", &b->Prod);
  }
};

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (true) {
    const size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string Bracketed(std::string_view host) {
  if (host.find(':') == std::string_view::npos || (!host.empty() && host[0] == '[')) {
    return std::string(host);
  }
  return "[" + std::string(host) + "]";
}

}  // namespace

base::Result<CfgBucket> ParseConfig(std::string_view config, std::string_view source_host) {
  const std::string text = ReplaceAll(config, "$HOST", Bracketed(source_host));
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return base::Errorf("cluster configuration is not valid JSON: {}", e.what());
  }
  CfgBucket bucket;
  Decoder decoder;
  if (!decoder.Get(doc, &bucket)) return decoder.err;
  bucket.SourceHostname = std::string(source_host);
  return bucket;
}

base::Result<std::string> HostFromHostPort(std::string_view hostport) {
  auto split = base::SplitHostPort(hostport);
  if (!split.ok()) return split.error();
  return Bracketed(split->host);
}

std::string HostnameFromURI(std::string_view uri) {
  const size_t scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return std::string(uri);
  std::string_view authority = uri.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority = authority.substr(at + 1);
  auto host = HostFromHostPort(authority);
  if (!host.ok()) return std::string(uri);
  return *host;
}

std::string GetHostname(std::string_view hostname, std::string_view source) {
  if (hostname.empty()) return std::string(source);
  return Bracketed(hostname);
}

}  // namespace hdcore
