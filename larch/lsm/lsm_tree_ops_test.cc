// Writes, flushes, reads and snapshots through LSMTree on real directories.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <new>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lsm/lsm_tree.h"
#include "lsm/memtable/memtable.h"
#include "lsm/snapshot_iterator.h"
#include "lsm/text_user_stats_test_util.h"
#include "util/file_test_util.h"
#include "util/thread_pool.h"
#include "util/wait_group.h"

namespace larch {
namespace {

constexpr auto U = Operation::Update;
constexpr auto D = Operation::Delete;
constexpr auto X = Operation::Delta;

// Appends the deltas, oldest first, to the base ("" without one); without a
// base the result is still a delta. A result "drop" yields no item.
bool ConcatMerge(const std::vector<Slice>& operands, const IOBuf* base, std::string&, IOBuf* result,
                 bool* isDelta) {
  std::string out = base != nullptr
                        ? std::string(reinterpret_cast<const char*>(base->data()), base->length())
                        : "";
  for (auto it = operands.rbegin(); it != operands.rend(); ++it) out += it->ToString();
  if (out == "drop") return true;
  *result = std::move(*IOBuf::CopyBuffer(out.data(), out.size()));
  *isDelta = base == nullptr;
  return false;
}

class LSMTreeOpsTest : public ::testing::Test {
 protected:
  LSMTreeConfig Config() {
    LSMTreeConfig c;
    c.Path = dir / "tree";
    c.Name = "kv0/keyIndex";
    c.UUID = "uuid-1";
    c.InitMeta = "0";
    c.HostLogger = hostLogger;
    c.DeltaMergeFn = ConcatMerge;
    return c;
  }
  std::unique_ptr<LSMTree> Open(const LSMTreeConfig& c) {
    auto tree = std::make_unique<LSMTree>(c);
    Status s = tree->Open();
    EXPECT_TRUE(s.ok()) << s.String() << logText.str();
    return tree;
  }
  // A store's sequence index: a log-structured data tree.
  std::unique_ptr<LSMTree> OpenSequenceTree(int32_t numLevels) {
    LSMTreeConfig c = Config();
    c.Name = "kv0/seqIndex";
    c.EnableLSD = true;
    c.NumLevels = numLevels;
    return Open(c);
  }
  // One committed transaction.
  static void Commit(LSMTree& tree,
                     const std::vector<std::tuple<Operation, std::string, std::string>>& ops) {
    ASSERT_TRUE(tree.BeginTxn().ok());
    for (const auto& [op, k, v] : ops) ASSERT_TRUE(tree.Add(op, Slice(k), Slice(v)).ok());
    tree.EndTxn();
  }
  // The value, or "<missing>" for code 1, or the failure's text.
  static std::string Read(LSMTree& tree, const std::string& key,
                          const std::shared_ptr<Snapshot>& snapshot = nullptr,
                          bool resolveDeltas = true) {
    LookupBuffer buffer;
    Slice value;
    Status s = tree.Get(Slice(key), snapshot, buffer, value, resolveDeltas);
    if (s.code() == Status::OkDocNotFound) return "<missing>";
    if (!s.ok()) return s.String();
    return value.ToString();
  }
  size_t TableFiles() const {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir / "tree")) {
      if (e.path().filename().string().rfind("sstable.", 0) == 0) n++;
    }
    return n;
  }

  TempDir dir;
  std::ostringstream logText;
  std::shared_ptr<spdlog::logger> hostLogger = [this] {
    auto l = std::make_shared<spdlog::logger>(
        "ops-test", std::make_shared<spdlog::sinks::ostream_sink_mt>(logText));
    l->set_pattern("%l %v");
    return l;
  }();
};

TEST_F(LSMTreeOpsTest, CommittedTransactionsSurviveFlushAndReopenAbortedOnesNever) {
  LSMTreeConfig c = Config();
  {
    auto tree = Open(c);
    Commit(*tree, {{U, "a", "1"}, {U, "b", "2"}});
    ASSERT_TRUE(tree->BeginTxn().ok());
    ASSERT_TRUE(tree->Add(U, Slice("a"), Slice("aborted")).ok());
    ASSERT_TRUE(tree->Add(U, Slice("c"), Slice("aborted")).ok());
    tree->AbortTxn();
    EXPECT_EQ(Read(*tree, "a"), "1");
    EXPECT_EQ(Read(*tree, "c"), "<missing>");

    ASSERT_TRUE(tree->FlushMemtable(true).ok()) << logText.str();
    EXPECT_EQ(tree->GetTreeSnapshot()->GetLevelTables(0).size(), 1u);
    EXPECT_EQ(Read(*tree, "a"), "1");
    EXPECT_EQ(Read(*tree, "c"), "<missing>");

    Commit(*tree, {{U, "d", "4"}, {D, "b", ""}});
    ASSERT_TRUE(tree->setMeta("meta-7", WALOffset{3, 8192}).ok());
    ASSERT_TRUE(tree->FlushAndCheckpoint(7, TreeSnapshot::Type::Rollback).ok());
    EXPECT_EQ(tree->GetTreeSnapshot()->GetLevelTables(0).size(), 2u);
    EXPECT_EQ(tree->GetPersistedWALOffset(7), (WALOffset{3, 8192}));
    ASSERT_TRUE(tree->Close().ok());
  }
  auto tree = Open(c);
  EXPECT_EQ(tree->GetPersistedWALOffset(7), (WALOffset{3, 8192}));
  EXPECT_EQ(tree->GetPersistedWALOffset(8), (WALOffset{0, 0}));
  EXPECT_EQ(tree->GetLatestMeta(), "meta-7");
  EXPECT_EQ(Read(*tree, "a"), "1");
  EXPECT_EQ(Read(*tree, "b"), "<missing>");
  EXPECT_EQ(Read(*tree, "c"), "<missing>");
  EXPECT_EQ(Read(*tree, "d"), "4");
  EXPECT_EQ(TableFiles(), 2u);
  // The sequence counter restarts above everything the states hold.
  const int64_t next = tree->GetNextSeqno();
  Commit(*tree, {{U, "a", "new"}});
  EXPECT_GT(tree->GetNextSeqno(), next);
  EXPECT_EQ(Read(*tree, "a"), "new");
}

