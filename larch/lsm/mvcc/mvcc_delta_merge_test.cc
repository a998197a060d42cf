#include "lsm/mvcc/mvcc_delta_merge.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace larch {
namespace {

struct Version {
  int64_t seq;
  Operation op;
  std::string value;
};

// The versions of one user key, newest first, as a KVReaderCursor yields
// them.
class VectorCursor {
 public:
  VectorCursor(const std::string& userKey, const std::vector<Version>& versions) {
    for (const Version& v : versions)
      items.emplace_back(MakeMVCCKey(userKey, v.seq, v.op), v.value);
  }
  bool Valid() const { return pos < items.size(); }
  Slice Key() const { return Slice(items[pos].first); }
  Slice Value() const { return Slice(items[pos].second); }
  IOBuf ValueBuf() const { return Value().ToIOBuf(); }
  Slice CurrentKey() const { return Slice(current); }
  void Next() {
    current = items[pos].first;
    pos++;
  }
  size_t Position() const { return pos; }

 private:
  std::vector<std::pair<std::string, std::string>> items;
  size_t pos = 0;
  std::string current;
};

struct Out {
  int64_t seq;
  Operation op;
  std::string value;
  bool operator==(const Out&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Out& o) {
  return os << "{" << o.seq << " " << lsm::MVCCKey::OpString(static_cast<uint8_t>(o.op)) << " "
            << o.value << "}";
}

struct Counts {
  uint64_t gc = 0, merged = 0, transformed = 0, dropped = 0;
  bool operator==(const Counts&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Counts& c) {
  return os << "gc=" << c.gc << " merged=" << c.merged << " transformed=" << c.transformed
            << " dropped=" << c.dropped;
}

// Records what garbage collection drops and rewrites every update whose
// value is "old" (dropping those whose value is "gone").
class RecordingContext : public GCContext {
 public:
  explicit RecordingContext(std::vector<std::string>* dropped) : dropped(dropped) {}
  void OnDrop(const Slice& userKey, const Slice& value) override {
    dropped->push_back(userKey.ToString() + "=" + value.ToString());
  }
  bool Transform(const Slice& userKey, const Slice& value, std::string& scratch,
                 Slice& newValue) override {
    if (value == Slice("gone")) return true;
    if (value == Slice("fail")) status = Status(Status::Corruption, "bad document");
    scratch = "new:" + value.ToString();
    newValue = Slice(scratch);
    return false;
  }
  bool HasTransform() override { return true; }

