#include "hdsdk/kv_results.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "hdcore/memd/codes.h"
#include "hdsdk/errors.h"

namespace hdsdk {
namespace {

using Json = nlohmann::json;

TEST(PathPartsTest, CutsPathsIntoParts) {
  struct Case {
    std::string path;
    std::vector<std::pair<std::string, bool>> want;
  };
  const std::vector<Case> cases = {
      {"a.b", {{"a", false}, {"b", false}}},
      {"tags[0]", {{"tags", true}}},
      {"a.list[2].name", {{"a", false}, {"list", true}, {"name", false}}},
      {"x[0][1]", {{"x", true}, {"", true}}},
      {".a", {{"", false}, {"a", false}}},
      {"a[b.c", {{"a[b.", false}, {"c", false}}},
      {"a[b", {{"a[b", false}}},
      {"`a.b`", {{"a.b", false}}},
      {"`a.b`.c", {{"a.b", false}, {"c", false}}},
      {"x.`[0]`[1]", {{"x", false}, {"[0]", true}}},
      {"`x``y`", {{"x`y", false}}},
      {"`open.end", {{"open.end", false}}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, bool>> got;
    for (const SubdocPath& p : PathParts(c.path)) got.emplace_back(p.path, p.isArray);
    EXPECT_EQ(got, c.want) << c.path;
  }
}

std::shared_ptr<const Transcoder> JSON() { return std::make_shared<JSONTranscoder>(); }

LookupInPartial Ok(std::string data) { return {std::move(data), base::Error(), 0xc5}; }

Json ContentOf(const GetResult& r) {
  Json v;
  EXPECT_FALSE(r.Content(&v));
  return v;
}

TEST(GetResultTest, ProjectsPerPathLookupsAndSkipsFailedPaths) {
  GetResult r(1, JSON(), kJSONFormatFlags, "");
  ASSERT_FALSE(r.fromSubDoc(
      {"a.b", "c", "missing", "a.d", "tags[0]", "tags[1]"},
      {Ok("1"), Ok("\"x\""), {"", ErrPathNotFound, 0xc5}, Ok("true"), Ok("\"t0\""), Ok("\"t1\"")}));
  EXPECT_EQ(ContentOf(r), Json::parse(R"({"a":{"b":1,"d":true},"c":"x","tags":["t0","t1"]})"));
}

TEST(GetResultTest, ProjectsFromTheWholeDocument) {
  const std::string doc = R"({"a":{"b":[10,{"c":3}]},"x.y":5,"z":1})";
  GetResult r(1, JSON(), kJSONFormatFlags, "");
  ASSERT_FALSE(r.fromFullProjection({Ok(doc)}, {"a.b[1].c", "x.y", "nope"}));
  EXPECT_EQ(ContentOf(r), Json::parse(R"({"a":{"b":[{"c":3}]},"x":{"y":5},"nope":null})"));

  GetResult whole(1, JSON(), kJSONFormatFlags, "");
  ASSERT_FALSE(whole.fromFullProjection({Ok(doc)}, {}));
  EXPECT_EQ(whole.contents(), doc);

  base::Error err = whole.fromFullProjection({Ok(doc), Ok(doc)}, {"z"});
  EXPECT_TRUE(base::Is(err, ErrInvalidArgument));
  EXPECT_NE(err.Message().find("fromFullProjection should only be called with 1 subdoc result"),
            std::string::npos);
  EXPECT_TRUE(base::Is(whole.fromFullProjection({{"", ErrDocumentNotFound, 0}}, {"z"}),
                       ErrDocumentNotFound));
}

TEST(GetResultTest, Expiry) {
  GetResult none(1, JSON(), 0, "{}");
  EXPECT_FALSE(none.Expiry().has_value());
  EXPECT_EQ(none.ExpiryTime(), ExpiryTime{});
  GetResult never(1, JSON(), 0, "{}", ExpiryTime{});
  ASSERT_TRUE(never.Expiry().has_value());
  EXPECT_EQ(never.Expiry()->count(), 0);
  GetResult soon(1, JSON(), 0, "{}", std::chrono::system_clock::now() + std::chrono::hours(1));
  EXPECT_GT(*soon.Expiry(), std::chrono::minutes(59));
  GetResult past(1, JSON(), 0, "{}", std::chrono::system_clock::now() - std::chrono::hours(1));
  EXPECT_LT(past.Expiry()->count(), 0);
}

TEST(LookupInResultTest, ContentAtAndExists) {
  const uint8_t exists_op = hdcore::memd::CmdSubDocExists;
  LookupInResult r(7, {Ok("\"s\""),
                       {"false", base::Error(), exists_op},
                       {"", ErrPathNotFound, 0xc5},
                       {"true", base::Error(), exists_op}});
  EXPECT_EQ(r.Cas(), 7u);
  std::string raw;
  ASSERT_FALSE(r.ContentAt(0, &raw));
  EXPECT_EQ(raw, "\"s\"");
  Json b = true;
  ASSERT_FALSE(r.ContentAt(1, &b));
  EXPECT_EQ(b, false);
  EXPECT_FALSE(r.Exists(1));
  EXPECT_TRUE(r.Exists(3));
  EXPECT_TRUE(r.Exists(0));
  EXPECT_TRUE(base::Is(r.ContentAt(2, &b), ErrPathNotFound));
  EXPECT_FALSE(r.Exists(2));
  EXPECT_FALSE(r.ContentAt(0, static_cast<Json*>(nullptr)));
  base::Error err = r.ContentAt(4, &raw);
  EXPECT_TRUE(base::Is(err, ErrInvalidArgument));
  EXPECT_EQ(err.Message(), "invalid arguments: invalid index");
  EXPECT_FALSE(r.Exists(4));

  MutateInResult m(MutationResult(3, std::nullopt), {"", "5"});
  Json v;
  ASSERT_FALSE(m.ContentAt(1, &v));
  EXPECT_EQ(v, 5);
  EXPECT_TRUE(base::Is(m.ContentAt(2, &v), ErrInvalidArgument));
  EXPECT_FALSE(m.MutationToken().has_value());
}

ScanResultItem Item(std::string id, bool keys_only = false) {
  return ScanResultItem(1, JSON(), std::move(id), kJSONFormatFlags, "{\"v\":1}", ExpiryTime{},
                        keys_only);
}

TEST(ScanResultTest, LimitEndsTheScan) {
  auto items = std::make_shared<base::Channel<ScanResultItem>>(8);
  for (const char* id : {"b", "c", "d"}) items->Send(Item(id));
  int cancels = 0;
  base::Error cancel_err = base::New("unset");
  ScanResult scan(
      items,
      [&](base::Error err) {
        ++cancels;
        cancel_err = err;
      },
      2, Item("a"));
  ASSERT_EQ(scan.Next()->ID(), "a");
  ASSERT_EQ(scan.Next()->ID(), "b");
  EXPECT_FALSE(scan.Next().has_value());
  EXPECT_EQ(cancels, 1);
  EXPECT_FALSE(cancel_err);
}

TEST(ScanResultTest, CloseCancelsOrAnswersTheFailure) {
  auto items = std::make_shared<base::Channel<ScanResultItem>>(1);
  std::vector<base::Error> cancels;
  ScanResult running(
      items, [&](base::Error err) { cancels.push_back(err); }, 0);
  EXPECT_FALSE(running.Close());
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_TRUE(base::Is(cancels[0], ErrRequestCanceled));

  ScanResult failed(
      items, [&](base::Error err) { cancels.push_back(err); }, 0);
  std::thread filler([&] { failed.setErr(ErrTemporaryFailure); });
  filler.join();
  EXPECT_TRUE(base::Is(failed.Close(), ErrTemporaryFailure));
  EXPECT_EQ(cancels.size(), 1u);

  items->Close();
  EXPECT_FALSE(failed.Next().has_value());
}

TEST(ScanResultTest, KeysOnlyItemsHaveNoContent) {
  Json v;
  base::Error err = Item("k", true).Content(&v);
  EXPECT_TRUE(base::Is(err, ErrInvalidArgument));
  EXPECT_NE(err.Message().find("IDsOnly set to true"), std::string::npos);
  ASSERT_FALSE(Item("k").Content(&v));
  EXPECT_EQ(v["v"], 1);
}

TEST(LookupInAllReplicasResultTest, ReadsUntilTheFanOutEnds) {
  auto results = std::make_shared<base::Channel<LookupInReplicaResult>>(4);
  results->Send(LookupInReplicaResult(LookupInResult(1, {Ok("1")}), false));
  results->Send(LookupInReplicaResult(LookupInResult(2, {Ok("1")}), true));
  bool closed = false;
  LookupInAllReplicasResult all(results, [&] {
    closed = true;
    results->Close();
  });
  EXPECT_FALSE(all.Next()->IsReplica());
  EXPECT_TRUE(all.Next()->IsReplica());
  all.Close();
  EXPECT_TRUE(closed);
  EXPECT_FALSE(all.Next().has_value());
}

}  // namespace
}  // namespace hdsdk