TEST_F(LSMTreeOpsTest, TransactionMisuse) {
  auto tree = Open(Config());
  ASSERT_TRUE(tree->BeginTxn().ok());
  Status s = tree->BeginTxn();
  EXPECT_EQ(s.code(), Status::InternalError);
  EXPECT_EQ(s.Message(), "kv0/keyIndex Transaction already in progress");
  EXPECT_THROW(tree->Add(static_cast<Operation>(3), Slice("k"), Slice("v")), std::logic_error);
  tree->EndTxn();
  struct Case {
    std::function<void()> call;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {[&] { tree->EndTxn(); }, "kv0/keyIndex Transaction not started"},
           {[&] { tree->AbortTxn(); }, "Attempting AbortTxn while transaction not active"},
       }) {
    try {
      c.call();
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const std::logic_error& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
  ASSERT_TRUE(tree->BeginTxn().ok());
  tree->EndTxn();
}

TEST_F(LSMTreeOpsTest, MetaIsStagedByTransactionsWALOffsetIsNot) {
  auto tree = Open(Config());
  ASSERT_TRUE(tree->setMeta("m1", WALOffset{1, 1}).ok());
  EXPECT_EQ(tree->GetMeta(), "m1");
  ASSERT_TRUE(tree->BeginTxn().ok());
  ASSERT_TRUE(tree->setMeta("m2", WALOffset{1, 2}).ok());
  EXPECT_EQ(tree->GetMeta(), "m1");
  EXPECT_EQ(tree->GetWALOffset(), (WALOffset{1, 2}));
  tree->EndTxn();
  EXPECT_EQ(tree->GetMeta(), "m2");
  ASSERT_TRUE(tree->BeginTxn().ok());
  ASSERT_TRUE(tree->setMeta("m3", WALOffset{1, 3}).ok());
  tree->AbortTxn();
  EXPECT_EQ(tree->GetMeta(), "m2");
  EXPECT_EQ(tree->GetWALOffset(), (WALOffset{1, 3}));
}

TEST_F(LSMTreeOpsTest, AbortFreezesTheMemtableBelowTheTransaction) {
  LSMTreeConfig c = Config();
  c.NumMemtables = 2;
  auto tree = Open(c);
  Commit(*tree, {{U, "a", "1"}});
  // An abort without writes and without a new position changes nothing.
  ASSERT_TRUE(tree->BeginTxn().ok());
  tree->AbortTxn();
  EXPECT_EQ(tree->GetNumMemtables(), 2u);
  ASSERT_TRUE(tree->BeginTxn().ok());
  tree->AbortTxn();
  EXPECT_EQ(tree->GetNumMemtables(), 2u);
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(tree->BeginTxn().ok());
    ASSERT_TRUE(tree->Add(U, Slice("a"), Slice("gone")).ok());
    tree->AbortTxn();
  }
  // The first abort left three memtables, more than NumMemtables: the next
  // transaction flushed the two oldest in the writer before it began. The
  // aborted records made no table.
  EXPECT_EQ(tree->GetNumMemtables(), 2u);
  EXPECT_EQ(tree->GetTreeSnapshot()->GetLevelTables(0).size(), 1u);
  EXPECT_EQ(Read(*tree, "a"), "1");
  Commit(*tree, {{U, "b", "2"}});
  EXPECT_EQ(Read(*tree, "b"), "2");
  ASSERT_TRUE(tree->FlushMemtable(true).ok());
  EXPECT_EQ(tree->GetTreeSnapshot()->GetLevelTables(0).size(), 2u);
  EXPECT_EQ(Read(*tree, "a"), "1");
}

TEST_F(LSMTreeOpsTest, CountOnlyAndOperationCounters) {
  auto tree = Open(Config());
  ASSERT_TRUE(tree->BeginTxn().ok());
  ASSERT_TRUE(tree->Add(U, Slice("k1"), Slice("vv"), true).ok());
  ASSERT_TRUE(tree->Add(X, Slice("k2"), Slice("ddd")).ok());
  ASSERT_TRUE(tree->Add(D, Slice("k3"), Slice("")).ok());
  tree->EndTxn();
  LSMTreeCounters& s = tree->GetCounters();
  EXPECT_EQ(s.NItemsPut.load(), 2u);
  EXPECT_EQ(s.NItemsDel.load(), 1u);
  EXPECT_EQ(s.BytesIncoming.load(), 4u + 5u + 2u);
  EXPECT_EQ(s.DeltaBytesIncoming.load(), 5u);
  EXPECT_EQ(Read(*tree, "k1"), "<missing>");
}

