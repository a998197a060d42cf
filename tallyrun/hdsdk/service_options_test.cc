#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "hdsdk/cluster.h"
#include "hdsdk/compressor.h"
#include "hdsdk/errors.h"
#include "hdsdk/search_options.h"
#include "hdsdk/view_options.h"

namespace hdsdk {
namespace {

using nlohmann::json;
using Values = std::map<std::string, std::vector<std::string>>;

TEST(ViewOptionsTest, URLValues) {
  struct Case {
    const char* name;
    ViewOptions opts;
    Values want;
  };
  std::vector<Case> cases;
  cases.push_back({"defaults", {}, {{"reduce", {"false"}}}});
  ViewOptions grouped;
  grouped.Reduce = true;
  grouped.Group = true;
  grouped.GroupLevel = 2;
  cases.push_back(
      {"reduce", grouped, {{"reduce", {"true"}}, {"group", {"true"}}, {"group_level", {"2"}}}});
  ViewOptions no_reduce;
  no_reduce.GroupLevel = 2;
  no_reduce.Group = true;
  cases.push_back({"group without reduce", no_reduce, {{"reduce", {"false"}}}});
  ViewOptions start;
  start.StartKey = "\"a\"";
  cases.push_back(
      {"start key",
       start,
       {{"reduce", {"false"}}, {"startkey", {"\"a\"\n"}}, {"inclusive_end", {"false"}}}});
  ViewOptions raw;
  raw.Raw = {{"reduce", "true"}};
  cases.push_back({"raw overrides", raw, {{"reduce", {"true"}}}});
  ViewOptions all;
  all.ScanConsistency = ViewScanConsistency::UpdateAfter;
  all.Skip = 3;
  all.Limit = 7;
  all.Order = ViewOrdering::Descending;
  all.Key = R"({"a": "<&>"})";
  all.Keys = {"1", R"("x")"};
  all.EndKey = "[1, 2]";
  all.InclusiveEnd = true;
  all.StartKeyDocID = "s";
  all.EndKeyDocID = "e";
  all.OnError = ViewErrorMode::Stop;
  all.Debug = true;
  cases.push_back({"all",
                   all,
                   {{"stale", {"update_after"}},
                    {"skip", {"3"}},
                    {"limit", {"7"}},
                    {"descending", {"true"}},
                    {"reduce", {"false"}},
                    {"key", {"{\"a\":\"<&>\"}\n"}},
                    {"keys", {"[1,\"x\"]\n"}},
                    {"endkey", {"[1,2]\n"}},
                    {"inclusive_end", {"true"}},
                    {"startkey_docid", {"s"}},
                    {"endkey_docid", {"e"}},
                    {"on_error", {"stop"}},
                    {"debug", {"true"}}}});
  for (const Case& c : cases) {
    auto got = c.opts.toURLValues();
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(ViewOptionsTest, RefusalsAndNamespaces) {
  ViewOptions stale;
  stale.ScanConsistency = static_cast<ViewScanConsistency>(4);
  EXPECT_EQ(stale.toURLValues().error().Message(), "invalid arguments: unexpected stale option");
  EXPECT_TRUE(base::Is(stale.toURLValues().error(), ErrInvalidArgument));
  ViewOptions order;
  order.Order = static_cast<ViewOrdering>(3);
  EXPECT_EQ(order.toURLValues().error().Message(), "invalid arguments: unexpected order option");
  ViewOptions on_error;
  on_error.OnError = static_cast<ViewErrorMode>(9);
  EXPECT_EQ(on_error.toURLValues().error().Message(),
            "invalid arguments: unexpected onerror option");
  ViewOptions bad_key;
  bad_key.Key = "{nope";
  EXPECT_FALSE(bad_key.toURLValues().ok());

  EXPECT_EQ(DesignDocumentNameFor(DesignDocumentNamespace::Development, "ddoc"), "dev_ddoc");
  EXPECT_EQ(DesignDocumentNameFor(DesignDocumentNamespace::Development, "dev_ddoc"), "dev_ddoc");
  EXPECT_EQ(DesignDocumentNameFor(DesignDocumentNamespace::Production, "dev_ddoc"), "ddoc");
  EXPECT_EQ(DesignDocumentNameFor(DesignDocumentNamespace::Production, "dev_"), "");
  EXPECT_EQ(DesignDocumentNameFor(static_cast<DesignDocumentNamespace>(5), "d"), "dev_d");
}

TEST(SearchOptionsTest, Members) {
  struct Case {
    const char* name;
    SearchOptions opts;
    json want;
  };
  std::vector<Case> cases;
  cases.push_back({"defaults", {}, json::object()});
  SearchOptions paged;
  paged.Limit = 10;
  paged.Skip = 20;
  cases.push_back({"paging", paged, {{"size", 10}, {"from", 20}}});
  SearchOptions nb;
  nb.ScanConsistency = SearchScanConsistency::NotBounded;
  cases.push_back({"not bounded", nb, {{"ctl", {{"consistency", {{"level", ""}}}}}}});
  SearchOptions at_plus;
  auto state = std::make_shared<MutationState>();
  state->Add({MutationToken(hdcore::MutationToken{12, 345, 6}, "default")});
  at_plus.ConsistentWith = state;
  cases.push_back(
      {"at plus",
       at_plus,
       {{"ctl",
         {{"consistency", {{"level", "at_plus"}, {"vectors", {{"idx", {{"12/345", 6}}}}}}}}}}});
  SearchOptions raw;
  raw.Limit = 10;
  raw.Raw = std::map<std::string, std::string>{{"size", "5"}, {"collections", "[\"x\"]"}};
  raw.Collections = {"c1"};
  cases.push_back({"raw", raw, {{"size", 5}, {"collections", {"c1"}}}});
  SearchOptions highlight;
  highlight.Highlight = std::make_shared<SearchHighlightOptions>();
  cases.push_back({"highlight", highlight, {{"highlight", {{"style", ""}}}}});
  SearchOptions rest;
  rest.Explain = true;
  rest.Fields = {"a"};
  auto score = std::make_shared<search::SearchSortScore>();
  score->desc = true;
  rest.Sort = {score, std::make_shared<search::SearchSortField>("f")};
  rest.Facets = std::map<std::string, std::shared_ptr<const search::Facet>>{
      {"types", std::make_shared<search::TermFacet>("type", 3)}};
  rest.DisableScoring = true;
  rest.IncludeLocations = true;
  cases.push_back(
      {"rest",
       rest,
       {{"explain", true},
        {"fields", {"a"}},
        {"sort", {{{"by", "score"}, {"desc", true}}, {{"by", "field"}, {"field", "f"}}}},
        {"facets", {{"types", {{"field", "type"}, {"size", 3}}}}},
        {"score", "none"},
        {"includeLocations", true}}});
  for (const Case& c : cases) {
    auto got = c.opts.toMap("idx");
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }

  SearchOptions both = nb;
  both.ConsistentWith = state;
  EXPECT_EQ(both.toMap("idx").error().Message(),
            "invalid arguments: ScanConsistency and ConsistentWith must be used exclusively");
  SearchOptions bad;
  bad.ScanConsistency = static_cast<SearchScanConsistency>(2);
  EXPECT_EQ(bad.toMap("idx").error().Message(), "invalid arguments: unexpected consistency option");
  EXPECT_TRUE(base::Is(bad.toMap("idx").error(), ErrInvalidArgument));
}

// The cluster's compression settings reach the compressor as they are.
TEST(CompressorTest, SettingsAreCopiedUnchanged) {
  const std::string text(200, 'a');
  struct Case {
    bool disabled;
    uint32_t min_size;
    double min_ratio;
    bool compressed;  // of 200 repeated bytes
  };
  for (const Case& c : {Case{false, 0, 0, false},       // ratio 0: nothing qualifies
                        Case{false, 0, 1.5, true},      // a ratio above 1 stays
                        Case{false, 200, 0.83, false},  // not longer than the minimum
                        Case{false, 199, 0.83, true}, Case{true, 0, 1.5, false}}) {
    CompressionConfig cc;
    cc.Disabled = c.disabled;
    cc.MinSize = c.min_size;
    cc.MinRatio = c.min_ratio;
    const Compressor comp = Compressor::FromConfig(cc);
    EXPECT_EQ(comp.CompressionEnabled, !c.disabled);
    EXPECT_EQ(comp.CompressionMinSize, c.min_size);
    EXPECT_EQ(comp.CompressionMinRatio, c.min_ratio);
    EXPECT_EQ(comp.Compress(text).second, c.compressed) << c.min_size << " " << c.min_ratio;
  }
}

}  // namespace
}  // namespace hdsdk
