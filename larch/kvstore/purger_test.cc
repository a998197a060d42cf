#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kvstore/doc_seq_gc.h"
#include "kvstore/kvstore_test_util.h"
#include "kvstore/purger_stats.h"
#include "kvstore/seq_iterator.h"

namespace larch {
namespace {

using Op = Larch::WriteOperation;
constexpr int64_t kSecond = 1000000000;

// A value record with metadata `meta`.
std::string Record(const std::string& meta, const std::string& value = "v") {
  ValueFormat f;
  f.SetMeta(meta);
  f.SetValue(value);
  return f.Encode().ToString();
}

TEST(PurgerStatsTest, BucketsByHoursAfterCreation) {
  struct Case {
    uint64_t distance;
    int bucket;
  } cases[] = {{0, 0},      {3599, 0},   {3600, 1},   {7199, 1},      {7200, 2},
               {14400, 3},  {28800, 4},  {57600, 5},  {115200, 6},    {230400, 7},
               {460800, 8}, {921599, 8}, {921600, 9}, {UINT64_MAX, 9}};
  for (const Case& c : cases) {
    EXPECT_EQ(PurgerStats::Builder::BucketOf(c.distance), c.bucket) << c.distance;
  }
}

TEST(PurgerStatsTest, TheBuilderCountsDocumentsByExpiry) {
  const uint64_t created = 1000000;
  std::map<std::string, uint64_t> expiries = {{"never", 0},
                                              {"past", created - 1},
                                              {"now", created},
                                              {"soon", created + 3599},
                                              {"hour", created + 3600},
                                              {"far", created + 921600}};
  PurgerStats::Builder b([&](const Slice& meta) { return expiries.at(meta.ToString()); },
                         static_cast<int64_t>(created) * kSecond + 999999999);
  for (const auto& [meta, expiry] : expiries) b.Add("k", Record(meta));
  b.Add("k", "");  // no record
  ValueFormat noMeta;
  noMeta.SetValue("v");
  b.Add("k", noMeta.Encode());  // no metadata
  const Slice blob = b.Finish();
  ASSERT_EQ(blob.size(), 96u);
  PurgerStats s;
  ASSERT_TRUE(PurgerStats::Decode(blob, s));
  EXPECT_EQ(s.CreationTime, created);
  EXPECT_EQ(s.Count, 4u);  // never, soon, hour, far
  const std::array<uint64_t, 10> buckets = {1, 1, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(s.ExpiryBuckets, buckets);

  PurgerStats::Builder none([](const Slice&) { return uint64_t{0}; }, 0);
  none.Add("k", Record("x"));
  EXPECT_TRUE(none.Finish().empty());
}

TEST(PurgerStatsTest, ExpiredDocumentsAreEstimatedByElapsedHours) {
  PurgerStats s;
  s.CreationTime = 100;
  s.Count = 1023 + 10;
  for (size_t k = 0; k < 10; ++k) s.ExpiryBuckets[k] = uint64_t{1} << k;
  auto at = [&](uint64_t hours) {
    return static_cast<int64_t>(s.CreationTime + hours * 3600) * kSecond;
  };
  struct Case {
    uint64_t hours;
    uint64_t count;
  } cases[] = {{0, 1},     {1, 3},     {2, 7},     {3, 7},      {4, 15},
               {127, 255}, {128, 511}, {255, 511}, {256, 1023}, {10000, 1023}};
  for (const Case& c : cases) EXPECT_EQ(s.GetExpiringCount(at(c.hours)), c.count) << c.hours;
  EXPECT_EQ(s.GetExpiringCount(static_cast<int64_t>(s.CreationTime - 1) * kSecond), 0u);
  EXPECT_NE(s.ToString(at(1)).find(" ExpiringCount(3,0):0,1 1,2 2,4 "), std::string::npos)
      << s.ToString(at(1));
}

TEST(PurgerStatsTest, ThePredicateNeedsARatioAboveTheThreshold) {
  PurgerStats s;
  s.CreationTime = 0;
  s.Count = 4;
  s.ExpiryBuckets[0] = 1;  // 1 of 4 expired from the first hour on
  const std::string blob = s.Encode();
  auto clock = [] { return std::chrono::system_clock::time_point(std::chrono::hours(1)); };
  EXPECT_FALSE(ExpiryPurgePredicate(0.25, clock)(blob));
  EXPECT_TRUE(ExpiryPurgePredicate(0.24, clock)(blob));
  EXPECT_FALSE(ExpiryPurgePredicate(0.0, clock)(Slice()));
  EXPECT_FALSE(ExpiryPurgePredicate(0.0, clock)(Slice("short")));
}

std::vector<std::pair<uint64_t, std::string>> Drain(DocSequenceBuffer& b) {
  std::vector<std::pair<uint64_t, std::string>> out;
  for (b.SeekToFirst(); b.Valid(); b.Next()) {
    EXPECT_EQ(b.GetOperation(), Operation::Delta);
    out.emplace_back(DecodeSeqnoKey(b.Key()), b.Value().ToString());
  }
  return out;
}

TEST(DocSequenceTest, TheBufferIsSortedWithoutRepeats) {
  DocSequenceCollector collector;
  collector.HandOver(std::make_unique<DocSeqChunk>(DocSeqChunk{{9, 5, false}, {3, 7, true}}));
  const DocSeqChunk borrowed = {{1, 1, false}};
  collector.HandOver(std::make_unique<DocSeqChunk>(DocSeqChunk{{9, 5, false}}));
  EXPECT_EQ(collector.PendingBytes(), 3 * 24u);
  std::unique_ptr<DocSequenceBuffer> b = collector.TakeBuffer();
  EXPECT_EQ(collector.PendingBytes(), 0u);
  EXPECT_EQ(b->MemoryUsed(), 3 * 24u);
  b->AddBorrowedChunk(&borrowed);
  b->Build();
  EXPECT_EQ(Drain(*b), (std::vector<std::pair<uint64_t, std::string>>{
                           {1, std::string("\x08\x01\x00\x00\x00", 5)},
                           {3, std::string("\x18\x07\x00\x00\x00", 5)},
                           {9, std::string("\x08\x05\x00\x00\x00", 5)}}));
  EXPECT_THROW(b->Key(), std::out_of_range);
  EXPECT_THROW(b->Seek("x"), std::invalid_argument);
  EXPECT_FALSE(collector.TakeBuffer()->Valid());
}

class RecordingCallback : public CompactionCallback {
 public:
  explicit RecordingCallback(std::function<bool(const Slice&)> drop) : drop_(std::move(drop)) {}
  bool ShouldDrop(const Slice& key, const Slice&, const Slice&) override { return drop_(key); }

 private:
  std::function<bool(const Slice&)> drop_;
};

TEST(DocSequenceTest, TheContextHandsOverInChunks) {
  DocSequenceCollector collector;
  {
    DocSeqGCContext ctx(&collector, SeqnoFromTestMeta, true, nullptr);
    EXPECT_FALSE(ctx.HasTransform());
    for (uint64_t n = 1; n < DocSeqGCContext::kChunkSize; ++n) ctx.OnDrop("k", Record(Meta(n)));
    EXPECT_EQ(collector.PendingBytes(), 0u);
    ctx.OnDrop("k", Record(Meta(4096)));
    EXPECT_EQ(collector.PendingBytes(), 4096 * 24u);
    ctx.OnDrop("k", Record(Meta(5000)));
  }
  EXPECT_EQ(collector.TakeBuffer()->Size(), 4097u);

  // Older versions are left to the write path; host drops are still taken.
  {
    DocSeqGCContext ctx(
        &collector, SeqnoFromTestMeta, false,
        std::make_unique<RecordingCallback>([](const Slice& k) { return k == "x"; }));
    ctx.OnDrop("k", Record(Meta(1)));
    std::string scratch;
    Slice out;
    const std::string kept = Record(Meta(2));
    EXPECT_FALSE(ctx.Transform("k", kept, scratch, out));
    EXPECT_EQ(out, Slice(kept));
    EXPECT_TRUE(ctx.Transform("x", Record(Meta(3)), scratch, out));
  }
  std::unique_ptr<DocSequenceBuffer> b = collector.TakeBuffer();
  ASSERT_EQ(b->Size(), 1u);
  b->SeekToFirst();
  EXPECT_EQ(DecodeSeqnoKey(b->Key()), 3u);
}

TEST(DocSequenceTest, AHostFailureIsKeptInTheStatusAndNotRecorded) {
  DocSequenceCollector collector;
  RecordingCallback* seen = nullptr;
  {
    auto cb = std::make_unique<RecordingCallback>([&](const Slice&) {
      seen->status = Status(Status::Invalid, "host refused");
      return true;
    });
    seen = cb.get();
    DocSeqGCContext ctx(&collector, SeqnoFromTestMeta, true, std::move(cb));
    std::string scratch;
    Slice out;
    ctx.Transform("k", Record(Meta(1)), scratch, out);
    EXPECT_EQ(ctx.status.code(), Status::Invalid);
  }
  EXPECT_EQ(collector.PendingBytes(), 0u);
}

// A store whose documents expire: the test metadata's seqno n expires at
// kExpiryBase + n hours.
class PurgerStoreTest : public KVStoreReadFixture {
 protected:
  static constexpr uint64_t kExpiryBase = 4000000000;  // seconds, far ahead

  PurgerStoreTest() {
    config_.TreeHookA = [](const Slice& meta) {
      const uint64_t n = SeqnoFromTestMeta(meta);
      return n >= 100 ? 0 : kExpiryBase + n * 3600;
    };
    config_.TreeHookB = [] {};
    config_.SpareCallback1 = [] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(kExpiryBase + 400 * 3600));
    };
    config_.EnableUpdateStatusForSet = false;
  }
};

TEST_F(PurgerStoreTest, APurgeDropsExpiredDocumentsAndTheirSeqEntries) {
  std::vector<std::string> dropped;
  config_.MakeCompactionCallback =
      [&dropped](uint16_t vbid) -> std::unique_ptr<CompactionCallback> {
    EXPECT_EQ(vbid, kVBID);
    return std::make_unique<RecordingCallback>([&dropped](const Slice& key) {
      if (!key.starts_with("e")) return false;
      dropped.push_back(key.ToString());
      return true;
    });
  };
  Open();
  Batch batch;
  batch.Add(Op::Upsert, "e1", 1, "x").Add(Op::Upsert, "e2", 2, "x").Add(Op::Upsert, "k", 100, "y");
  MustWrite(batch);
  ASSERT_TRUE(store_->Flush(wal_.get(), KVStore::FlushMode::Normal, BlockingMode::Blocking).ok());

  int done = 0;
  ASSERT_TRUE(store_->RunPurger([&done] { ++done; }, true, {}).ok());
  EXPECT_EQ(done, 1);
  EXPECT_EQ(dropped, (std::vector<std::string>{"e1", "e2"}));
  EXPECT_EQ(store_->GetPendingGCBytes(), 2 * 24u);
  EXPECT_EQ(store_->GetWriteCacheMemUsed(), 2 * 24u);

  // Readers see the purge from the next snapshot on.
  store_->UpdateSnapshot();
  LookupBufferPair buffers;
  Slice meta, value;
  EXPECT_EQ(store_->Get("e1", store_->GetSnapshot(), buffers, meta, value).code(),
            Status::OkDocNotFound);
  ASSERT_TRUE(store_->Flush(wal_.get(), KVStore::FlushMode::Normal, BlockingMode::Blocking).ok());
  store_->UpdateSnapshot();
  EXPECT_EQ(store_->GetPendingGCBytes(), 0u);
  std::unique_ptr<BySeqIterator> it = store_->NewSeqIterator(store_->GetSnapshot());
  it->Seek(0, 1000, 0);
  ASSERT_TRUE(it->Valid());
  Slice key;
  uint64_t seqno = 0;
  it->GetRecord(key, meta, value, seqno);
  EXPECT_EQ(seqno, 100u);
  it->Next();
  EXPECT_FALSE(it->Valid());
  EXPECT_EQ(it->GetSkippedItems(), 0u);
  EXPECT_EQ(store_->GetBySeqno(1, store_->GetSnapshot(), buffers, key, meta, value).code(),
            Status::OkDocNotFound);
}

TEST_F(PurgerStoreTest, TablesWithoutExpiringDocumentsAreLeftAlone) {
  int calls = 0;
  config_.MakeCompactionCallback = [&calls](uint16_t) -> std::unique_ptr<CompactionCallback> {
    ++calls;
    return std::make_unique<RecordingCallback>([](const Slice&) { return true; });
  };
  Open();
  Batch batch;
  batch.Add(Op::Upsert, "a", 100, "x").Add(Op::Upsert, "b", 101, "x");
  MustWrite(batch);
  ASSERT_TRUE(store_->Flush(wal_.get(), KVStore::FlushMode::Normal, BlockingMode::Blocking).ok());
  ASSERT_TRUE(store_->RunPurger(nullptr, true, {}).ok());
  EXPECT_EQ(calls, 0);
  LookupBufferPair buffers;
  Slice meta, value;
  EXPECT_TRUE(store_->Get("a", store_->GetSnapshot(), buffers, meta, value).ok());
}

TEST_F(PurgerStoreTest, TheDueTestFollowsTheSwitchAndTheInterval) {
  config_.KVStorePurgerInterval = 0;
  Open();
  EXPECT_TRUE(store_->IsPurgerDue());
  ASSERT_TRUE(store_->RunPurger(nullptr, true, {}).ok());
  store_->Shutdown(false, nullptr);
  store_.reset();
  config_.KVStorePurgerInterval = 3600;
  Open();
  EXPECT_FALSE(store_->IsPurgerDue());
  store_->Shutdown(false, nullptr);
  store_.reset();
  config_.KVStorePurgerInterval = 0;
  config_.SpareFlag1 = false;
  Open();
  EXPECT_FALSE(store_->IsPurgerDue());
}

// The engine counts runs in flight and undoes its count on a failed Status,
// so a run the tree could not queue never calls back as well.
TEST_F(PurgerStoreTest, ARunThatCannotBeQueuedFailsWithoutCallingBack) {
  Open();  // no thread pool
  int done = 0;
  const Status s = store_->RunPurger([&done] { ++done; }, false, {});
  EXPECT_EQ(s.code(), Status::Invalid);
  EXPECT_EQ(s.Message(), "Cannot queue task in bg as no thread pool has been configured");
  EXPECT_EQ(done, 0);
  // The failed run is over: a forced one starts and calls back once.
  ASSERT_TRUE(store_->RunPurger([&done] { ++done; }, true, {}).ok());
  EXPECT_EQ(done, 1);
}

TEST_F(PurgerStoreTest, AStoppedStoreRefusesACompactionContext) {
  Open();
  auto factory = store_->makeGCContext(nullptr);
  EXPECT_NE(factory(false), nullptr);
  store_->Shutdown(false, nullptr);
  EXPECT_NE(factory(true), nullptr);
  try {
    factory(false);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Compaction invoked for a stopped kvstore kvID:5 revision:1");
  }
}

}  // namespace
}  // namespace larch
