#include "hdsdk/search_rpc_mapping.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace hdsdk::search {
namespace {

TEST(SearchRpcMappingTest, QueryKinds) {
  // Only the match text: every other field absent.
  MatchQuery plain("anna");
  auto m = MapQueryToRpc(&plain);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  ASSERT_EQ(m->query_case(), rpc::Query::kMatchQuery);
  EXPECT_EQ(m->match_query().value(), "anna");
  EXPECT_FALSE(m->match_query().has_field() || m->match_query().has_boost() ||
               m->match_query().has_analyzer() || m->match_query().has_fuzziness() ||
               m->match_query().has_operator_() || m->match_query().has_prefix_length());

  struct OperatorCase {
    const char* text;
    bool present;
    rpc::MatchQuery::Operator op;
  };
  for (const OperatorCase& c : {OperatorCase{"and", true, rpc::MatchQuery::OPERATOR_AND},
                                OperatorCase{"or", true, rpc::MatchQuery::OPERATOR_OR},
                                OperatorCase{"AND", false, {}}, OperatorCase{"xor", false, {}}}) {
    MatchQuery q("x");
    q.operator_ = c.text;
    q.fuzziness = 2;
    q.prefixLength = 1;
    q.analyzer = "en";
    auto got = MapQueryToRpc(&q);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->match_query().has_operator_(), c.present) << c.text;
    if (c.present) {
      EXPECT_EQ(got->match_query().operator_(), c.op) << c.text;
    }
    EXPECT_EQ(got->match_query().fuzziness(), 2u);
    EXPECT_EQ(got->match_query().prefix_length(), 1u);
    EXPECT_EQ(got->match_query().analyzer(), "en");
  }

  // Boost always present on a boolean query, 0 when never set.
  BooleanQuery b;
  auto must = std::make_shared<ConjunctionQuery>();
  must->conjuncts = {std::make_shared<TermQuery>("t")};
  must->boost = 2;
  b.Must = must;
  auto should = std::make_shared<DisjunctionQuery>();
  should->min = 1;
  b.Should = should;
  b.shouldMin = 5;
  auto got = MapQueryToRpc(&b);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->boolean_query().has_boost());
  EXPECT_EQ(got->boolean_query().boost(), 0);
  EXPECT_EQ(got->boolean_query().must().boost(), 2);
  EXPECT_EQ(got->boolean_query().must().queries(0).term_query().term(), "t");
  EXPECT_EQ(got->boolean_query().should().minimum(), 1u) << "shouldMin is not sent";
  EXPECT_FALSE(got->boolean_query().has_must_not());

  // Inclusiveness as set, one true and one false.
  TermRangeQuery range;
  range.inclusiveMin = true;
  range.inclusiveMax = false;
  range.term = "not sent";
  range.min = "a";
  got = MapQueryToRpc(&range);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->term_range_query().has_inclusive_min() &&
              got->term_range_query().inclusive_min());
  EXPECT_TRUE(got->term_range_query().has_inclusive_max() &&
              !got->term_range_query().inclusive_max());
  EXPECT_EQ(got->term_range_query().min(), "a");
  EXPECT_FALSE(got->term_range_query().has_max());

  // Coordinates come longitude first; the message has latitude first.
  GeoDistanceQuery geo({2.35, 48.85}, "10km");
  geo.field = "where";
  got = MapQueryToRpc(&geo);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->geo_distance_query().center().latitude(), 48.85);
  EXPECT_EQ(got->geo_distance_query().center().longitude(), 2.35);
  EXPECT_EQ(got->geo_distance_query().distance(), "10km");
  EXPECT_EQ(got->geo_distance_query().field(), "where");
  GeoPolygonQuery poly({{1, 2}, {3, 4}, {5, 6}});
  got = MapQueryToRpc(&poly);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->geo_polygon_query().vertices_size(), 3);
  EXPECT_EQ(got->geo_polygon_query().vertices(2).latitude(), 6);

  // Nesting keeps its order at any depth.
  auto either = std::make_shared<DisjunctionQuery>(std::vector<std::shared_ptr<const Query>>{
      std::make_shared<TermQuery>("one"), std::make_shared<TermQuery>("two")});
  ConjunctionQuery both({std::make_shared<MatchAllQuery>(), either});
  got = MapQueryToRpc(&both);
  ASSERT_TRUE(got.ok());
  const auto& c = got->conjunction_query();
  ASSERT_EQ(c.queries_size(), 2);
  EXPECT_EQ(c.queries(0).query_case(), rpc::Query::kMatchAllQuery);
  EXPECT_EQ(c.queries(1).disjunction_query().queries(1).term_query().term(), "two");

  // The date range query sends neither inclusiveness flag.
  DateRangeQuery dates;
  dates.start = "2024-01-01";
  dates.inclusiveStart = true;
  dates.dateTimeParser = "iso";
  got = MapQueryToRpc(&dates);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->date_range_query().start_date(), "2024-01-01");
  EXPECT_EQ(got->date_range_query().date_time_parser(), "iso");
  EXPECT_FALSE(got->date_range_query().has_end_date());

  DocIDQuery ids({"a", "b"});
  ids.boost = 3;
  got = MapQueryToRpc(&ids);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->doc_id_query().ids_size(), 2);
  EXPECT_EQ(got->doc_id_query().boost(), 3);
}

