#include "hdsdk/internal_cluster.h"

#include <nlohmann/json.hpp>

#include "base/strconv.h"
#include "hdcore/ids.h"
#include "hdsdk/cluster.h"
#include "hdsdk/connection_manager.h"
#include "hdsdk/op_control.h"
#include "hdsdk/service_common.h"

namespace hdsdk {

namespace {

using nlohmann::json;

// Reads the members of one node object; the first one of the wrong type
// ends the reading with its name.
class NodeReader {
 public:
  explicit NodeReader(const json& node) : node_(node) {}

  template <typename T>
  void Get(const char* key, T* out, bool (json::*is)() const noexcept) {
    auto it = node_.find(key);
    if (err_ || it == node_.end() || it->is_null()) return;
    if (!((*it).*is)()) {
      return WrongType(key);
    }
    *out = it->get<T>();
  }
  void Text(const char* key, std::string* out) { Get(key, out, &json::is_string); }
  void Number(const char* key, double* out) { Get(key, out, &json::is_number); }
  template <typename T>
  void Map(const char* key, std::map<std::string, T>* out, bool (json::*is)() const noexcept) {
    auto it = node_.find(key);
    if (err_ || it == node_.end() || it->is_null()) return;
    if (!it->is_object()) {
      return WrongType(key);
    }
    for (auto e = it->begin(); e != it->end(); ++e) {
      const json& v = e.value();
      if (!(v.*is)()) {
        return WrongType(key);
      }
      (*out)[e.key()] = v.get<T>();
    }
  }
  // An integer written as a decimal text.
  void QuotedInt(const char* key, int64_t* out) {
    std::string text;
    Text(key, &text);
    if (err_ || text.empty()) return;
    auto v = base::ParseInt(text, 10);
    if (!v.ok()) {
      err_ = base::Errorf("member \"{}\" is not a decimal text", key);
      return;
    }
    *out = *v;
  }
  const base::Error& err() const { return err_; }

 private:
  void WrongType(const char* key) { err_ = base::Errorf("member \"{}\" has the wrong type", key); }

  const json& node_;
  base::Error err_;
};

}  // namespace

base::Result<std::vector<NodeMetadata>> DecodeNodesMetadata(const std::string& body) {
  json d = json::parse(body, nullptr, false);
  if (d.is_discarded() || !d.is_object()) {
    return base::New("failed to decode nodes metadata: not a JSON object");
  }
  std::vector<NodeMetadata> out;
  auto nodes = d.find("nodes");
  if (nodes == d.end() || nodes->is_null()) return out;
  if (!nodes->is_array()) return base::New("failed to decode nodes metadata: nodes is no list");
  for (const json& node : *nodes) {
    if (!node.is_object()) return base::New("failed to decode nodes metadata: a node is no object");
    NodeMetadata m;
    NodeReader r(node);
    r.Get("clusterCompatibility", &m.ClusterCompatibility, &json::is_number_integer);
    r.Text("clusterMembership", &m.ClusterMembership);
    r.Text("pageApiBase", &m.PageAPIBase);
    r.Text("hostname", &m.Hostname);
    r.Map("interestingStats", &m.InterestingStats, &json::is_number);
    r.Number("mcdMemoryAllocated", &m.MCDMemoryAllocated);
    r.Number("mcdMemoryReserved", &m.MCDMemoryReserved);
    r.Number("memoryFree", &m.MemoryFree);
    r.Number("memoryTotal", &m.MemoryTotal);
    r.Text("os", &m.OS);
    r.Map("ports", &m.Ports, &json::is_number_integer);
    r.Text("status", &m.Status);
    r.QuotedInt("uptime", &m.Uptime);
    r.Text("version", &m.Version);
    r.Get("thisNode", &m.ThisNode, &json::is_boolean);
    if (r.err()) return base::Wrapf(r.err(), "failed to decode nodes metadata");
    out.push_back(std::move(m));
  }
  return out;
}

base::Result<std::vector<NodeMetadata>> InternalProviderCore::GetNodesMetadata(
    const GetNodesMetadataOptions& opts) {
  SpanScope span(*tracer_, opts.ParentSpan, "internal_get_nodes_metadata", "management");
  span.SetAttribute("db.operation", "GET /pools/default");
  base::Result<std::string> id = hdcore::TryRandomUUIDString();
  if (!id.ok()) return id.error();
  MgmtRequest req;
  req.Service = hdcore::ServiceType::MgmtService;
  req.Method = "GET";
  req.Path = "/pools/default";
  req.IsIdempotent = true;
  req.UniqueID = std::move(*id);
  req.Timeout = opts.Timeout;
  req.RetryStrategy = opts.RetryStrategy;
  req.parentSpanCtx = span.Context();
  base::Result<MgmtResponse> resp = provider_->executeMgmtRequest(opts.Context, req);
  if (!resp.ok()) return MakeGenericMgmtError(resp.error(), &req, nullptr, "");
  struct CloseBody {
    const std::shared_ptr<hdcore::ReadCloser>& body;
    ~CloseBody() { EnsureBodyClosed(body); }
  } close_body{resp->Body};
  if (resp->StatusCode != 200) {
    return MakeMgmtBadStatusError("failed to get nodes metadata", &req, &*resp);
  }
  if (!resp->Body) return base::New("failed to decode nodes metadata: no body");
  base::Result<std::string> body = ReadAll(*resp->Body);
  if (!body.ok()) return body.error();
  return DecodeNodesMetadata(*body);
}

base::Result<std::vector<NodeMetadata>> InternalCluster::GetNodesMetadata(
    const GetNodesMetadataOptions* opts) const {
  static const GetNodesMetadataOptions kDefaults;
  const GetNodesMetadataOptions& o = opts ? *opts : kDefaults;
  ConnectionManager* mgr = mgr_.get();
  ProviderController<std::shared_ptr<InternalProvider>> ctl;
  ctl.get = [mgr] { return mgr->getInternalProvider(); };
  ctl.opController = mgr;
  using Nodes = std::vector<NodeMetadata>;
  auto [nodes, err] = AutoOpControl<Nodes>(ctl, "", [&](std::shared_ptr<InternalProvider>& p) {
    base::Result<Nodes> r = p->GetNodesMetadata(o);
    if (!r.ok()) return std::pair<Nodes, base::Error>(Nodes(), r.error());
    return std::pair<Nodes, base::Error>(std::move(*r), base::Error());
  });
  if (err) return err;
  return std::move(nodes);
}

}  // namespace hdsdk
