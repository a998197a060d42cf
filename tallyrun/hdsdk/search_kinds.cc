#include "hdsdk/search_kinds.h"

#include <nlohmann/json.hpp>

namespace hdsdk::search {

namespace {

using nlohmann::json;

template <typename T>
void Put(json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}

json WithFieldAndBoost(json j, const FieldAndBoost& fb) {
  Put(j, "field", fb.field);
  Put(j, "boost", fb.boost);
  return j;
}

json Queries(const std::vector<std::shared_ptr<const Query>>& qs) {
  json out = json::array();
  for (const auto& q : qs) out.push_back(q ? json::parse(q->MarshalJSON()) : json(nullptr));
  return out;
}

json Point(const Coordinate& c) { return json::array({c[0], c[1]}); }

json OptionalMembers(json j) {
  for (auto it = j.begin(); it != j.end();) {
    it = (it->is_string() && it->get<std::string>().empty()) ? j.erase(it) : std::next(it);
  }
  return j;
}

}  // namespace

std::string BooleanFieldQuery::MarshalJSON() const {
  return WithFieldAndBoost({{"bool", val}}, *this).dump();
}

std::string ConjunctionQuery::MarshalJSON() const {
  json j = {{"conjuncts", Queries(conjuncts)}};
  Put(j, "boost", boost);
  return j.dump();
}

std::string DisjunctionQuery::MarshalJSON() const {
  json j = {{"disjuncts", Queries(disjuncts)}};
  Put(j, "boost", boost);
  Put(j, "min", min);
  return j.dump();
}

std::string BooleanQuery::MarshalJSON() const {
  json j = json::object();
  if (Must) j["must"] = json::parse(Must->MarshalJSON());
  if (Should) {
    json should = json::parse(Should->MarshalJSON());
    if (shouldMin) should["min"] = *shouldMin;
    j["should"] = std::move(should);
  }
  if (MustNot) j["must_not"] = json::parse(MustNot->MarshalJSON());
  if (Boost != 0) j["boost"] = Boost;
  return j.dump();
}

std::string DateRangeQuery::MarshalJSON() const {
  json j = json::object();
  Put(j, "start", start);
  Put(j, "inclusive_start", inclusiveStart);
  Put(j, "end", end);
  Put(j, "inclusive_end", inclusiveEnd);
  Put(j, "datetime_parser", dateTimeParser);
  return WithFieldAndBoost(std::move(j), *this).dump();
}

std::string DocIDQuery::MarshalJSON() const {
  return WithFieldAndBoost({{"ids", ids}}, *this).dump();
}

std::string GeoBoundingBoxQuery::MarshalJSON() const {
  return WithFieldAndBoost({{"top_left", Point(topLeft)}, {"bottom_right", Point(bottomRight)}},
                           *this)
      .dump();
}

std::string GeoDistanceQuery::MarshalJSON() const {
  return WithFieldAndBoost({{"location", Point(location)}, {"distance", distance}}, *this).dump();
}

std::string GeoPolygonQuery::MarshalJSON() const {
  json points = json::array();
  for (const Coordinate& c : polyPoints) points.push_back(Point(c));
  return WithFieldAndBoost({{"polygon_points", std::move(points)}}, *this).dump();
}

std::string MatchAllQuery::MarshalJSON() const { return R"({"match_all":null})"; }

std::string MatchNoneQuery::MarshalJSON() const { return R"({"match_none":null})"; }

std::string MatchPhraseQuery::MarshalJSON() const {
  json j = {{"match_phrase", matchPhrase}};
  Put(j, "analyzer", analyzer);
  return WithFieldAndBoost(std::move(j), *this).dump();
}

std::string MatchQuery::MarshalJSON() const {
  json j = {{"match", match}};
  Put(j, "analyzer", analyzer);
  Put(j, "prefix_length", prefixLength);
  Put(j, "fuzziness", fuzziness);
  Put(j, "operator", operator_);
  return WithFieldAndBoost(std::move(j), *this).dump();
}

std::string NumericRangeQuery::MarshalJSON() const {
  json j = json::object();
  Put(j, "min", min);
  Put(j, "inclusive_min", inclusiveMin);
  Put(j, "max", max);
  Put(j, "inclusive_max", inclusiveMax);
  return WithFieldAndBoost(std::move(j), *this).dump();
}

std::string PhraseQuery::MarshalJSON() const {
  return WithFieldAndBoost({{"terms", terms}}, *this).dump();
}

std::string PrefixQuery::MarshalJSON() const {
  return WithFieldAndBoost({{"prefix", prefix}}, *this).dump();
}

std::string QueryStringQuery::MarshalJSON() const {
  json j = {{"query", query}};
  Put(j, "boost", boost);
  return j.dump();
}

std::string RegexpQuery::MarshalJSON() const {
  return WithFieldAndBoost({{"regexp", regexp}}, *this).dump();
}

std::string TermQuery::MarshalJSON() const {
  json j = {{"term", term}};
  Put(j, "prefix_length", prefixLength);
  Put(j, "fuzziness", fuzziness);
  return WithFieldAndBoost(std::move(j), *this).dump();
}

std::string TermRangeQuery::MarshalJSON() const {
  json j = json::object();
  Put(j, "term", term);
  Put(j, "min", min);
  Put(j, "inclusive_min", inclusiveMin);
  Put(j, "max", max);
  Put(j, "inclusive_max", inclusiveMax);
  return WithFieldAndBoost(std::move(j), *this).dump();
}

std::string WildcardQuery::MarshalJSON() const {
  return WithFieldAndBoost({{"wildcard", wildcard}}, *this).dump();
}

std::string SearchSortField::MarshalJSON() const {
  json j = OptionalMembers(
      {{"by", by}, {"field", field}, {"type", sortType}, {"mode", mode}, {"missing", missing}});
  if (desc) j["desc"] = true;
  return j.dump();
}

std::string SearchSortID::MarshalJSON() const {
  json j = {{"by", by}};
  if (desc) j["desc"] = true;
  return j.dump();
}

std::string SearchSortGeoDistance::MarshalJSON() const {
  json j = OptionalMembers({{"by", by}, {"field", field}, {"unit", unit}});
  j["location"] = Point(location);
  if (desc) j["desc"] = true;
  return j.dump();
}

std::string SearchSortScore::MarshalJSON() const {
  json j = {{"by", by}};
  if (desc) j["desc"] = true;
  return j.dump();
}

std::string TermFacet::MarshalJSON() const { return json{{"field", Field}, {"size", Size}}.dump(); }

std::string NumericFacet::MarshalJSON() const {
  json ranges = json::array();
  for (const NumericRange& r : NumericRanges) {
    ranges.push_back({{"name", r.Name}, {"min", r.Start}, {"max", r.End}});
  }
  return json{{"field", Field}, {"size", Size}, {"numeric_ranges", std::move(ranges)}}.dump();
}

std::string DateFacet::MarshalJSON() const {
  json ranges = json::array();
  for (const DateRange& r : DateRanges) {
    ranges.push_back(OptionalMembers({{"name", r.Name}, {"start", r.Start}, {"end", r.End}}));
  }
  return json{{"field", Field}, {"size", Size}, {"date_ranges", std::move(ranges)}}.dump();
}

}  // namespace hdsdk::search