TEST_F(LSMTreeOpsTest, PointReadsMergeSourcesNewestFirst) {
  auto tree = Open(Config());
  // Table 1 (oldest): base values.
  Commit(*tree, {{U, "chain", "base"},
                 {U, "deleted", "old"},
                 {U, "shadowed", "table"},
                 {X, "nobase", "x"},
                 {U, "dropme", "dr"}});
  ASSERT_TRUE(tree->FlushMemtable(true).ok());
  // Table 2: a delta over the base, a delete over an update.
  Commit(*tree, {{X, "chain", "+t2"}, {D, "deleted", ""}, {X, "nobase", "y"}, {X, "dropme", "op"}});
  ASSERT_TRUE(tree->FlushMemtable(true).ok());
  // Memtable: one more delta; an update newer than the snapshot below.
  Commit(*tree, {{X, "chain", "+mem"}});
  auto snapshot = tree->NewSnapshot();
  Commit(*tree, {{U, "shadowed", "memtable"}});

  struct Case {
    std::string key;
    std::shared_ptr<Snapshot> snapshot;
    bool resolveDeltas;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"chain", nullptr, true, "base+t2+mem"},
           {"chain", nullptr, false, "+mem"},
           {"deleted", nullptr, true, "<missing>"},
           {"shadowed", nullptr, true, "memtable"},
           {"shadowed", snapshot, true, "table"},
           {"nobase", nullptr, true, "xy"},
           {"dropme", nullptr, true, "<missing>"},
           {"absent", nullptr, true, "<missing>"},
       }) {
    EXPECT_EQ(Read(*tree, c.key, c.snapshot, c.resolveDeltas), c.want) << c.key;
  }
  EXPECT_TRUE(tree->KeyMayExist(Slice("chain"), true));
  Commit(*tree, {{D, "memdel", ""}});
  EXPECT_TRUE(tree->KeyMayExist(Slice("memdel"), true));
  EXPECT_GT(tree->GetCounters().NItemsGet.load(), 7u);
}

// Memtables remember the keys they hold for point reads; under a host
// order in which different bytes are one key they must still find them.
TEST_F(LSMTreeOpsTest, PointReadsFindMemtableKeysUnderTheTreeOrder) {
  auto caseless = [](const Slice& a, const Slice& b) {
    std::string x = a.ToString(), y = b.ToString();
    for (char& c : x) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char& c : y) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return x < y ? -1 : (x == y ? 0 : 1);
  };
  for (const bool bytewise : {true, false}) {
    LSMTreeConfig c = Config();
    c.Path = dir / (bytewise ? "bytewise" : "caseless");
    if (!bytewise) c.KeyComparator = caseless;
    auto tree = Open(c);
    std::vector<std::tuple<Operation, std::string, std::string>> ops;
    for (int i = 0; i < 2000; ++i) ops.emplace_back(U, "Key" + std::to_string(i), "v");
    Commit(*tree, ops);
    Commit(*tree, {{D, "Key7", ""}});
    EXPECT_EQ(Read(*tree, "Key1999"), "v");
    EXPECT_EQ(Read(*tree, "Key7"), "<missing>");
    EXPECT_EQ(Read(*tree, "Key2000"), "<missing>");
    EXPECT_EQ(Read(*tree, "KEY12"), bytewise ? "<missing>" : "v");
    EXPECT_EQ(tree->KeyMayExist(Slice("KEY12"), true), !bytewise);
    // Flushed, the keys are in a table and the new memtable is empty.
    ASSERT_TRUE(tree->FlushMemtable(true).ok());
    EXPECT_EQ(Read(*tree, "Key1999"), "v");
    EXPECT_EQ(Read(*tree, "Key7"), "<missing>");
  }
}

TEST_F(LSMTreeOpsTest, ReadsWithoutASnapshotSkipTheOpenTransaction) {
  auto tree = Open(Config());
  Commit(*tree, {{U, "k", "committed"}});
  ASSERT_TRUE(tree->BeginTxn().ok());
  ASSERT_TRUE(tree->Add(U, Slice("k"), Slice("uncommitted")).ok());
  ASSERT_TRUE(tree->Add(U, Slice("fresh"), Slice("uncommitted")).ok());
  EXPECT_EQ(Read(*tree, "k"), "committed");
  EXPECT_EQ(Read(*tree, "fresh"), "<missing>");
  tree->EndTxn();
  EXPECT_EQ(Read(*tree, "k"), "uncommitted");
}

