#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "hdcore/search_query_component.h"
#include "hdsdk/provider_wrappers.h"
#include "hdsdk/result_raw.h"
#include "hdsdk/search_kinds.h"
#include "hdsdk/search_options.h"
#include "hdsdk/tracer_adapters.h"

// The SDK's full-text and vector search service: the query kinds, vector
// searches with their checks, the provider that builds the request body,
// and the streaming result with its metadata and facets.
namespace hdsdk {

namespace vector {

// "and" or "or"; empty leaves the server's default.
using VectorQueryCombination = std::string;
inline constexpr const char* VectorQueryCombinationAnd = "and";
inline constexpr const char* VectorQueryCombinationOr = "or";

struct InternalQuery {
  std::string Field;
  std::vector<float> Vector;
  std::string Base64Vector;
  std::optional<uint32_t> NumCandidates;
  std::optional<float> Boost;

  // The first failure of: a field, a vector of either form, a candidate
  // count of at least 1 when set.
  base::Error Validate() const;
  // "field", "vector" and "vector_base64" (when not empty), "k" and "boost"
  // (when set).
  base::Result<std::string> MarshalJSON() const;
};

struct InternalSearch {
  std::vector<InternalQuery> Queries;
  VectorQueryCombination Combination;

  // At least one query, each valid; the first failure.
  base::Error Validate() const;
};

// One vector query. The setters keep a copy and chain.
class Query {
 public:
  Query(std::string field, std::vector<float> vector)
      : field_(std::move(field)), vector_(std::move(vector)) {}
  // A query whose vector is given as base64 text of its floats.
  static Query FromBase64(std::string field, std::string base64_vector) {
    Query q(std::move(field), std::vector<float>());
    q.base64_vector_ = std::move(base64_vector);
    return q;
  }

  Query& NumCandidates(uint32_t n) {
    num_candidates_ = n;
    return *this;
  }
  Query& Boost(float boost) {
    boost_ = boost;
    return *this;
  }
  InternalQuery Internal() const {
    return {field_, vector_, base64_vector_, num_candidates_, boost_};
  }

 private:
  std::string field_;
  std::vector<float> vector_;
  std::string base64_vector_;
  std::optional<uint32_t> num_candidates_;
  std::optional<float> boost_;
};

class Search {
 public:
  explicit Search(std::vector<std::shared_ptr<const Query>> queries,
                  VectorQueryCombination combination = "")
      : queries_(std::move(queries)), combination_(std::move(combination)) {}
  InternalSearch Internal() const;

 private:
  std::vector<std::shared_ptr<const Query>> queries_;
  VectorQueryCombination combination_;
};

}  // namespace vector

// At least one of the two is needed.
struct SearchRequest {
  std::shared_ptr<const search::Query> SearchQuery;
  std::shared_ptr<const vector::Search> VectorSearch;
};

struct SearchRowLocation {
  uint32_t Position = 0;
  uint32_t Start = 0;
  uint32_t End = 0;
  std::vector<uint32_t> ArrayPositions;
};

struct SearchRow {
  std::string Index;
  std::string ID;
  double Score = 0;
  std::string Explanation;  // JSON text, empty when absent
  // field -> term -> places.
  std::map<std::string, std::map<std::string, std::vector<SearchRowLocation>>> Locations;
  std::map<std::string, std::vector<std::string>> Fragments;
  std::string fieldsBytes;  // the row's stored fields as JSON text