 private:
  std::vector<std::string>* dropped;
};

struct MergeBehaviour {
  bool noItem = false;
  bool isDelta = false;
};

// Concatenates base and deltas, oldest first.
MergeOperator ConcatMerge(MergeBehaviour behaviour) {
  return [behaviour](const std::vector<Slice>& operands, const IOBuf* base, std::string& scratch,
                     IOBuf* result, bool* isDelta) {
    EXPECT_TRUE(scratch.empty());
    EXPECT_FALSE(*isDelta);
    std::string v =
        base ? std::string(reinterpret_cast<const char*>(base->data()), base->length()) : "-";
    for (auto it = operands.rbegin(); it != operands.rend(); ++it) v += "+" + it->ToString();
    *result = std::move(*IOBuf::CopyBuffer(v.data(), v.size()));
    *isDelta = behaviour.isDelta;
    return behaviour.noItem;
  };
}

struct MergeCase {
  const char* name;
  std::vector<Version> versions;
  int64_t boundary;
  int64_t dropAbove = 0;
  bool bottom = false;
  bool retain = false;
  MergeBehaviour merge;
  std::vector<Out> want;
  Counts counts;
  std::vector<std::string> onDrop = {};
};

constexpr Operation U = Operation::Update;
constexpr Operation D = Operation::Delete;
constexpr Operation X = Operation::Delta;

class DeltaMergeTest : public ::testing::Test {
 protected:
  void Run(const MergeCase& c, bool transform = false) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> dropped;
    ItemGCFilter filter;
    filter.GCBoundarySeqno = c.boundary;
    filter.DropAboveSeqno = c.dropAbove;
    filter.BottomLevel = c.bottom;
    filter.mergeOperator = ConcatMerge(c.merge);
    filter.historyPredicate = [](const IOBuf&) { return true; };
    filter.context = std::make_unique<RecordingContext>(&dropped);
    filter.TransformEnabled = transform;
    VectorCursor cursor("k", c.versions);
    std::vector<Out> got;
    Status s = MVCCDeltaMerge(
        filter, cursor,
        [&](MVCCItem& item, Operation op) {
          const lsm::MVCCKey k = lsm::MVCCKey::Decode(item.first);
          EXPECT_EQ(k.userKey.ToString(), "k");
          EXPECT_EQ(k.op, static_cast<uint8_t>(op));
          got.push_back({k.seqno, op,
                         std::string(reinterpret_cast<const char*>(item.second.data()),
                                     item.second.length())});
          return Status();
        },
        c.retain);
    ASSERT_TRUE(s.ok()) << s.String();
    EXPECT_EQ(got, c.want);
    EXPECT_EQ((Counts{filter.NItemsGarbageCollected, filter.NItemsMerged, filter.NItemsTransformed,
                      filter.NItemsDropped}),
              c.counts);
    EXPECT_EQ(dropped, c.onDrop);
    EXPECT_FALSE(cursor.Valid()) << "every version of the key is consumed";
  }
};

TEST_F(DeltaMergeTest, VersionRules) {
  const MergeCase cases[] = {
      {"all above the boundary pass unchanged",
       {{9, U, "v9"}, {8, D, ""}, {7, X, "d7"}},
       5,
       0,
       true,
       false,
       {},
       {{9, U, "v9"}, {8, D, ""}, {7, X, "d7"}},
       {}},
      {"drop-above skips newer versions and treats the rest normally",
       {{12, U, "v12"}, {11, U, "v11"}, {10, U, "v10"}, {3, U, "v3"}, {2, U, "v2"}},
       5,
       10,
       false,
       false,
       {},
       {{10, U, "v10"}, {3, U, "v3"}},
       {1, 0, 0, 0},
       {"k=v2"}},
      {"update at the boundary kept, older dropped",
       {{5, U, "v5"}, {4, D, ""}, {3, U, "v3"}},
       5,
       0,
       false,
       false,
       {},
       {{5, U, "v5"}},
       {2, 0, 0, 0},
       {"k=v3"}},
      {"bottom-level delete disappears with its history",
       {{5, D, ""}, {4, U, "v4"}, {3, U, "v3"}},
       5,
       0,
       true,
       false,
       {},
       {},
       {3, 0, 0, 0},
       {"k=v4", "k=v3"}},
      {"delete above the bottom level stays",
       {{5, D, ""}, {4, U, "v4"}},
       6,
       0,
       false,
       false,
       {},
       {{5, D, ""}},
       {1, 0, 0, 0},
       {"k=v4"}},
      {"retained bottom-level delete stays",
       {{5, D, ""}, {4, U, "v4"}},
       6,
       0,
       true,
       true,
       {},
       {{5, D, ""}},
       {1, 0, 0, 0},
       {"k=v4"}},
      {"deltas merged onto their base into one update",
       {{6, U, "v6"}, {5, X, "d5"}, {4, X, "d4"}, {3, U, "v3"}, {2, U, "v2"}, {1, D, ""}},
       5,
       0,
       false,
       false,
       {false, false},
       {{6, U, "v6"}, {5, U, "v3+d4+d5"}},
       {2, 1, 0, 0},
       {"k=v2"}},
      {"merge still a delta stays a delta",
       {{5, X, "d5"}, {4, X, "d4"}, {3, U, "v3"}},
       5,
       0,
       false,
       false,
       {false, true},
       {{5, X, "v3+d4+d5"}},
       {0, 0, 0, 0}},
      {"bottom-level merged delta is dropped",
       {{5, X, "d5"}, {3, U, "v3"}},
       5,
       0,
       true,
       false,
       {false, true},
       {},
       {1, 0, 0, 0}},
      {"deltas over a delete merge without a base",
       {{5, X, "d5"}, {4, X, "d4"}, {3, D, ""}, {2, U, "v2"}},
       5,
       0,
       false,
       false,
       {false, false},
       {{5, U, "-+d4+d5"}},
       {2, 1, 0, 0},
       {"k=v2"}},
      {"deltas running out merge without a base",
       {{5, X, "d5"}},
       5,
       0,
       false,
       false,
       {false, false},
       {{5, U, "-+d5"}},
       {0, 1, 0, 0}},
      {"merge yielding nothing consumes base",
       {{5, X, "d5"}, {3, U, "v3"}},
       5,
       0,
       false,
       false,
       {true, false},
       {},
       {1, 1, 0, 0}},
      {"merge yielding nothing without base passes the rest uncounted",
       {{5, X, "d5"}, {4, D, ""}, {3, U, "v3"}},
       5,
       0,
       false,
       false,
       {true, false},
       {},
       {1, 0, 0, 0}},
      {"retained merge yielding nothing keeps the newest delta and the base",
       {{7, U, "v7"}, {5, X, "d5"}, {4, X, "d4"}, {3, U, "v3"}},
       5,
       0,
       false,
       true,
       {true, false},
       {{7, U, "v7"}, {5, X, "d5"}, {3, U, "v3"}},
       {0, 0, 0, 0}},
  };
  for (const MergeCase& c : cases) Run(c);
}

TEST_F(DeltaMergeTest, TransformRewritesOrDropsUpdates) {
  Run({"transform keeps with a new value",
       {{5, U, "old"}, {4, U, "v4"}},
       5,
       0,
       false,
       false,
       {},
       {{5, U, "new:old"}},
       {1, 0, 1, 0},
       {"k=v4"}},
      true);
  Run({"transform turns the update into a delete",
       {{5, U, "gone"}},
       5,
       0,
       false,
       false,
       {},
       {{5, D, ""}},
       {0, 0, 0, 1}},
      true);
  Run({"bottom-level transform delete is collected",
       {{5, U, "gone"}},
       5,
       0,
       true,
       false,
       {},
       {},
       {1, 0, 0, 1}},
      true);
  Run({"versions above the boundary skip the transform",
       {{6, U, "old"}},
       5,
       0,
       false,
       false,
       {},
       {{6, U, "old"}},
       {}},
      true);
}

TEST_F(DeltaMergeTest, FailuresEndTheStep) {
  auto output = [](MVCCItem&, Operation) { return Status(Status::IOError, "disk full"); };
  {
    ItemGCFilter filter;
    filter.GCBoundarySeqno = 0;
    VectorCursor cursor("k", {{9, U, "v9"}, {8, U, "v8"}});
    const Status s = MVCCDeltaMerge(filter, cursor, output, false);
    EXPECT_EQ(s.code(), Status::IOError);
    EXPECT_EQ(cursor.Position(), 0u) << "the reader stays where the output failed";
  }
  {
    std::vector<std::string> dropped;
    ItemGCFilter filter;
    filter.GCBoundarySeqno = 9;
    filter.context = std::make_unique<RecordingContext>(&dropped);
    filter.TransformEnabled = true;
    VectorCursor cursor("k", {{9, U, "fail"}});
    const Status s = MVCCDeltaMerge(
        filter, cursor, [](MVCCItem&, Operation) { return Status(); }, false);
    EXPECT_EQ(s.code(), Status::Corruption);
    EXPECT_EQ(filter.NItemsTransformed, 0u);
  }
}

// Calls MVCCDeltaMerge and returns the logic or runtime error's text.
std::string MergeError(ItemGCFilter& filter, const std::vector<Version>& versions, bool retain) {
  VectorCursor cursor("k", versions);
  try {
    MVCCDeltaMerge(
        filter, cursor, [](MVCCItem&, Operation) { return Status(); }, retain);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST_F(DeltaMergeTest, MalformedRunsAreReported) {
  ItemGCFilter filter;
  filter.GCBoundarySeqno = 3;
  EXPECT_EQ(MergeError(filter, {{9, U, "a"}, {7, U, "b"}, {7, D, ""}}, false),
            "Duplicate sn found : lstSn: 7 key:<ud>k</ud> op: delete");
  filter.PlainKeysInLogs = true;
  EXPECT_EQ(MergeError(filter, {{3, X, "d"}}, false), "merge function not available");

  filter.mergeOperator = ConcatMerge({true, false});
  EXPECT_EQ(MergeError(filter, {{3, X, "d3"}, {2, U, "v2"}, {1, U, "v1"}}, false),
            "Expected no skipped items after delta processing key:k op: update");

  filter.historyPredicate = [](const IOBuf&) { return true; };
  EXPECT_EQ(MergeError(filter, {{3, X, "d3"}, {2, D, ""}}, true),
            "Expected a update op  key:k op: delete");
  EXPECT_EQ(MergeError(filter, {{3, X, "d3"}, {2, U, "v2"}, {1, U, "v1"}}, true),
            "Expected no skipped items after delta processing key:k op: update");
}

TEST_F(DeltaMergeTest, SequenceZeroIsNotADuplicate) {
  ItemGCFilter filter;
  filter.GCBoundarySeqno = -1;
  VectorCursor cursor("k", {{0, U, "v0"}});
  int outputs = 0;
  const Status s = MVCCDeltaMerge(
      filter, cursor,
      [&](MVCCItem&, Operation) {
        outputs++;
        return Status();
      },
      false);
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(outputs, 1);
}

}  // namespace
}  // namespace larch