TEST_F(LSMTreeOpsTest, NewSnapshotWaitsForTheOpenTransaction) {
  auto tree = Open(Config());
  ASSERT_TRUE(tree->BeginTxn().ok());
  ASSERT_TRUE(tree->Add(U, Slice("k"), Slice("v")).ok());
  std::atomic<bool> taken{false};
  std::shared_ptr<Snapshot> snapshot;
  std::thread reader([&] {
    snapshot = tree->NewSnapshot();
    taken = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(taken.load());
  tree->EndTxn();
  reader.join();
  EXPECT_EQ(Read(*tree, "k", snapshot), "v");
}

TEST_F(LSMTreeOpsTest, SnapshotBoundsAndSequenceOnlyLowWaterMark) {
  LSMTreeConfig c = Config();
  c.AuxSwitch5 = false;
  auto tree = Open(c);
  auto older = tree->NewSnapshot();
  auto newer = tree->NewSnapshot();
  EXPECT_EQ(newer->bound, older->bound + 1);
  const int64_t mark = tree->GetSnapshotSeqno();
  const int64_t newerBound = newer->bound;
  // The older snapshot still holds the newer one.
  newer.reset();
  EXPECT_EQ(tree->GetSnapshotSeqno(), mark);
  older.reset();
  EXPECT_EQ(tree->GetSnapshotSeqno(), newerBound);
}

TEST_F(LSMTreeOpsTest, IteratorsAndSnapshotsKeepTheirViewAcrossFlushes) {
  auto tree = Open(Config());
  Commit(*tree, {{U, "a", "1"}, {U, "b", "1"}});
  auto snapshot = tree->NewSnapshot();
  Commit(*tree, {{U, "a", "2"}, {D, "b", ""}, {U, "c", "2"}});
  ASSERT_TRUE(tree->FlushMemtable(true).ok());
  Commit(*tree, {{U, "a", "3"}});
  ASSERT_TRUE(tree->FlushMemtable(true).ok());
  auto scan = [&](const std::shared_ptr<Snapshot>& s) {
    std::map<std::string, std::string> seen;
    auto it = tree->NewIterator(s);
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      seen[it->Key().ToString()] = it->Value().ToString();
    }
    EXPECT_TRUE(it->status().ok());
    return seen;
  };
  EXPECT_EQ(scan(snapshot), (std::map<std::string, std::string>{{"a", "1"}, {"b", "1"}}));
  EXPECT_EQ(scan(nullptr), (std::map<std::string, std::string>{{"a", "3"}, {"c", "2"}}));
}

// A view keeps the memtables and tables it was taken over: reads through it
// see the state of that moment after flushes and a compaction replaced
// them, and never the records of a transaction open at the time.
TEST_F(LSMTreeOpsTest, AViewReadsItsMomentAcrossFlushesAndCompaction) {
  auto tree = Open(Config());
  Commit(*tree, {{U, "a", "1"}, {U, "b", "1"}});
  ASSERT_TRUE(tree->FlushMemtable(true).ok());
  Commit(*tree, {{U, "b", "2"}, {U, "c", "2"}});
  ASSERT_TRUE(tree->BeginTxn().ok());
  ASSERT_TRUE(tree->Add(U, Slice("e"), Slice("open")).ok());
  const LSMTree::ReadView view = tree->CurrentView();
  tree->EndTxn();
  Commit(*tree, {{U, "a", "3"}, {D, "c", ""}, {U, "d", "3"}});
  ASSERT_TRUE(tree->FlushMemtable(true).ok());
  ASSERT_TRUE(tree->CompactAll(nullptr).ok()) << logText.str();
  auto read = [&](const std::string& key) {
    LookupBuffer buffer;
    Slice value;
    const Status s = tree->Get(Slice(key), view, buffer, value);
    if (s.code() == Status::OkDocNotFound) return std::string("<missing>");
    return s.ok() ? value.ToString() : s.String();
  };
  const std::map<std::string, std::string> then{
      {"a", "1"}, {"b", "2"}, {"c", "2"}, {"d", "<missing>"}, {"e", "<missing>"}};
  const std::map<std::string, std::string> now{
      {"a", "3"}, {"b", "2"}, {"c", "<missing>"}, {"d", "3"}, {"e", "open"}};
  for (const auto& [key, value] : then) EXPECT_EQ(read(key), value) << key;
  for (const auto& [key, value] : now) EXPECT_EQ(Read(*tree, key), value) << key;
}

// Point reads through kept table iterators, over a compacted level, tables
// of level 0, a memtable, deletes and writes after the snapshot: each agrees
// with a model of the snapshot and with a plain point read, in any order,
// in either caching mode and with room for as few iterators as one.
TEST_F(LSMTreeOpsTest, PointReadsThroughKeptTableIteratorsAgreeWithAModel) {
  auto tree = Open(Config());
  std::map<std::string, std::string> model;
  std::mt19937 rng(3);
  auto key = [](int i) {
    char buf[16];
    snprintf(buf, sizeof(buf), "k%05d", i);
    return std::string(buf);
  };
  auto round = [&](int r, std::map<std::string, std::string>* into) {
    std::vector<std::tuple<Operation, std::string, std::string>> ops;
    std::set<int> met;
    for (int n = 0; n < 300; ++n) {
      const int i = static_cast<int>(rng() % 1000);
      if (!met.insert(i).second) continue;
      if (rng() % 5 == 0) {
        ops.emplace_back(D, key(i), "");
        if (into != nullptr) into->erase(key(i));
      } else {
        const std::string v = "r" + std::to_string(r) + "n" + std::to_string(n);
        ops.emplace_back(U, key(i), v);
        if (into != nullptr) (*into)[key(i)] = v;
      }
    }
    Commit(*tree, ops);
  };
  for (int r = 0; r < 2; ++r) {
    round(r, &model);
    ASSERT_TRUE(tree->FlushMemtable(true).ok());
  }
  ASSERT_TRUE(tree->CompactAll(nullptr).ok()) << logText.str();
  for (int r = 2; r < 5; ++r) {
    round(r, &model);
    ASSERT_TRUE(tree->FlushMemtable(true).ok());
  }
  round(5, &model);
  auto snapshot = tree->NewSnapshot();
  // Not seen through the snapshot.
  round(6, nullptr);
  ASSERT_TRUE(tree->FlushMemtable(true).ok());

  std::vector<int> order(1010);
  for (int i = 0; i < 1010; ++i) order[i] = i;
  for (const size_t capacity : {size_t{1}, size_t{3}, TableIterators::kDefaultCapacity}) {
    SCOPED_TRACE(capacity);
    TableIterators iterators(capacity);
    LookupBuffer buffer;
    for (int pass = 0; pass < 2; ++pass) {
      std::shuffle(order.begin(), order.end(), rng);
      for (const int i : order) {
        const std::string k = key(i);
        const auto mode = i % 2 == 0 ? Iterator::CacheDefault : Iterator::NoDataBlockCaching;
        Slice value;
        const Status s = tree->Get(Slice(k), snapshot, iterators, buffer, value, true, mode);
        const auto want = model.find(k);
        if (want == model.end()) {
          EXPECT_EQ(s.code(), Status::OkDocNotFound) << k << " " << s.String();
        } else {
          ASSERT_TRUE(s.ok()) << k << " " << s.String();
          EXPECT_EQ(value.ToString(), want->second) << k;
        }
        const std::string got =
            s.code() == Status::OkDocNotFound ? std::string("<missing>") : value.ToString();
        EXPECT_EQ(got, Read(*tree, k, snapshot)) << k;
      }
      EXPECT_LE(iterators.Size(), capacity);
    }
  }
}

TEST_F(LSMTreeOpsTest, UserStatisticsFollowTransactionsIntoSnapshots) {
  LSMTreeConfig c = Config();
  c.AuxHook5 = [] { return std::make_unique<TextUserStats>(); };
  auto tree = Open(c);
  ASSERT_TRUE(tree->BeginTxn().ok());
  tree->UpdateUserStats(TextUserStats("a"));
  tree->EndTxn();
  ASSERT_TRUE(tree->BeginTxn().ok());
  tree->UpdateUserStats(TextUserStats("x"));
  tree->AbortTxn();
  auto snapshot = tree->NewSnapshot();
  ASSERT_NE(snapshot->userStats, nullptr);
  EXPECT_EQ(snapshot->userStats->Serialize(), "a");
}

// An abort runs on error paths, exhausted memory included: what its memtable
// switch needs was made when the transaction began, so a factory that can
// no longer allocate does not stop it.
TEST_F(LSMTreeOpsTest, AnAbortNeedsNoNewMemory) {
  LSMTreeConfig c = Config();
  bool exhausted = false;
  c.AuxHook5 = [&exhausted]() -> std::unique_ptr<UserStats> {
    if (exhausted) throw std::bad_alloc();
    return std::make_unique<TextUserStats>();
  };
  auto tree = Open(c);
  Commit(*tree, {{U, "a", "1"}});
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(tree->BeginTxn().ok());
    ASSERT_TRUE(tree->Add(U, Slice("a"), Slice("gone")).ok());
    exhausted = true;
    EXPECT_NO_THROW(tree->AbortTxn());
    exhausted = false;
    EXPECT_EQ(Read(*tree, "a"), "1");
  }
  Commit(*tree, {{U, "b", "2"}});
  EXPECT_EQ(Read(*tree, "b"), "2");
}