  // The stored fields decoded; an error when there are none.
  base::Error Fields(nlohmann::json* value) const;
};

struct SearchMetrics {
  std::chrono::nanoseconds Took{0};
  uint64_t TotalRows = 0;
  double MaxScore = 0;
  uint64_t TotalPartitionCount = 0;
  uint64_t SuccessPartitionCount = 0;
  uint64_t ErrorPartitionCount = 0;
};

struct SearchMetaData {
  SearchMetrics Metrics;
  std::map<std::string, std::string> Errors;  // per failed index partition
};

struct SearchTermFacetResult {
  std::string Term;
  int64_t Count = 0;
};

struct SearchNumericRangeFacetResult {
  std::string Name;
  double Min = 0;
  double Max = 0;
  int64_t Count = 0;
};

struct SearchDateRangeFacetResult {
  std::string Name;
  std::string Start;
  std::string End;
  int64_t Count = 0;
};

struct SearchFacetResult {
  std::string Name;
  std::string Field;
  uint64_t Total = 0;
  uint64_t Missing = 0;
  uint64_t Other = 0;
  std::vector<SearchTermFacetResult> Terms;
  std::vector<SearchNumericRangeFacetResult> NumericRanges;
  std::vector<SearchDateRangeFacetResult> DateRanges;
};

// A streaming hit source of the search service: the core's reader, or the
// gateway's. Rows and metadata are the JSON texts SearchResult decodes.
class SearchRowReader {
 public:
  virtual ~SearchRowReader() = default;
  // None once no hit is left.
  virtual std::optional<std::string> NextRow() = 0;
  virtual base::Error Err() = 0;
  virtual base::Result<std::string> MetaData() = 0;
  virtual base::Error Close() = 0;
};

// The core's reader through the SDK's interface.
std::shared_ptr<SearchRowReader> WrapCoreSearchRowReader(
    std::shared_ptr<hdcore::SearchRowReader> reader);

using SearchResultRaw = ResultRaw<SearchRowReader>;

// Used by one task at a time. A row that does not decode leaves the current
// row empty; Err reports the last such failure after the stream ends.
class SearchResult {
 public:
  explicit SearchResult(std::shared_ptr<SearchRowReader> reader) : reader_(std::move(reader)) {}

  bool Next();
  // A copy of the current row.
  SearchRow Row() const { return reader_ ? row_ : SearchRow(); }
  base::Error Err();
  base::Error Close();
  base::Result<SearchMetaData> MetaData();
  base::Result<std::map<std::string, SearchFacetResult>> Facets();
  // Hands the stream over; this result then answers "result object is no
  // longer valid".
  SearchResultRaw Raw();

 private:
  std::shared_ptr<SearchRowReader> reader_;
  SearchRow row_;
  base::Error json_err_;
};

class Scope;

class SearchProvider {
 public:
  virtual ~SearchProvider() = default;
  // `scope` may be null (an index of the cluster).
  virtual base::Result<std::unique_ptr<SearchResult>> Search(const Scope* scope,
                                                             const std::string& index_name,
                                                             const SearchRequest& request,
                                                             const SearchOptions& opts) = 0;
  // `query` may be null, which is refused.
  virtual base::Result<std::unique_ptr<SearchResult>> SearchQuery(
      const std::string& index_name, const std::shared_ptr<const search::Query>& query,
      const SearchOptions& opts) = 0;
};

class SearchProviderCore : public SearchProvider {
 public:
  SearchProviderCore(std::shared_ptr<SearchProviderCoreProvider> provider,
                     std::shared_ptr<const hdcore::RetryStrategy> retry_strategy_wrapper,
                     std::chrono::nanoseconds search_timeout, std::shared_ptr<TracerWrapper> tracer)
      : provider_(std::move(provider)),
        retry_strategy_wrapper_(std::move(retry_strategy_wrapper)),
        search_timeout_(search_timeout),
        tracer_(std::move(tracer)) {}

  // An absent query becomes a MatchNoneQuery; "showrequest" false is sent.
  base::Result<std::unique_ptr<SearchResult>> Search(const Scope* scope,
                                                     const std::string& index_name,
                                                     const SearchRequest& request,
                                                     const SearchOptions& opts) override;
  base::Result<std::unique_ptr<SearchResult>> SearchQuery(
      const std::string& index_name, const std::shared_ptr<const search::Query>& query,
      const SearchOptions& opts) override;

 private:
  base::Result<std::unique_ptr<SearchResult>> Execute(const Scope* scope,
                                                      const std::string& index_name,
                                                      const search::Query* query,
                                                      const vector::Search* vector_search,
                                                      bool legacy, const SearchOptions& opts);

  std::shared_ptr<SearchProviderCoreProvider> provider_;
  std::shared_ptr<const hdcore::RetryStrategy> retry_strategy_wrapper_;
  std::chrono::nanoseconds search_timeout_;
  std::shared_ptr<TracerWrapper> tracer_;
};

}  // namespace hdsdk
