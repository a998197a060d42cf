#include "hdsdk/search.h"

#include <nlohmann/json.hpp>

#include "base/json_encode.h"
#include "hdsdk/bucket.h"
#include "hdsdk/error_records.h"
#include "hdsdk/service_common.h"
#include "hdsdk/service_errors.h"

namespace hdsdk {

namespace {

using nlohmann::json;

constexpr uint32_t kDefaultNumCandidates = 3;

base::Error SearchErrorFor(base::Error inner, std::string query) {
  SearchError e;
  e.InnerError = std::move(inner);
  e.Query = std::move(query);
  return base::Make<SearchError>(std::move(e));
}

template <typename T>
T NumberMember(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return T{};
  return it->get<T>();
}

uint64_t CountMember(const json& obj, const char* key) { return MetricCount(obj, key); }

std::vector<uint32_t> Positions(const json& v) {
  std::vector<uint32_t> out;
  if (!v.is_array()) return out;
  for (const json& p : v) {
    if (p.is_number_unsigned()) out.push_back(p.get<uint32_t>());
  }
  return out;
}

// One hit of the answer; throws json errors on members it cannot read.
SearchRow DecodeHit(const json& hit) {
  SearchRow row;
  row.Index = hit.value("index", std::string());
  row.ID = hit.value("id", std::string());
  row.Score = hit.value("score", 0.0);
  if (auto it = hit.find("explanation"); it != hit.end()) row.Explanation = it->dump();
  if (auto it = hit.find("locations"); it != hit.end() && it->is_object()) {
    for (const auto& [field, terms] : it->items()) {
      auto& by_term = row.Locations[field];
      for (const auto& [term, places] : terms.items()) {
        auto& list = by_term[term];
        for (const json& p : places) {
          list.push_back({p.value("position", 0u), p.value("start", 0u), p.value("end", 0u),
                          Positions(p.value("array_positions", json()))});
        }
      }
    }
  }
  if (auto it = hit.find("fragments"); it != hit.end() && it->is_object()) {
    for (const auto& [field, texts] : it->items()) {
      row.Fragments[field] = texts.get<std::vector<std::string>>();
    }
  }
  if (auto it = hit.find("fields"); it != hit.end()) row.fieldsBytes = it->dump();
  return row;
}

class CoreSearchRowReader : public SearchRowReader {
 public:
  explicit CoreSearchRowReader(std::shared_ptr<hdcore::SearchRowReader> r) : r_(std::move(r)) {}
  std::optional<std::string> NextRow() override { return r_->NextRow(); }
  base::Error Err() override { return r_->Err(); }
  base::Result<std::string> MetaData() override { return r_->MetaData(); }
  base::Error Close() override { return r_->Close(); }