TEST_F(LSMTreeOpsTest, PrefixScansSeeTheNewestVisibleVersionOnce) {
  LSMTreeConfig c = Config();
  c.EnableKeyPrefixMode = true;
  c.KeyPrefixSize = 2;
  auto tree = Open(c);
  Commit(*tree, {{U, "p1a", "t"}, {U, "p1b", "t"}, {U, "p1c", "t"}, {U, "p2a", "t"}});
  ASSERT_TRUE(tree->FlushMemtable(true).ok());
  Commit(*tree, {{U, "p1a", "m"}, {D, "p1b", ""}});
  auto snapshot = tree->NewSnapshot();
  Commit(*tree, {{U, "p1c", "newer"}, {U, "p1d", "newer"}});

  auto scan = [&](const std::shared_ptr<Snapshot>& s, int stopAfter = 100) {
    LookupBuffer buffer;
    std::vector<std::string> seen;
    Status st = tree->GetByPrefix(Slice("p1"), s, buffer, [&](const Slice& r, const Slice& v) {
      seen.push_back(r.ToString() + "=" + v.ToString());
      return static_cast<int>(seen.size()) >= stopAfter;
    });
    EXPECT_TRUE(st.ok()) << st.String();
    std::sort(seen.begin(), seen.end());
    return seen;
  };
  EXPECT_EQ(scan(nullptr), (std::vector<std::string>{"a=m", "c=newer", "d=newer"}));
  EXPECT_EQ(scan(snapshot), (std::vector<std::string>{"a=m", "c=t"}));
  EXPECT_EQ(scan(nullptr, 1).size(), 1u);

  LookupBuffer buffer;
  const uint64_t gets = tree->GetCounters().NItemsGet.load();
  Status s = tree->GetByPrefix(Slice("p"), nullptr, buffer,
                               [](const Slice&, const Slice&) { return false; });
  EXPECT_EQ(s.code(), Status::Invalid);
  EXPECT_EQ(s.Message(), "Expected key prefix len:2, got 1");
  EXPECT_EQ(tree->GetCounters().NItemsGet.load(), gets);
}