// A kind the mapping does not know, at the top or nested.
struct VectorLikeQuery : Query {
  std::string MarshalJSON() const override { return "{}"; }
};

TEST(SearchRpcMappingTest, UnknownKindsAreRefused) {
  VectorLikeQuery odd;
  EXPECT_EQ(MapQueryToRpc(&odd).error().Message(), "invalid query option specified");
  EXPECT_EQ(MapQueryToRpc(nullptr).error().Message(), "invalid query option specified");
  ConjunctionQuery nested({std::make_shared<MatchAllQuery>(), std::make_shared<VectorLikeQuery>()});
  EXPECT_EQ(MapQueryToRpc(&nested).error().Message(), "invalid query option specified");

  EXPECT_EQ(MapSortToRpc({std::make_shared<SearchSortScore>(), nullptr}).error().Message(),
            "invalid sort option specified");
  EXPECT_EQ(MapFacetsToRpc({{"f", nullptr}}).error().Message(), "invalid facet option specified");
}

TEST(SearchRpcMappingTest, SortsInOrder) {
  EXPECT_TRUE(MapSortToRpc({})->empty());
  auto field = std::make_shared<SearchSortField>("name");
  field->desc = true;
  field->missing = "last";
  field->mode = "min";
  field->sortType = "string";
  auto geo = std::make_shared<SearchSortGeoDistance>("where", Coordinate{2.35, 48.85});
  geo->unit = "km";
  auto id = std::make_shared<SearchSortID>();
  id->desc = true;
  auto sorts = MapSortToRpc({field, geo, id, std::make_shared<SearchSortScore>()});
  ASSERT_TRUE(sorts.ok());
  ASSERT_EQ(sorts->size(), 4u);
  const auto& f = (*sorts)[0].field_sorting();
  EXPECT_EQ(f.field(), "name");
  EXPECT_TRUE(f.descending());
  EXPECT_EQ(f.missing(), "last");
  EXPECT_EQ(f.mode(), "min");
  EXPECT_EQ(f.type(), "string");
  EXPECT_EQ((*sorts)[1].geo_distance_sorting().center().latitude(), 48.85);
  EXPECT_EQ((*sorts)[1].geo_distance_sorting().unit(), "km");
  EXPECT_TRUE((*sorts)[2].id_sorting().descending());
  EXPECT_EQ((*sorts)[3].sorting_case(), rpc::Sorting::kScoreSorting);
}

TEST(SearchRpcMappingTest, FacetsAndTheirNarrowing) {
  EXPECT_TRUE(MapFacetsToRpc({})->empty());
  auto facets = MapFacetsToRpc({{"max", std::make_shared<TermFacet>("type", 4294967295u)}});
  ASSERT_TRUE(facets.ok()) << facets.error().Message();
  EXPECT_EQ(facets->at("max").term_facet().size(), 4294967295u);
  EXPECT_EQ(MapFacetsToRpc({{"over", std::make_shared<TermFacet>("type", 4294967296u)}})
                .error()
                .Message(),
            "value: 4294967296 overflows uint32");

  auto numeric = std::make_shared<NumericFacet>("price", 3);
  numeric->NumericRanges = {{"wide", 0.1, 1e40}, {"low", -1e40, 0}};
  auto dates = std::make_shared<DateFacet>("when", 2);
  dates->DateRanges = {{"open", "", "2024-01-01"}};
  facets = MapFacetsToRpc({{"n", numeric}, {"d", dates}});
  ASSERT_TRUE(facets.ok());
  const auto& n = facets->at("n").numeric_range_facet();
  ASSERT_EQ(n.numeric_ranges_size(), 2);
  EXPECT_EQ(n.numeric_ranges(0).min(), 0.1f);
  EXPECT_EQ(n.numeric_ranges(0).max(), std::numeric_limits<float>::infinity());
  EXPECT_EQ(n.numeric_ranges(1).min(), -std::numeric_limits<float>::infinity());
  EXPECT_TRUE(n.numeric_ranges(1).has_max()) << "bounds are always present";
  const auto& d = facets->at("d").date_range_facet();
  EXPECT_TRUE(d.date_ranges(0).has_start());
  EXPECT_EQ(d.date_ranges(0).start(), "");
  EXPECT_EQ(d.date_ranges(0).end(), "2024-01-01");
}

}  // namespace
}  // namespace hdsdk::search
