#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The SDK's full-text search queries, sorts and facets. Each kind keeps its
// settings as public members (an unset optional is left out of a request)
// and writes its JSON form for the search service's HTTP body. Objects are
// not changed once handed to a search.
namespace hdsdk::search {

// A point as longitude, then latitude.
using Coordinate = std::array<double, 2>;

// A search query of any kind; its JSON form is the request's "query".
class Query {
 public:
  virtual ~Query() = default;
  // The JSON text of the query.
  virtual std::string MarshalJSON() const = 0;
};

// The optional settings most query kinds share.
struct FieldAndBoost {
  std::optional<std::string> field;
  std::optional<float> boost;
};

struct BooleanFieldQuery : Query, FieldAndBoost {
  explicit BooleanFieldQuery(bool val) : val(val) {}
  std::string MarshalJSON() const override;
  bool val;
};

struct ConjunctionQuery : Query {
  explicit ConjunctionQuery(std::vector<std::shared_ptr<const Query>> conjuncts = {})
      : conjuncts(std::move(conjuncts)) {}
  std::string MarshalJSON() const override;
  std::vector<std::shared_ptr<const Query>> conjuncts;
  std::optional<float> boost;
};

struct DisjunctionQuery : Query {
  explicit DisjunctionQuery(std::vector<std::shared_ptr<const Query>> disjuncts = {})
      : disjuncts(std::move(disjuncts)) {}
  std::string MarshalJSON() const override;
  std::vector<std::shared_ptr<const Query>> disjuncts;
  std::optional<float> boost;
  std::optional<uint32_t> min;
};

struct BooleanQuery : Query {
  std::string MarshalJSON() const override;
  std::shared_ptr<const ConjunctionQuery> Must;
  std::shared_ptr<const DisjunctionQuery> Should;
  std::shared_ptr<const DisjunctionQuery> MustNot;
  float Boost = 0;
  std::optional<uint32_t> shouldMin;
};

struct DateRangeQuery : Query, FieldAndBoost {
  std::string MarshalJSON() const override;
  std::optional<std::string> start;
  std::optional<bool> inclusiveStart;
  std::optional<std::string> end;
  std::optional<bool> inclusiveEnd;
  std::optional<std::string> dateTimeParser;
};

struct DocIDQuery : Query, FieldAndBoost {
  explicit DocIDQuery(std::vector<std::string> ids) : ids(std::move(ids)) {}
  std::string MarshalJSON() const override;
  std::vector<std::string> ids;
};

struct GeoBoundingBoxQuery : Query, FieldAndBoost {
  GeoBoundingBoxQuery(Coordinate top_left, Coordinate bottom_right)
      : topLeft(top_left), bottomRight(bottom_right) {}
  std::string MarshalJSON() const override;
  Coordinate topLeft;
  Coordinate bottomRight;
};

struct GeoDistanceQuery : Query, FieldAndBoost {
  GeoDistanceQuery(Coordinate location, std::string distance)
      : location(location), distance(std::move(distance)) {}
  std::string MarshalJSON() const override;
  Coordinate location;
  std::string distance;  // with its unit: "10km"
};

struct GeoPolygonQuery : Query, FieldAndBoost {
  explicit GeoPolygonQuery(std::vector<Coordinate> points) : polyPoints(std::move(points)) {}
  std::string MarshalJSON() const override;
  std::vector<Coordinate> polyPoints;
};

struct MatchAllQuery : Query {
  std::string MarshalJSON() const override;
};

// Matches nothing: {"match_none":null}. Sent with a vector search alone.
struct MatchNoneQuery : Query {
  std::string MarshalJSON() const override;
};

struct MatchPhraseQuery : Query, FieldAndBoost {
  explicit MatchPhraseQuery(std::string phrase) : matchPhrase(std::move(phrase)) {}
  std::string MarshalJSON() const override;
  std::string matchPhrase;
  std::optional<std::string> analyzer;
};

// Analysed text, in one field when given.
struct MatchQuery : Query, FieldAndBoost {
  explicit MatchQuery(std::string match) : match(std::move(match)) {}
  MatchQuery& Field(std::string f) {
    field = std::move(f);
    return *this;
  }
  std::string MarshalJSON() const override;
  std::string match;
  std::optional<std::string> analyzer;
  std::optional<uint64_t> prefixLength;
  std::optional<uint64_t> fuzziness;
  std::optional<std::string> operator_;  // "or" or "and"
};

struct NumericRangeQuery : Query, FieldAndBoost {
  std::string MarshalJSON() const override;
  std::optional<float> min;
  std::optional<bool> inclusiveMin;
  std::optional<float> max;
  std::optional<bool> inclusiveMax;
};

struct PhraseQuery : Query, FieldAndBoost {
  explicit PhraseQuery(std::vector<std::string> terms) : terms(std::move(terms)) {}
  std::string MarshalJSON() const override;
  std::vector<std::string> terms;
};

struct PrefixQuery : Query, FieldAndBoost {
  explicit PrefixQuery(std::string prefix) : prefix(std::move(prefix)) {}
  std::string MarshalJSON() const override;
  std::string prefix;
};

// The query-string syntax.
struct QueryStringQuery : Query {
  explicit QueryStringQuery(std::string query) : query(std::move(query)) {}
  std::string MarshalJSON() const override;
  std::string query;
  std::optional<float> boost;
};

struct RegexpQuery : Query, FieldAndBoost {
  explicit RegexpQuery(std::string regexp) : regexp(std::move(regexp)) {}
  std::string MarshalJSON() const override;
  std::string regexp;
};

struct TermQuery : Query, FieldAndBoost {
  explicit TermQuery(std::string term) : term(std::move(term)) {}
  std::string MarshalJSON() const override;
  std::string term;
  std::optional<uint64_t> prefixLength;
  std::optional<uint64_t> fuzziness;
};

struct TermRangeQuery : Query, FieldAndBoost {
  std::string MarshalJSON() const override;
  std::optional<std::string> term;
  std::optional<std::string> min;
  std::optional<bool> inclusiveMin;
  std::optional<std::string> max;
  std::optional<bool> inclusiveMax;
};

struct WildcardQuery : Query, FieldAndBoost {
  explicit WildcardQuery(std::string wildcard) : wildcard(std::move(wildcard)) {}
  std::string MarshalJSON() const override;
  std::string wildcard;
};

// One order of the hits; its JSON form is an element of "sort".
class Sort {
 public:
  virtual ~Sort() = default;
  virtual std::string MarshalJSON() const = 0;
};

struct SearchSortField : Sort {
  explicit SearchSortField(std::string field) : field(std::move(field)) {}
  std::string MarshalJSON() const override;
  std::string by = "field";
  std::string field;
  std::string sortType;
  std::string mode;
  std::string missing;
  bool desc = false;
};

struct SearchSortID : Sort {
  std::string MarshalJSON() const override;
  std::string by = "id";
  bool desc = false;
};

struct SearchSortGeoDistance : Sort {
  SearchSortGeoDistance(std::string field, Coordinate location)
      : field(std::move(field)), location(location) {}
  std::string MarshalJSON() const override;
  std::string by = "geo_distance";
  std::string field;
  Coordinate location;
  std::string unit;
  bool desc = false;
};

struct SearchSortScore : Sort {
  std::string MarshalJSON() const override;
  std::string by = "score";
  bool desc = false;
};

// One facet of a search; its JSON form is a member of "facets".
class Facet {
 public:
  virtual ~Facet() = default;
  virtual std::string MarshalJSON() const = 0;
};

struct TermFacet : Facet {
  TermFacet(std::string field, uint64_t size) : Field(std::move(field)), Size(size) {}
  std::string MarshalJSON() const override;
  std::string Field;
  uint64_t Size;
};

struct NumericRange {
  std::string Name;
  double Start = 0;
  double End = 0;
};

struct NumericFacet : Facet {
  NumericFacet(std::string field, uint64_t size) : Field(std::move(field)), Size(size) {}
  std::string MarshalJSON() const override;
  std::string Field;
  uint64_t Size;
  std::vector<NumericRange> NumericRanges;
};

struct DateRange {
  std::string Name;
  std::string Start;  // empty: open
  std::string End;
};

struct DateFacet : Facet {
  DateFacet(std::string field, uint64_t size) : Field(std::move(field)), Size(size) {}
  std::string MarshalJSON() const override;
  std::string Field;
  uint64_t Size;
  std::vector<DateRange> DateRanges;
};

}  // namespace hdsdk::search