TEST_F(LSMTreeOpsTest, SequenceTreeGrowsItsLastLevel) {
  auto tree = OpenSequenceTree(3);
  Commit(*tree, {{U, "001", "a"}, {X, "002", "delta"}});
  ASSERT_TRUE(tree->FlushMemtable(true).ok());
  auto s1 = tree->GetTreeSnapshot();
  ASSERT_EQ(s1->GetLevelTables(2).size(), 1u);
  // The leading deltas go to a level-0 table of their own.
  EXPECT_EQ(s1->GetLevelTables(0).size(), 0u);
  const uint64_t size1 = s1->GetLevelTables(2)[0]->GetFileSize();
  EXPECT_GT(size1, 0u);

  Commit(*tree, {{U, "003", "b"}, {U, "004", "c"}});
  ASSERT_TRUE(tree->FlushMemtable(true).ok());
  auto s2 = tree->GetTreeSnapshot();
  ASSERT_EQ(s2->GetLevelTables(2).size(), 1u);
  EXPECT_EQ(s2->GetLevelTables(2)[0]->GetID(), s1->GetLevelTables(2)[0]->GetID());
  EXPECT_GT(s2->GetLevelTables(2)[0]->GetFileSize(), size1);
  EXPECT_EQ(static_cast<uint64_t>(s2->GetLevel(2).size), s2->GetLevelTables(2)[0]->GetFileSize());
  EXPECT_EQ(tree->GetLevelStates()[2].NWriteBytes, s2->GetLevelTables(2)[0]->GetFileSize());
  EXPECT_EQ(Read(*tree, "001"), "a");
  EXPECT_EQ(Read(*tree, "004"), "c");
}

// A sequence tree of one level keeps every flush in level 0, where the
// tables overlap: each flush writes tables of its own, and a point read
// looks at every table that may hold the key, newest first.
TEST_F(LSMTreeOpsTest, ASingleLevelSequenceTreeReadsBackEveryFlush) {
  auto tree = OpenSequenceTree(1);
  Commit(*tree, {{U, "001", "a"}, {U, "002", "b"}});
  ASSERT_TRUE(tree->FlushMemtable(true).ok());
  // The leading delta goes to a level-0 table of its own, behind the main one.
  Commit(*tree, {{X, "001", "+"}, {U, "003", "c"}, {U, "004", "d"}});
  ASSERT_TRUE(tree->FlushMemtable(true).ok());
  Commit(*tree, {{U, "005", "e"}});
  ASSERT_TRUE(tree->FlushMemtable(true).ok());

  const std::map<std::string, std::string> expected = {
      {"001", "a+"}, {"002", "b"}, {"003", "c"}, {"004", "d"}, {"005", "e"}};
  auto s = tree->GetTreeSnapshot();
  const TreeSnapshot::TableList& tables = s->GetLevelTables(0);
  EXPECT_EQ(tables.size(), 4u);
  std::set<uint64_t> ids;
  for (const auto& t : tables) ids.insert(t->GetID());
  EXPECT_EQ(ids.size(), tables.size()) << "a table sits twice in level 0";
  for (const auto& [key, value] : expected) EXPECT_EQ(Read(*tree, key), value) << key;

  const Status compacted = tree->CompactAll(nullptr);
  EXPECT_TRUE(compacted.ok()) << compacted.String() << logText.str();
  for (const auto& [key, value] : expected) EXPECT_EQ(Read(*tree, key), value) << key;
}

TEST_F(LSMTreeOpsTest, DeltasLeadingTheSequenceMemtableGetTheirOwnTable) {
  LSMTreeConfig c = Config();
  c.EnableLSD = true;
  c.NumLevels = 3;
  auto tree = Open(c);
  Commit(*tree, {{X, "001", "d1"}, {X, "002", "d2"}, {U, "003", "u"}});
  ASSERT_TRUE(tree->FlushMemtable(true).ok());
  auto s = tree->GetTreeSnapshot();
  ASSERT_EQ(s->GetLevelTables(0).size(), 1u);
  EXPECT_EQ(s->GetLevelTables(0)[0]->GetItemCount(), 2u);
  EXPECT_FALSE(s->GetLevelTables(0)[0]->HasBloomFilter());
  ASSERT_EQ(s->GetLevelTables(2).size(), 1u);
  EXPECT_EQ(s->GetLevelTables(2)[0]->GetItemCount(), 1u);
}

