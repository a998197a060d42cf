#include "hdsdk/search_provider_rpc.h"

#include <time.h>

#include <nlohmann/json.hpp>

#include "base/crypto/base64.h"
#include "base/json_encode.h"
#include "halden/search/v1/search.grpc.pb.h"
#include "hdsdk/error_records.h"
#include "hdsdk/errors.h"
#include "hdsdk/kv_rpc_common.h"
#include "hdsdk/ps_stream_open.h"
#include "hdsdk/rpc_error_mapping.h"
#include "hdsdk/search_rpc_mapping.h"

namespace hdsdk {

namespace {

// The query as error context: its JSON, or "null" for none and for one
// whose texts do not encode.
std::string QueryContextText(const std::shared_ptr<const search::Query>& query) {
  if (!query) return "null";
  base::Result<std::string> text = base::EncodeWith([&query] { return query->MarshalJSON(); });
  return text.ok() ? *text : std::string("null");
}

namespace rpc = halden::search::v1;
using nlohmann::json;
using SearchStub = rpc::SearchService::StubInterface;
using Stream = hdcorerpc::ServerStream<rpc::SearchQueryResponse>;
using Response = rpc::SearchQueryResponse;

// RFC 3339 in UTC at whole seconds; an absent time is the Unix epoch.
std::string TimestampText(const google::protobuf::Timestamp& ts) {
  const time_t secs = static_cast<time_t>(ts.seconds());
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// A member left out when empty or 0.
template <typename T>
void PutNonEmpty(json& j, const char* key, const T& v) {
  if (v != T{}) j[key] = v;
}

json LocationsJSON(const google::protobuf::RepeatedPtrField<Response::Location>& locations) {
  json out = json::object();
  for (const auto& l : locations) {
    json positions(nullptr);
    for (uint32_t p : l.array_positions()) positions.push_back(p);
    out[l.field()][l.term()].push_back({{"field", l.field()},
                                        {"term", l.term()},
                                        {"position", l.position()},
                                        {"start", l.start()},
                                        {"end", l.end()},
                                        {"array_positions", std::move(positions)}});
  }
  return out;
}

// One hit in the form SearchResult decodes.
base::Result<std::string> HitJSON(const Response::SearchQueryRow& hit) {
  json fields(nullptr);
  for (const auto& [name, bytes] : hit.fields()) fields[name] = base::Base64Encode(bytes);
  json fragments = json::object();
  for (const auto& [name, fragment] : hit.fragments()) {
    json texts(nullptr);
    for (const std::string& t : fragment.content()) texts.push_back(t);
    fragments[name] = std::move(texts);
  }
  json row = {
      {"index", hit.index()},
      {"id", hit.id()},
      {"score", hit.score()},
      {"explanation",
       hit.explanation().empty() ? json(nullptr) : json(base::Base64Encode(hit.explanation()))},
      {"locations", LocationsJSON(hit.locations())},
      {"fragments", std::move(fragments)},
      {"fields", std::move(fields)}};
  try {
    return row.dump();
  } catch (const json::exception& e) {
    return base::Errorf("failed to encode search hit: {}", e.what());
  }
}

template <typename Result>
json FacetBase(const std::string& name, const Result& r) {
  return {{"name", name},
          {"field", r.field()},
          {"total", static_cast<uint64_t>(r.total())},
          {"missing", static_cast<uint64_t>(r.missing())},
          {"other", static_cast<uint64_t>(r.other())},
          {"terms", nullptr},
          {"numeric_ranges", nullptr},
          {"date_ranges", nullptr}};
}

base::Result<json> FacetsJSON(const google::protobuf::Map<std::string, Response::FacetResult>& in) {
  json out = json::object();
  for (const auto& [name, facet] : in) {
    json f;
    switch (facet.search_facet_case()) {
      case Response::FacetResult::kTermFacet: {
        f = FacetBase(name, facet.term_facet());
        json terms = json::array();
        for (const auto& t : facet.term_facet().terms()) {
          json term = json::object();
          PutNonEmpty(term, "term", t.name());
          PutNonEmpty(term, "count", t.size());
          terms.push_back(std::move(term));
        }
        f["terms"] = std::move(terms);
        break;
      }
      case Response::FacetResult::kNumericRangeFacet: {
        f = FacetBase(name, facet.numeric_range_facet());
        json ranges = json::array();
        for (const auto& r : facet.numeric_range_facet().numeric_ranges()) {
          json range = json::object();
          PutNonEmpty(range, "name", r.name());
          PutNonEmpty(range, "min", static_cast<double>(r.min()));
          PutNonEmpty(range, "max", static_cast<double>(r.max()));
          PutNonEmpty(range, "count", r.size());
          ranges.push_back(std::move(range));
        }
        f["numeric_ranges"] = std::move(ranges);
        break;
      }
      case Response::FacetResult::kDateRangeFacet: {
        f = FacetBase(name, facet.date_range_facet());
        json ranges = json::array();
        for (const auto& r : facet.date_range_facet().date_ranges()) {
          json range = json::object();
          PutNonEmpty(range, "name", r.name());
          range["start"] = TimestampText(r.start());
          range["end"] = TimestampText(r.end());
          PutNonEmpty(range, "count", r.size());
          ranges.push_back(std::move(range));
        }
        f["date_ranges"] = std::move(ranges);
        break;
      }
      default:
        return MakeInvalidArgumentsError("invalid search facet return: " + name);
    }
    out[name] = std::move(f);
  }
  return out;
}

// The metadata and facets in the form SearchResult decodes.
base::Result<std::string> MetaDataJSON(
    const Response::MetaData& meta,
    const google::protobuf::Map<std::string, Response::FacetResult>& facets) {
  auto f = FacetsJSON(facets);
  if (!f.ok()) return f.error();
  json errors(nullptr);
  for (const auto& [k, v] : meta.errors()) errors[k] = v;
  const auto& m = meta.metrics();
  const int64_t took = m.execution_time().seconds() * 1000000000 + m.execution_time().nanos();
  json out = {{"status",
               {{"errors", std::move(errors)},
                // The service's partition counts, not a fixed 0 that would
                // hide partitions that failed.
                {"failed", m.error_partition_count()},
                {"successful", m.success_partition_count()}}},
              {"total_hits", m.total_rows()},
              {"max_score", m.max_score()},
              {"took", took},
              {"facets", std::move(*f)}};
  return out.dump();
}

// The hits of one search as they stream in. Used by the one reader of its
// SearchResult; only Close may come from another thread, to end a wait for
// the next message.
class SearchRowReaderRpc : public SearchRowReader {
 public:
  SearchRowReaderRpc(std::shared_ptr<Stream> stream, base::CancelFunc cancel, Response first,
                     std::unique_ptr<PsOpManagerDefault> manager)
      : stream_(std::move(stream)),
        cancel_(cancel),
        manager_(std::move(manager)),
        waits_(std::move(cancel), manager_->Timeout()) {
    Keep(std::move(first));
  }
  ~SearchRowReaderRpc() override { (void)Close(); }

  std::optional<std::string> NextRow() override {
    for (;;) {
      if (next_ < hits_.size()) {
        base::Result<std::string> row = HitJSON(hits_[next_++]);
        if (row.ok()) return std::move(*row);
        // Ended under the lock a Close from another thread takes.
        waits_.Close([&] { finishWithError(row.error()); });
        return std::nullopt;
      }
      // A message may carry no hits while more follow. Each wait is
      // bounded, so a peer that goes silent after the first message cannot
      // block the reader for ever, and a Close from another thread ends it.
      Response msg;
      if (!waits_.Receive(
              stream_, &msg, [this] { return StallError(); }, [this] { end(); },
              [this](base::Error err) { finishWithError(std::move(err)); })) {
        return std::nullopt;
      }
      Keep(std::move(msg));
    }
  }

  base::Error Err() override {
    if (!err_) return base::Error();
    if (base::As<TimeoutError>(err_) != nullptr) return err_;
    return MapRpcErrorToHdsdkError(err_, true);
  }

  base::Result<std::string> MetaData() override {
    if (base::Error err = Err()) return err;
    if (stream_) return base::New("the result must be fully read before accessing the meta-data");
    if (!meta_) {
      return base::New(
          "an error occurred during querying which has made the meta-data unavailable");
    }
    return MetaDataJSON(*meta_, facets_);
  }

  base::Error Close() override {
    return waits_.CloseReader(err_, stream_, [this] { end(); });
  }

 private:
  // A search is idempotent: the stall is an unambiguous timeout.
  base::Error StallError() const {
    return MakeStreamStallError(waits_.idle(), false, manager_->ElapsedTime(),
                                manager_->RetryInfo());
  }
  void Keep(Response msg) {
    hits_.assign(std::make_move_iterator(msg.mutable_hits()->begin()),
                 std::make_move_iterator(msg.mutable_hits()->end()));
    next_ = 0;
    facets_.swap(*msg.mutable_facets());
    if (msg.has_meta_data()) {
      meta_ = std::move(*msg.mutable_meta_data());
    } else {
      meta_.reset();
    }
  }
  // The stream ends with the error: the hits of its message not yet handed
  // out are dropped with it.
  void finishWithError(base::Error err) {
    err_ = std::move(err);
    hits_.clear();
    next_ = 0;
    end();
  }
  // A server stream closes its sending side with its request, so no later
  // close can fail and there is no close failure to log.
  void end() {
    if (!stream_ && ended_) return;
    ended_ = true;
    cancel_();
    stream_.reset();
    manager_->Finish();
  }

  std::shared_ptr<Stream> stream_;  // null once finished or closed
  base::CancelFunc cancel_;
  size_t next_ = 0;
  std::vector<Response::SearchQueryRow> hits_;
  base::Error err_;
  std::optional<Response::MetaData> meta_;
  google::protobuf::Map<std::string, Response::FacetResult> facets_;
  std::unique_ptr<PsOpManagerDefault> manager_;
  bool ended_ = false;
  PsStreamWaits waits_;
};

base::Error NotOverGateway(const char* what) {
  return WrapError(
      ErrFeatureNotAvailable,
      std::string("the ") + what + " search option is not supported by the halden2 protocol");
}

class SearchProviderRpc : public SearchProvider {
 public:
  SearchProviderRpc(std::shared_ptr<SearchStub> provider, PsOpManagerProvider managers)
      : provider_(std::move(provider)), managerProvider_(std::move(managers)) {}

  base::Result<std::unique_ptr<SearchResult>> Search(const Scope*, const std::string&,
                                                     const SearchRequest&,
                                                     const SearchOptions&) override {
    return ErrFeatureNotAvailable;
  }

  base::Result<std::unique_ptr<SearchResult>> SearchQuery(
      const std::string& index_name, const std::shared_ptr<const search::Query>& query,
      const SearchOptions& opts) override {
    if (opts.ConsistentWith) return NotOverGateway("ConsistentWith");
    if (opts.Raw && !opts.Raw->empty()) return NotOverGateway("Raw");
    std::unique_ptr<PsOpManagerDefault> m =
        managerProvider_.NewManager(opts.ParentSpan, "search", {{"db.operation", index_name}});
    FinishUnlessReleased finish(m.get());
    m->SetIsIdempotent(true);
    m->SetRetryStrategy(opts.RetryStrategy);
    m->SetTimeout(opts.Timeout);
    if (base::Error err = m->CheckReadyForOp()) return err;

    rpc::SearchQueryRequest req;
    auto q = search::MapQueryToRpc(query.get());
    if (!q.ok()) return q.error();
    auto sorts = search::MapSortToRpc(opts.Sort);
    if (!sorts.ok()) return sorts.error();
    auto facets = search::MapFacetsToRpc(
        opts.Facets ? *opts.Facets : std::map<std::string, std::shared_ptr<const search::Facet>>());
    if (!facets.ok()) return facets.error();
    req.set_index_name(index_name);
    *req.mutable_query() = std::move(*q);
    if (opts.ScanConsistency != SearchScanConsistency::Unset &&
        opts.ScanConsistency != SearchScanConsistency::NotBounded) {
      return MakeInvalidArgumentsError("invalid scan consistency option specified");
    }
    req.set_scan_consistency(rpc::SearchQueryRequest::SCAN_CONSISTENCY_NOT_BOUNDED);
    req.set_limit(opts.Limit);
    req.set_skip(opts.Skip);
    req.set_include_explanation(opts.Explain);
    if (opts.Highlight) {
      if (opts.Highlight->Style == "html") {
        req.set_highlight_style(rpc::SearchQueryRequest::HIGHLIGHT_STYLE_HTML);
      } else if (opts.Highlight->Style == "ansi") {
        req.set_highlight_style(rpc::SearchQueryRequest::HIGHLIGHT_STYLE_ANSI);
      } else if (!opts.Highlight->Style.empty()) {
        return MakeInvalidArgumentsError("invalid highlight option specified");
      }
      if (opts.Highlight->Fields) {
        for (const std::string& f : *opts.Highlight->Fields) req.add_highlight_fields(f);
      }
    }
    for (const std::string& f : opts.Fields) req.add_fields(f);
    for (rpc::Sorting& s : *sorts) *req.add_sort() = std::move(s);
    req.set_disable_scoring(opts.DisableScoring);
    for (const std::string& c : opts.Collections) req.add_collections(c);
    req.set_include_locations(opts.IncludeLocations);
    for (auto& [name, facet] : *facets) {
      if (base::Error bad = hdcorerpc::InvalidUTF8MapEntry(*rpc::SearchQueryRequest::descriptor(),
                                                           "facets", name, &facet)) {
        return MakeInvalidArgumentsError(bad.Message());
      }
      (*req.mutable_facets())[name] = std::move(facet);
    }

    PsCallWatch watch(opts.Context, m->Timeout());
    SearchStub* stub = provider_.get();
    auto opened = OpenStream<rpc::SearchQueryRequest, Response>(
        watch, *m, req, [stub](grpc::ClientContext* cc, const rpc::SearchQueryRequest& r) {
          return stub->SearchQuery(cc, r);
        });
    if (!opened.ok()) {
      return MakeStreamCallError(opened.error(), watch.TimedOut(), false, m->ElapsedTime(),
                                 m->RetryInfo(), "query", QueryContextText(query));
    }
    finish.Release();
    auto reader = std::make_shared<SearchRowReaderRpc>(
        std::move(opened->stream), watch.CancelCall(), std::move(opened->first), std::move(m));
    return std::make_unique<SearchResult>(std::move(reader));
  }

 private:
  const std::shared_ptr<SearchStub> provider_;
  const PsOpManagerProvider managerProvider_;
};

}  // namespace

base::Result<std::shared_ptr<SearchProvider>> NewSearchProviderRpc(
    const std::shared_ptr<hdcorerpc::RoutingClient>& client, PsOpManagerProvider managers) {
  auto grpc_client = kvrpc::GrpcClient(client);
  if (!grpc_client.ok()) return grpc_client.error();
  std::shared_ptr<SearchStub> stub = (*grpc_client)->SearchV1();
  return std::shared_ptr<SearchProvider>(
      std::make_shared<SearchProviderRpc>(std::move(stub), std::move(managers)));
}

}  // namespace hdsdk