 private:
  std::shared_ptr<hdcore::SearchRowReader> r_;
};

}  // namespace

std::shared_ptr<SearchRowReader> WrapCoreSearchRowReader(
    std::shared_ptr<hdcore::SearchRowReader> reader) {
  return std::make_shared<CoreSearchRowReader>(std::move(reader));
}

namespace vector {

base::Error InternalQuery::Validate() const {
  if (Field.empty()) return base::New("vectorFieldName cannot be empty");
  if (Vector.empty() && Base64Vector.empty()) {
    return base::New("one of vector or base64vector must be specified");
  }
  if (NumCandidates && *NumCandidates == 0) {
    return base::New("when set numCandidates must have a value >= 1");
  }
  return base::Error();
}

base::Result<std::string> InternalQuery::MarshalJSON() const {
  json j = {{"field", Field}};
  if (!Vector.empty()) j["vector"] = Vector;
  if (!Base64Vector.empty()) j["vector_base64"] = Base64Vector;
  if (NumCandidates) j["k"] = *NumCandidates;
  if (Boost) j["boost"] = *Boost;
  return base::EncodeJSON(j);
}

base::Error InternalSearch::Validate() const {
  if (Queries.empty()) return base::New("at least one vector query must be specified");
  for (const InternalQuery& q : Queries) {
    if (base::Error err = q.Validate()) return err;
  }
  return base::Error();
}

InternalSearch Search::Internal() const {
  InternalSearch out;
  for (const auto& q : queries_) {
    if (q) out.Queries.push_back(q->Internal());
  }
  out.Combination = combination_;
  return out;
}

}  // namespace vector

base::Error SearchRow::Fields(json* value) const {
  if (fieldsBytes.empty()) return base::New("no fields were returned for this row");
  return DecodeRow(fieldsBytes, "search fields", value);
}

bool SearchResult::Next() {
  return reader_ && NextDecodedRow(*reader_, "search", &row_, &json_err_, DecodeHit);
}

base::Error SearchResult::Err() {
  if (!reader_) return ResultNoLongerValid();
  if (base::Error err = ReaderErr(reader_)) return err;
  return json_err_;
}

base::Error SearchResult::Close() { return ReaderClose(reader_); }

base::Result<SearchMetaData> SearchResult::MetaData() {
  base::Result<json> d = DecodeMetaData(ReaderMetaData(reader_), "search");
  if (!d.ok()) return d.error();
  SearchMetaData md;
  md.Metrics.Took = std::chrono::nanoseconds(CountMember(*d, "took"));
  md.Metrics.TotalRows = CountMember(*d, "total_hits");
  md.Metrics.MaxScore = NumberMember<double>(*d, "max_score");
  if (auto it = d->find("status"); it != d->end() && it->is_object()) {
    md.Metrics.SuccessPartitionCount = CountMember(*it, "successful");
    md.Metrics.ErrorPartitionCount = CountMember(*it, "failed");
    if (auto errs = it->find("errors"); errs != it->end() && errs->is_object()) {
      for (const auto& [partition, text] : errs->items()) {
        md.Errors[partition] = text.is_string() ? text.get<std::string>() : text.dump();
      }
    }
  }
  md.Metrics.TotalPartitionCount =
      md.Metrics.SuccessPartitionCount + md.Metrics.ErrorPartitionCount;
  return md;
}

base::Result<std::map<std::string, SearchFacetResult>> SearchResult::Facets() {
  base::Result<json> d = DecodeMetaData(ReaderMetaData(reader_), "search");
  if (!d.ok()) return d.error();
  std::map<std::string, SearchFacetResult> out;
  auto facets = d->find("facets");
  if (facets == d->end() || !facets->is_object()) return out;
  for (const auto& [name, f] : facets->items()) {
    if (!f.is_object()) continue;
    SearchFacetResult r;
    r.Name = TextMember(f, "name");
    r.Field = TextMember(f, "field");
    r.Total = CountMember(f, "total");
    r.Missing = CountMember(f, "missing");
    r.Other = CountMember(f, "other");
    for (const json& t : f.value("terms", json::array())) {
      r.Terms.push_back({TextMember(t, "term"), NumberMember<int64_t>(t, "count")});
    }
    for (const json& n : f.value("numeric_ranges", json::array())) {
      r.NumericRanges.push_back({TextMember(n, "name"), NumberMember<double>(n, "min"),
                                 NumberMember<double>(n, "max"),
                                 NumberMember<int64_t>(n, "count")});
    }
    for (const json& t : f.value("date_ranges", json::array())) {
      r.DateRanges.push_back({TextMember(t, "name"), TextMember(t, "start"), TextMember(t, "end"),
                              NumberMember<int64_t>(t, "count")});
    }
    out[name] = std::move(r);
  }
  return out;
}

SearchResultRaw SearchResult::Raw() { return SearchResultRaw(std::move(reader_)); }

base::Result<std::unique_ptr<SearchResult>> SearchProviderCore::Search(
    const Scope* scope, const std::string& index_name, const SearchRequest& request,
    const SearchOptions& opts) {
  const search::MatchNoneQuery none;
  const search::Query* query = request.SearchQuery ? request.SearchQuery.get() : &none;
  return Execute(scope, index_name, query, request.VectorSearch.get(), false, opts);
}

base::Result<std::unique_ptr<SearchResult>> SearchProviderCore::SearchQuery(
    const std::string& index_name, const std::shared_ptr<const search::Query>& query,
    const SearchOptions& opts) {
  return Execute(nullptr, index_name, query.get(), nullptr, true, opts);
}

base::Result<std::unique_ptr<SearchResult>> SearchProviderCore::Execute(
    const Scope* scope, const std::string& index_name, const search::Query* query,
    const vector::Search* vector_search, bool legacy, const SearchOptions& opts) {
  if (!query && !vector_search) {
    return MakeInvalidArgumentsError("must specify either a search query or a vector search");
  }
  SpanScope span(*tracer_, opts.ParentSpan, "search", "search");
  span.SetAttribute("db.operation", index_name);
  if (scope) {
    span.SetAttribute("db.name", scope->BucketName());
    span.SetAttribute("db.halden.scope", scope->Name());
  }
  const auto deadline = DeadlineAfter(opts.Timeout, search_timeout_);
  std::shared_ptr<const hdcore::RetryStrategy> retry =
      RetryAdapterFor(opts.RetryStrategy, retry_strategy_wrapper_);

  base::Result<json> body = opts.toMap(index_name);
  if (!body.ok()) {
    return SearchErrorFor(WrapError(body.error(), "failed to generate query options"), "");
  }
  json& m = *body;
  if (!legacy) m["showrequest"] = false;
  if (query) {
    // A query's own encoding throws on a text that is not valid UTF-8.
    base::Result<std::string> text = base::EncodeWith([&query] { return query->MarshalJSON(); });
    base::Result<json> q = text.ok() ? ParseJSONText(*text) : base::Result<json>(text.error());
    if (!q.ok()) {
      return SearchErrorFor(WrapError(q.error(), "failed to marshall query body"), "");
    }
    m["query"] = std::move(*q);
  }
  if (vector_search) {
    vector::InternalSearch internal = vector_search->Internal();
    if (base::Error err = internal.Validate()) return MakeInvalidArgumentsError(err.Message());
    json knn = json::array();
    for (vector::InternalQuery& q : internal.Queries) {
      if (!q.NumCandidates) q.NumCandidates = kDefaultNumCandidates;
      base::Result<std::string> text = q.MarshalJSON();
      if (!text.ok()) {
        return SearchErrorFor(WrapError(text.error(), "failed to marshall query body"), "");
      }
      knn.push_back(json::parse(*text));
    }
    m["knn"] = std::move(knn);
    if (!internal.Combination.empty()) m["knn_operator"] = internal.Combination;
  }

  base::Result<std::string> payload = span.Encode(m);
  if (!payload.ok()) {
    return SearchErrorFor(WrapError(payload.error(), "failed to marshall query body"),
                          m.contains("query") ? m["query"].dump() : std::string());
  }
  hdcore::SearchQueryOptions core;
  core.IndexName = index_name;
  core.Payload = std::move(*payload);
  core.RetryStrategy = std::move(retry);
  core.Deadline = deadline;
  core.TraceContext = span.Context();
  core.User = opts.Internal.User;
  if (scope) {
    core.BucketName = scope->BucketName();
    core.ScopeName = scope->Name();
  }
  auto reader = provider_->SearchQuery(opts.Context, core);
  if (!reader.ok()) return MaybeEnhanceCoreErr(reader.error());
  return std::make_unique<SearchResult>(WrapCoreSearchRowReader(std::move(*reader)));
}

}  // namespace hdsdk