TEST_F(LSMTreeOpsTest, FlushedTablesCarryTheirSizes) {
  auto tree = Open(Config());
  Commit(*tree, {{U, "a", std::string(5000, 'x')}});
  ASSERT_TRUE(tree->FlushMemtable(true).ok());
  auto s = tree->GetTreeSnapshot();
  ASSERT_EQ(s->GetLevelTables(0).size(), 1u);
  const uint64_t onDisk =
      std::filesystem::file_size(dir / ("tree/" + s->GetLevelTables(0)[0]->GetFileName()));
  EXPECT_EQ(s->GetLevelTables(0)[0]->GetFileSize(), onDisk);
  EXPECT_EQ(static_cast<uint64_t>(s->GetLevel(0).size), onDisk);
  EXPECT_EQ(tree->GetLevelStates()[0].NWriteBytes, onDisk);
  EXPECT_EQ(tree->GetCounters().NTablesCreated.load(), 1u);
  // An empty memtable writes no table.
  ASSERT_TRUE(tree->FlushMemtable(true).ok());
  EXPECT_EQ(tree->GetTreeSnapshot()->GetLevelTables(0).size(), 1u);
}

TEST_F(LSMTreeOpsTest, FailedFlushesBoundTheFrozenMemtablesAndRetry) {
  LSMTreeConfig c = Config();
  c.AutoFlush = true;
  c.MaxMemtableSize = 4096;
  c.NumMemtables = 2;
  std::atomic<bool> fail{true};
  c.AuxHook1 = [&fail](bool) -> std::unique_ptr<GCContext> {
    if (fail) throw std::runtime_error("disk says no");
    return nullptr;
  };
  auto tree = Open(c);
  const std::string value(512, 'v');
  for (int i = 0; i < 200; i++) {
    ASSERT_TRUE(tree->Add(U, Slice("k" + std::to_string(i)), Slice(value)).ok());
    EXPECT_LE(tree->GetNumMemtables(), 3u) << i;
  }
  EXPECT_THAT(logText.str(),
              ::testing::HasSubstr("Error occured during memtable flush (InternalError: Unable to "
                                   "initialize compaction callback. Error:disk says no)."));
  fail = false;
  ASSERT_TRUE(tree->Add(U, Slice("last"), Slice(value)).ok());
  ASSERT_TRUE(tree->FlushMemtable(true).ok());
  for (int i = 0; i < 200; i += 37) EXPECT_EQ(Read(*tree, "k" + std::to_string(i)), value) << i;
  EXPECT_EQ(tree->GetNumMemtables(), 1u);
}

TEST_F(LSMTreeOpsTest, RefusedFlushTaskReleasesTheSlot) {
  std::shared_ptr<ThreadPool> pool = ThreadPool::GetOrCreate(1, 1, 0, 0);
  LSMTreeConfig c = Config();
  c.AutoFlush = true;
  c.Pool = pool.get();
  auto tree = Open(c);
  Commit(*tree, {{U, "a", "1"}});
  tree->GetFlusherWaitGroup().Deactivate();
  Status s = tree->FlushMemtable(false);
  EXPECT_EQ(s.code(), Status::Cancelled);
  EXPECT_THAT(logText.str(), ::testing::HasSubstr("the pool refused the flush task"));
  tree->GetFlusherWaitGroup().Activate();
  // Neither an abort nor the next flush waits for the refused one; the next
  // transaction writes the frozen memtable itself.
  ASSERT_TRUE(tree->BeginTxn().ok());
  EXPECT_EQ(tree->GetTreeSnapshot()->GetLevelTables(0).size(), 1u);
  tree->AbortTxn();
  ASSERT_TRUE(tree->FlushMemtable(true).ok());
  EXPECT_EQ(Read(*tree, "a"), "1");
}

TEST_F(LSMTreeOpsTest, QueuedFlushesRunOnThePool) {
  std::shared_ptr<ThreadPool> pool = ThreadPool::GetOrCreate(1, 1, 0, 0);
  LSMTreeConfig c = Config();
  c.AutoFlush = true;
  c.MaxMemtableSize = 16384;
  c.Pool = pool.get();
  // Slow flushes: writers wait rather than pile up frozen memtables.
  c.AuxHook1 = [](bool forFlush) -> std::unique_ptr<GCContext> {
    if (forFlush) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return nullptr;
  };
  auto tree = Open(c);
  // Level 0 keeps every flushed table.
  tree->StopBackgroundWork(BackgroundWorkKind::Compaction, false);
  const std::string value(1000, 'v');
  for (int i = 0; i < 300; i++) {
    Commit(*tree, {{U, "k" + std::to_string(i), value}});
    ASSERT_LE(tree->GetNumMemtables(), c.NumMemtables + 1) << i;
  }
  tree->GetFlusherWaitGroup().Wait();
  EXPECT_GT(tree->GetTreeSnapshot()->GetLevelTables(0).size(), 5u);
  for (int i = 0; i < 300; i += 29) EXPECT_EQ(Read(*tree, "k" + std::to_string(i)), value);
  EXPECT_THROW(
      {
        LSMTreeConfig manual = Config();
        manual.Path = dir / "manual";
        auto t = Open(manual);
        (void)t->FlushMemtable(false);
      },
      std::runtime_error);
}

