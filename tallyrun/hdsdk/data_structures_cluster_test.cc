#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "hdsdk/data_structures.h"
#include "hdsdk/errors.h"
#include "hdsdk/kv_cluster_testutil.h"

namespace hdsdk {
namespace {

using nlohmann::json;

class DataStructuresClusterTest : public KvClusterTest {
 protected:
  void SetUp() override { Start(Description()); }
  json Doc(const std::string& id) {
    auto r = coll_->Get(id);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    json v;
    if (r.ok()) {
      EXPECT_FALSE(r->Content(&v));
    }
    return v;
  }
};

TEST_F(DataStructuresClusterTest, ListEdgeCases) {
  HaldenList list = coll_->List("list");
  for (int v : {1, 2, 3}) {
    base::Error err = list.Append(v);
    ASSERT_FALSE(err) << err.Message();
  }
  EXPECT_EQ(Doc("list"), json::parse("[1,2,3]"));
  EXPECT_EQ(*list.Size(), 3);
  json last;
  ASSERT_FALSE(list.At(-1, &last));
  EXPECT_EQ(last, 3.0);
  struct Case {
    json needle;
    int want;
  };
  for (const Case& c : {Case{2.0, 1}, Case{"2", -1}, Case{2, -1}, Case{4.0, -1}}) {
    auto at = list.IndexOf(c.needle);
    ASSERT_TRUE(at.ok()) << at.error().Message();
    EXPECT_EQ(*at, c.want) << c.needle.dump();
  }
  ASSERT_FALSE(list.Prepend("zero"));
  EXPECT_EQ(*list.Iterator(), (std::vector<json>{"zero", 1.0, 2.0, 3.0}));

  EXPECT_TRUE(base::Is(list.At(9, &last), ErrPathNotFound));
  EXPECT_TRUE(base::Is(list.RemoveAt(5), ErrPathNotFound));
  ASSERT_FALSE(list.RemoveAt(0));
  EXPECT_EQ(Doc("list"), json::parse("[1,2,3]"));

  ASSERT_FALSE(list.Clear());
  EXPECT_TRUE(base::Is(list.Size().error(), ErrDocumentNotFound));
  EXPECT_TRUE(base::Is(list.Iterator().error(), ErrDocumentNotFound));
  EXPECT_TRUE(base::Is(list.IndexOf(1.0).error(), ErrDocumentNotFound));
  ASSERT_FALSE(list.Append(7));
  EXPECT_EQ(Doc("list"), json::parse("[7]"));

  // One meter value and one span per call, under the call's own name.
  EXPECT_EQ(meter_->Count("list_append"), 4);
  EXPECT_EQ(tracer_->Count("list_append"), 4);
  EXPECT_EQ(meter_->Count("list_index_of"), 5);
}

TEST_F(DataStructuresClusterTest, QueueIsFirstInFirstOut) {
  HaldenQueue q = coll_->Queue("queue");
  for (const char* v : {"a", "b", "c"}) ASSERT_FALSE(q.Push(v));
  EXPECT_EQ(*q.Iterator(), (std::vector<json>{"c", "b", "a"}));
  EXPECT_EQ(*q.Size(), 3);
  for (const char* want : {"a", "b", "c"}) {
    json v;
    ASSERT_FALSE(q.Pop(&v));
    EXPECT_EQ(v, want);
  }
  const size_t lookups = Sent(0xd0).size();
  json v;
  EXPECT_TRUE(base::Is(q.Pop(&v), ErrPathNotFound));
  EXPECT_EQ(Sent(0xd0).size(), lookups + 1);  // no retry of a path error
  ASSERT_FALSE(q.Clear());
  EXPECT_TRUE(base::Is(q.Pop(&v), ErrDocumentNotFound));
}

// Eight threads pop one queue: every element is taken exactly once.
TEST_F(DataStructuresClusterTest, ConcurrentPopsNeverShareAnElement) {
  HaldenQueue q = coll_->Queue("shared");
  constexpr int kElements = 80;
  for (int i = 0; i < kElements; ++i) ASSERT_FALSE(q.Push(i));
  std::mutex mu;
  std::multiset<int> got;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      while (true) {
        json v;
        base::Error err = q.Pop(&v);
        if (base::Is(err, ErrPathNotFound)) return;
        if (err) {
          // Losing 16 races in a row is possible under this contention.
          if (err.Message() != "failed to perform operation after 16 retries") ++failures;
          continue;
        }
        std::lock_guard<std::mutex> lock(mu);
        got.insert(static_cast<int>(v.get<double>()));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_EQ(got.size(), static_cast<size_t>(kElements));
  for (int i = 0; i < kElements; ++i) EXPECT_EQ(got.count(i), 1u) << i;
}

// A server that always reports another writer ends the loop after 16.
TEST_F(DataStructuresClusterTest, LostCasRacesEndAfterSixteenAttempts) {
  HaldenQueue q = coll_->Queue("raced");
  ASSERT_FALSE(q.Push("x"));
  HaldenSet s = coll_->Set("raced_set");
  ASSERT_FALSE(s.Add("x"));
  struct Case {
    std::function<base::Error()> call;
  };
  for (const Case& c : {Case{[&] {
                          json v;
                          return q.Pop(&v);
                        }},
                        Case{[&] { return s.Remove("x"); }}}) {
    Faults(
        json::array({{{"opcode", 0xd1}, {"action", "status"}, {"status", 0x02}, {"count", 16}}}));
    const size_t before = Sent(0xd1).size();
    EXPECT_EQ(c.call().Message(), "failed to perform operation after 16 retries");
    EXPECT_EQ(Sent(0xd1).size(), before + 16);
  }
  EXPECT_EQ(Doc("raced"), json::parse(R"(["x"])"));
}

TEST_F(DataStructuresClusterTest, MapEdgeCases) {
  HaldenMap m = coll_->Map("map");
  ASSERT_FALSE(m.Add("a", 1));
  EXPECT_TRUE(*m.Exists("a"));
  EXPECT_FALSE(*m.Exists("b"));
  EXPECT_EQ(*m.Size(), 1);
  json v;
  ASSERT_FALSE(m.At("a", &v));
  EXPECT_EQ(v, 1.0);
  EXPECT_TRUE(base::Is(m.Remove("b"), ErrPathNotFound));
  ASSERT_FALSE(m.Add("b", "two"));
  ASSERT_FALSE(m.Add("c", json::array({3})));
  auto keys = *m.Keys();
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()),
            (std::set<std::string>{"a", "b", "c"}));
  EXPECT_EQ(m.Values()->size(), 3u);
  ASSERT_FALSE(m.Remove("a"));
  EXPECT_FALSE(*m.Exists("a"));
  ASSERT_FALSE(m.Clear());
  EXPECT_TRUE(base::Is(m.Size().error(), ErrDocumentNotFound));
  EXPECT_TRUE(base::Is(m.Exists("a").error(), ErrDocumentNotFound));
}

// A key holding path characters is one member, never another path.
TEST_F(DataStructuresClusterTest, MapKeysAreOneMember) {
  HaldenMap m = coll_->Map("paths");
  ASSERT_FALSE(m.Add("outer", json::object({{"inner", 1}})));
  for (const std::string key : {"outer.inner", "list[0]", "tick`ed", "a.b[1]`"}) {
    ASSERT_FALSE(m.Add(key, key)) << key;
    EXPECT_TRUE(*m.Exists(key)) << key;
    json v;
    ASSERT_FALSE(m.At(key, &v)) << key;
    EXPECT_EQ(v, key);
  }
  json doc = Doc("paths");
  EXPECT_EQ(doc["outer"], json::object({{"inner", 1}}));
  EXPECT_EQ(doc["tick`ed"], "tick`ed");
  EXPECT_EQ(doc.size(), 5u);
  ASSERT_FALSE(m.Remove("outer.inner"));
  EXPECT_EQ(Doc("paths")["outer"], json::object({{"inner", 1}}));
  EXPECT_EQ(QuotePathMember("a`b"), "`a``b`");
}

TEST_F(DataStructuresClusterTest, SetEdgeCases) {
  HaldenSet s = coll_->Set("set");
  ASSERT_FALSE(s.Add("x"));
  EXPECT_TRUE(base::Is(s.Add("x"), ErrPathExists));
  EXPECT_EQ(*s.Values(), (std::vector<json>{"x"}));
  EXPECT_TRUE(*s.Contains("x"));
  ASSERT_FALSE(s.Remove("x"));
  EXPECT_EQ(*s.Size(), 0);
  const size_t writes = Sent(0xd1).size();
  ASSERT_FALSE(s.Remove("x"));  // absent: nothing is written
  EXPECT_EQ(Sent(0xd1).size(), writes);
  EXPECT_EQ(meter_->Count("mutate_in"), 1);  // the removal runs as its own call

  ASSERT_FALSE(s.Add(1));
  EXPECT_FALSE(*s.Contains("1"));
  ASSERT_FALSE(s.Remove("1"));
  EXPECT_EQ(*s.Iterator(), (std::vector<json>{1.0}));
  ASSERT_FALSE(s.Clear());
  EXPECT_TRUE(base::Is(s.Contains("x").error(), ErrDocumentNotFound));
}

// Another writer between the read and the removal: Remove reads again and
// removes at the new position.
TEST_F(DataStructuresClusterTest, SetRemoveFollowsAConcurrentWriter) {
  HaldenSet s = coll_->Set("moving");
  for (const char* v : {"a", "b", "c"}) ASSERT_FALSE(s.Add(v));
  // The first removal attempt loses its race to a prepend of "z".
  Faults(json::array({{{"opcode", 0xd1}, {"action", "status"}, {"status", 0x02}}}));
  HaldenList other = coll_->List("moving");
  ASSERT_FALSE(s.Remove("c"));
  ASSERT_FALSE(other.Prepend("z"));
  ASSERT_FALSE(s.Remove("b"));
  EXPECT_EQ(Doc("moving"), json::parse(R"(["z","a"])"));
}

}  // namespace
}  // namespace hdsdk