TEST_F(LSMTreeOpsTest, SnapshotsKeepTheirViewWhileWritersAndFlushesGoOn) {
  std::shared_ptr<ThreadPool> pool = ThreadPool::GetOrCreate(1, 1, 0, 0);
  LSMTreeConfig c = Config();
  c.AutoFlush = true;
  c.MaxMemtableSize = 8192;
  c.Pool = pool.get();
  auto tree = Open(c);
  constexpr int kKeys = 50;
  for (int k = 0; k < kKeys; k++) Commit(*tree, {{U, "k" + std::to_string(k), "0"}});
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int round = 1; !stop; round++) {
      for (int k = 0; k < kKeys; k++) {
        Commit(*tree, {{U, "k" + std::to_string(k), std::to_string(round)}});
      }
      if (round % 3 == 0) {
        ASSERT_TRUE(tree->FlushMemtableAfterTxn(true).ok());
      }
    }
  });
  std::vector<std::thread> readers;
  std::atomic<int> checks{0};
  for (int r = 0; r < 2; r++) {
    readers.emplace_back([&] {
      LookupBuffer buffer;
      for (int i = 0; i < 20; i++) {
        auto snapshot = tree->NewSnapshot();
        std::vector<std::string> first;
        for (int k = 0; k < kKeys; k++)
          first.push_back(Read(*tree, "k" + std::to_string(k), snapshot));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        for (int k = 0; k < kKeys; k++) {
          EXPECT_EQ(Read(*tree, "k" + std::to_string(k), snapshot), first[k]);
        }
        // A committed transaction writes all keys of a round after those of
        // the previous: no key is ahead of an earlier one.
        for (int k = 1; k < kKeys; k++) EXPECT_LE(std::stoi(first[k]), std::stoi(first[k - 1]));
        checks++;
      }
    });
  }
  for (auto& t : readers) t.join();
  stop = true;
  writer.join();
  EXPECT_EQ(checks.load(), 40);
}

TEST_F(LSMTreeOpsTest, StatisticsShowOneRowPerLevelWithRealTableSizes) {
  auto tree = Open(Config());
  Commit(*tree, {{U, "a", std::string(3000, 'x')}, {U, "b", "2"}});
  ASSERT_TRUE(tree->FlushMemtable(true).ok());
  Commit(*tree, {{U, "c", std::string(3000, 'y')}});
  ASSERT_TRUE(tree->FlushMemtable(true).ok());
  (void)Read(*tree, "a");
  LSMTreeStats stats;
  tree->GetStats(stats);
  nlohmann::json j;
  LSMTreeStatsToJSON(j, stats);
  ASSERT_EQ(j["LevelStats"].size(), 5u);
  uint64_t onDisk = 0;
  for (const auto& t : tree->GetTreeSnapshot()->GetLevelTables(0)) {
    onDisk += std::filesystem::file_size(dir / ("tree/" + t->GetFileName()));
  }
  EXPECT_GT(onDisk, 0u);
  EXPECT_EQ(j["LevelStats"][0]["PhysicalSize"], onDisk);
  EXPECT_EQ(j["LevelStats"][0]["NumTables"], 2);
  EXPECT_EQ(j["LevelStats"][0]["NWriteBytes"], onDisk);
  EXPECT_EQ(j["LevelStats"][0]["Level"], 0);
  EXPECT_EQ(j["LevelStats"][4]["Level"], 4);
  EXPECT_EQ(j["LevelStats"][1]["TargetSize"], 4194304);
  EXPECT_EQ(j["NItemsPut"], 3);
  EXPECT_EQ(j["NItemsGet"], 1);
  EXPECT_EQ(j["NTablesCreated"], 2);
  EXPECT_GE(j["TotalDiskUsage"].get<uint64_t>(), onDisk);
}

TEST(LastLevelSizesTest, FromTheLastTwoRows) {
  auto rows = [](uint64_t lastLogical, uint64_t lastCompacting, uint64_t previousLogical) {
    std::vector<LSMLevelStats> r(3);
    r[0].LogicalSize = 7;
    r[1].LogicalSize = previousLogical;
    r[2].LogicalSize = lastLogical;
    r[2].CompactingSize = lastCompacting;
    return r;
  };
  constexpr uint64_t M = 1048576;
  struct Case {
    std::vector<LSMLevelStats> rows;
    std::pair<uint64_t, uint64_t> want;
  };
  for (const Case& c : std::vector<Case>{
           {rows(900 * M, 100 * M, 50 * M), {1000 * M, 950 * M}},
           {rows(900 * M, 100 * M, 2000 * M), {1000 * M, 0}},
           {rows(0, 0, 50 * M), {7, 7}},
           {{}, {0, 0}},
       }) {
    EXPECT_EQ(LSMTree::LastLevelSizesOf(c.rows), c.want);
  }
}

TEST_F(LSMTreeOpsTest, SingleLevelTreeHasADefinedRecord) {
  LSMTreeConfig c = Config();
  c.NumLevels = 1;
  auto tree = Open(c);
  Commit(*tree, {{U, "a", "1"}});
  ASSERT_TRUE(tree->FlushMemtable(true).ok());
  LSMTreeStats stats;
  tree->GetStats(stats);
  ASSERT_EQ(stats.LevelStats.size(), 1u);
  EXPECT_EQ(static_cast<uint64_t>(stats.LogicalDiskSize), stats.LevelStats[0].LogicalSize);
  EXPECT_EQ(stats.HistoryLogicalDataSize, 0u);
  EXPECT_EQ(stats.NonHistoryLogicalDiskSize, stats.LevelStats[0].LogicalSize);
}

}  // namespace
}  // namespace larch
