#include "lsm/sstable/sstable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "lsm/sstable/sstable_iterator.h"
#include "lsm/sstable/sstable_test_util.h"
#include "util/file_system.h"
#include "util/file_test_util.h"

namespace larch {
namespace {

std::string Key(int i) {
  char buf[32];
  snprintf(buf, sizeof(buf), "key%08d", i);
  return buf;
}

Items MakeItems(int n, int seed) {
  std::mt19937 rng(seed);
  Items items;
  for (int i = 0; i < n; ++i) {
    std::string v(rng() % 300, 'a' + i % 26);
    for (auto& c : v) c = static_cast<char>('a' + rng() % 4);  // compressible
    items[Key(i * 2)] = v;
  }
  return items;
}

struct RoundTripCase {
  uint8_t algo;
  uint64_t blockSize;
  bool blockCache;
};

class SSTableRoundTrip : public TableFixture,
                         public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(SSTableRoundTrip, EveryKeyBackInOrder) {
  const auto c = GetParam();
  config.dataBlockSize = SSTableBlockSizeHelper(c.blockSize);
  config.indexBlockSize = SSTableBlockSizeHelper(c.blockSize);
  config.maxValueSize = 20000;
  std::unique_ptr<BlockCache> cache;
  if (c.blockCache) {
    cache = std::make_unique<BlockCache>(4, 64 << 20);
    config.blockCache = cache.get();
  }
  Items items = MakeItems(2000, c.algo);
  items[std::string(60000, 'k')] = "very long key";
  items["zzz-large"] = std::string(1 << 20, 'L');  // a value block
  items[""] = "";                                  // never added: an empty key cannot follow others
  items.erase("");
  auto written = Write(1, items, {true, c.algo, c.algo});
  ASSERT_NE(written, nullptr);
  EXPECT_EQ(written->GetItemCount(), items.size());
  EXPECT_EQ(written->GetMinKey().ToString(), items.begin()->first);
  EXPECT_EQ(written->GetMaxKey().ToString(), items.rbegin()->first);
  EXPECT_EQ(written->GetState(), TableState::Available);
  ReaderStats stats;
  ASSERT_TRUE(written->Open(stats).ok());
  EXPECT_EQ(written->Open(stats).code(), Status::Invalid);
  EXPECT_EQ(written->GetFileSize() % kPageSize, 0u);
  EXPECT_TRUE(Verify(*written, items, true).ok());

  auto [fromFile, s] = OpenFromFile(1);
  ASSERT_TRUE(s.ok()) << s.String();
  EXPECT_EQ(fromFile->GetAttr(), written->GetAttr());
  EXPECT_EQ(fromFile->GetFileSize(), written->GetFileSize());
  EXPECT_TRUE(Verify(*fromFile, items, true).ok());

  // From the descriptor, as a tree state names it.
  TableMeta meta;
  ASSERT_TRUE(DecodeTableDescriptor(Slice(written->EncodeDescriptor()), meta).ok());
  SSTableLoaderEntry entry;
  auto [created, loaded] = NewSSTable(entry, &config, meta);
  ASSERT_TRUE(created);
  ASSERT_TRUE(loaded->Open(stats).ok());
  EXPECT_TRUE(Verify(*loaded, items, true).ok());
  EXPECT_TRUE(LoadSSTable(entry).ok());
  EXPECT_EQ(entry.guard->GetFileSize(), static_cast<int64_t>(loaded->GetFileSize()));
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, SSTableRoundTrip,
    ::testing::Values(RoundTripCase{0, 4096, false}, RoundTripCase{1, 4096, true},
                      RoundTripCase{2, 65536, false}, RoundTripCase{3, 256, true},
                      RoundTripCase{1, 256, false}, RoundTripCase{2, 1024, true}));

TEST_F(SSTableRoundTrip, SeeksBetweenAndAroundKeys) {
  config.dataBlockSize = SSTableBlockSizeHelper(128);
  config.indexBlockSize = SSTableBlockSizeHelper(128);
  Items items = MakeItems(500, 3);
  auto table = Write(2, items);
  ReaderStats stats;
  ASSERT_TRUE(table->Open(stats).ok());
  auto it = table->NewIterator();
  it->Seek(Slice("a"));
  ASSERT_TRUE(it->Valid());
  EXPECT_EQ(it->Key().ToString(), Key(0));
  for (int i = 0; i < 499; ++i) {
    it->Seek(Slice(Key(2 * i + 1)));  // between two keys, often across blocks
    ASSERT_TRUE(it->Valid());
    EXPECT_EQ(it->Key().ToString(), Key(2 * i + 2));
  }
  it->Seek(Slice("zzz"));
  EXPECT_FALSE(it->Valid());
  EXPECT_TRUE(it->status().ok());
  // Within one block: a key past the block's last one ends the walk there.
  it->PointSeek(Slice(Key(1)));
  int steps = 0;
  while (it->Valid()) {
    it->Next();
    ++steps;
  }
  EXPECT_LT(steps, 400);
  EXPECT_EQ(it->GetReaderStats().NIndexBlockReads >= 1, true);
}

// Index blocks of a few entries make a tree deeper than the iterator's
// first guess: the walk must keep every level's position when it grows.
TEST_F(SSTableRoundTrip, DeepIndexSeeksAndScans) {
  config.dataBlockSize = SSTableBlockSizeHelper(64);
  config.indexBlockSize = SSTableBlockSizeHelper(32);
  Items items = MakeItems(3000, 1);
  auto table = Write(4, items);
  ReaderStats stats;
  ASSERT_TRUE(table->Open(stats).ok());
  // A fresh iterator's first walk down grows its levels; the scan then
  // climbs back through all of them.
  auto it = table->NewIterator();
  int n = 0;
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    ASSERT_EQ(it->Key().ToString(), Key(2 * n)) << n;
    ++n;
  }
  EXPECT_EQ(n, 3000);
  EXPECT_TRUE(it->status().ok());
  auto seeker = table->NewIterator();
  seeker->Seek(Slice(Key(2 * 1500 + 1)));
  ASSERT_TRUE(seeker->Valid());
  EXPECT_EQ(seeker->Key().ToString(), Key(2 * 1500 + 2));
  // Two index levels below the root, which the table holds already.
  EXPECT_GE(seeker->GetReaderStats().NIndexBlockReads, 2u);
}

// One iterator sought again and again (forwards, backwards, before the
// first key and past the last, walks on across blocks in between) answers
// as a fresh iterator does every time; so does one point-sought again and
// again. A point seek stays a point seek for the iterator's life, so each
// kind has its own.
TEST_F(SSTableRoundTrip, RepeatedSeeksAgreeWithFreshIterators) {
  struct Case {
    uint64_t dataBlock;
    uint64_t indexBlock;
  };
  for (const Case c : {Case{128, 64}, Case{512, 32}, Case{4096, 4096}}) {
    SCOPED_TRACE(c.dataBlock);
    config.dataBlockSize = SSTableBlockSizeHelper(c.dataBlock);
    config.indexBlockSize = SSTableBlockSizeHelper(c.indexBlock);
    const Items items = MakeItems(2000, 7);
    auto table = Write(10 + c.dataBlock, items);
    ReaderStats stats;
    ASSERT_TRUE(table->Open(stats).ok());
    auto keptSeek = table->NewIterator();
    auto keptPoint = table->NewIterator();
    std::mt19937 rng(c.dataBlock);
    for (int round = 0; round < 1500; ++round) {
      const int k = static_cast<int>(rng() % 4010) - 4;
      const std::string target = k < 0 ? std::string("a") : Key(k);
      const bool point = rng() % 3 == 0;
      const int steps = static_cast<int>(rng() % 6);
      auto fresh = table->NewIterator();
      Iterator* kept = point ? keptPoint.get() : keptSeek.get();
      for (Iterator* it : {kept, fresh.get()}) {
        if (point) {
          it->PointSeek(Slice(target));
        } else {
          it->Seek(Slice(target));
        }
      }
      for (int step = 0;; ++step) {
        ASSERT_EQ(kept->Valid(), fresh->Valid()) << target << " step " << step;
        ASSERT_TRUE(kept->status().ok());
        if (!fresh->Valid() || step == steps) break;
        ASSERT_EQ(kept->Key().ToString(), fresh->Key().ToString()) << target;
        ASSERT_EQ(kept->Value().ToString(), fresh->Value().ToString()) << target;
        kept->Next();
        fresh->Next();
      }
    }
  }
}

// A sequential-read iterator opens a descriptor of its own only when its
// walk leaves the data block it was positioned in; until then, and for
// plain iterators always, it reads through the table's open file.
TEST_F(SSTableRoundTrip, SequentialReadsOpenTheirOwnFileOnlyForAScan) {
  auto built = std::make_shared<std::atomic<int>>(0);
  const FileSystem::FileConstructor plain = config.fs.fileConstructor;
  config.fs.fileConstructor = [built, plain](const std::string& path) {
    built->fetch_add(1);
    return plain(path);
  };
  config.dataBlockSize = SSTableBlockSizeHelper(128);
  const Items items = MakeItems(300, 7);
  auto table = Write(6, items);
  ReaderStats stats;
  ASSERT_TRUE(table->Open(stats).ok());
  {
    auto warm = table->NewIterator();  // the table's own file, once
    warm->SeekToFirst();
  }
  struct Case {
    const char* name;
    bool sequential;
    bool scan;
    int filesBuilt;
  };
  for (const Case& c :
       {Case{"seek and one step", true, false, 0}, Case{"sequential scan", true, true, 1},
        Case{"plain scan", false, true, 0}}) {
    SCOPED_TRACE(c.name);
    const int before = built->load();
    auto it = table->NewIterator();
    if (c.sequential) it->SetSequentialReads();
    it->Seek(Slice(Key(2 * 150)));
    ASSERT_TRUE(it->Valid());
    EXPECT_EQ(it->Key().ToString(), Key(2 * 150));
    it->Next();
    ASSERT_TRUE(it->Valid());
    EXPECT_EQ(it->Key().ToString(), Key(2 * 151));
    if (c.scan) {
      int n = 0;
      for (it->SeekToFirst(); it->Valid(); it->Next(), ++n) {
        ASSERT_EQ(it->Key().ToString(), Key(2 * n));
      }
      EXPECT_EQ(n, 300);
      it->Seek(Slice(Key(2 * 10)));  // a seek after the switch reads on
      ASSERT_TRUE(it->Valid());
      EXPECT_EQ(it->Key().ToString(), Key(2 * 10));
    }
    EXPECT_TRUE(it->status().ok()) << it->status().String();
    EXPECT_EQ(built->load() - before, c.filesBuilt);
  }
}

// A scan whose own descriptor cannot be opened goes on through the one
// the table holds open.
TEST_F(SSTableRoundTrip, ASequentialScanWithoutItsOwnFileReadsThroughTheTables) {
  config.dataBlockSize = SSTableBlockSizeHelper(128);
  const Items items = MakeItems(300, 8);
  auto table = Write(7, items);
  ReaderStats stats;
  ASSERT_TRUE(table->Open(stats).ok());
  std::filesystem::remove(Path(7));  // the table's descriptor stays open
  auto it = table->NewIterator();
  it->SetSequentialReads();
  int n = 0;
  for (it->SeekToFirst(); it->Valid(); it->Next(), ++n) ASSERT_EQ(it->Key().ToString(), Key(2 * n));
  EXPECT_TRUE(it->status().ok()) << it->status().String();
  EXPECT_EQ(n, 300);
}

TEST_F(TableFixture, WriterWithoutItemsLeavesNothing) {
  {
    SSTableWriter w(&config, {}, 3, TableState::Available, 0, 0.99, 0);
    auto [t, s] = w.Finish();
    EXPECT_EQ(t, nullptr);
    EXPECT_TRUE(s.ok());
    EXPECT_TRUE(w.Close().ok());
  }
  EXPECT_FALSE(FileExists(Path(3)).ok());
  {
    SSTableWriter w(&config, {}, 3, TableState::Available, 0, 0.99, 0);
    ASSERT_TRUE(w.Init().ok());
    EXPECT_TRUE(FileExists(Path(3)).ok());
  }
  EXPECT_FALSE(FileExists(Path(3)).ok());
  EXPECT_EQ(counters.numFileGuards.load(), 0);
}

TEST_F(TableFixture, ExistingFileIsRefusedAndUntouched) {
  WriteAll(Path(4), "precious");
  SSTableWriter w(&config, {}, 4, TableState::Available, 0, 0.99, 0);
  IOBuf v = IOBuf::WrapBufferAsValue("v", 1);
  Status s = w.AddKV(Slice("a"), v);
  EXPECT_EQ(s.code(), Status::Invalid);
  EXPECT_EQ(s.Message(), "SSTable already exists");
  EXPECT_EQ(ReadAll(Path(4)), "precious");
}

TEST_F(TableFixture, FailedInitRemovesItsFile) {
  // An unknown codec fails the initialisation; no file stays behind and the
  // number can be used again.
  SSTableWriter bad(&config, {true, 9, 9}, 5, TableState::Available, 0, 0.99, 0);
  EXPECT_FALSE(bad.Init().ok());
  EXPECT_FALSE(FileExists(Path(5)).ok());
  Write(5, {{"a", "1"}});
  EXPECT_TRUE(FileExists(Path(5)).ok());
}

TEST_F(TableFixture, FailedHeaderWriteRemovesTheFile) {
  auto log = std::make_shared<FileLog>();
  log->failWriteAt = 0;
  config.fs.fileConstructor = RecordingConstructor(log);
  config.writeBufferSize = 8;
  SSTableWriter w(&config, {}, 20, TableState::Available, 0, 0.99, 0);
  Status s = w.Init();
  ASSERT_EQ(s.code(), Status::DiskFull) << s.String();
  EXPECT_FALSE(FileExists(Path(20)).ok());
  log->failWriteAt = -1;
  EXPECT_TRUE(w.Init().ok());
}

TEST_F(TableFixture, EveryAddIsCheckedForOrder) {
  SSTableWriter w(&config, {}, 6, TableState::Available, 0, 0.99, 0);
  IOBuf v = IOBuf::WrapBufferAsValue("v", 1);
  ASSERT_TRUE(w.AddKV(Slice("b"), v).ok());
  ASSERT_TRUE(w.AddKV(Slice("d"), v).ok());
  Status s = w.AddKV(Slice("c"), v);
  EXPECT_EQ(s.code(), Status::Invalid);
  EXPECT_EQ(s.Message(), "SSTableWriter::AddKV " + dir + " added key c < d");
  EXPECT_EQ(w.AddKV(Slice("d"), v).code(), Status::Invalid);
  EXPECT_EQ(w.stats.NInserts, 2u);
  ASSERT_TRUE(w.AddKV(Slice("e"), v).ok());
  auto [t, fs] = w.Finish();
  ASSERT_TRUE(fs.ok());
  EXPECT_EQ(t->GetItemCount(), 3u);
  EXPECT_EQ(w.AddKV(Slice("a"), v).code(), Status::Invalid);  // after Finish too
}

TEST_F(TableFixture, VersionsOfOneFile) {
  std::shared_ptr<SSTable> v1, v2;
  {
    SSTableWriter w(&config, {}, 7, TableState::Available, 0, 0.99, 0);
    IOBuf v = IOBuf::WrapBufferAsValue("v", 1);
    ASSERT_TRUE(w.AddKV(Slice("a"), v).ok());
    ASSERT_TRUE(w.AddKV(Slice("b"), v).ok());
    Status s1;
    std::tie(v1, s1) = w.Finish();
    ASSERT_TRUE(s1.ok());
    ASSERT_TRUE(w.AddKV(Slice("c"), v).ok());
    Status s2;
    std::tie(v2, s2) = w.Finish();
    ASSERT_TRUE(s2.ok());
    EXPECT_EQ(v1->GetState(), TableState::Writing);
  }
  EXPECT_EQ(v2->GetMinKey().ToString(), "a");
  EXPECT_EQ(v2->GetMaxKey().ToString(), "c");
  EXPECT_EQ(v2->GetItemCount(), 3u);
  EXPECT_EQ(v1->GetMeta().FooterOffset % kPageSize, 0u);
  EXPECT_EQ(v2->GetMeta().FooterOffset % kPageSize, 0u);
  EXPECT_GE(v2->GetMeta().FooterOffset, v1->GetMeta().FileSize());
  EXPECT_EQ(v1->GetState(), TableState::Available);
  ReaderStats stats;
  ASSERT_TRUE(v1->Open(stats).ok());
  ASSERT_TRUE(v2->Open(stats).ok());
  EXPECT_EQ(ReadAll(Path(7)).size(), v2->GetFileSize());
  EXPECT_TRUE(Verify(*v1, {{"a", "v"}, {"b", "v"}}, true).ok());
  EXPECT_TRUE(Verify(*v2, {{"a", "v"}, {"b", "v"}, {"c", "v"}}, true).ok());
  // The file alone opens its newest version.
  auto [newest, s] = OpenFromFile(7);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(newest->GetAttr(), v2->GetAttr());
}

TEST_F(TableFixture, OlderVersionDeletedNeverTakesTheFile) {
  struct Case {
    TableState older, newer;
    bool olderFirst;
    bool removed;
  } cases[] = {
      {TableState::Deleted, TableState::Available, true, false},
      {TableState::Deleted, TableState::Available, false, false},
      {TableState::Available, TableState::Deleted, true, false},
      {TableState::Deleted, TableState::Deleted, true, true},
  };
  uint64_t id = 100;
  for (const auto& c : cases) {
    std::shared_ptr<SSTable> v1, v2;
    {
      SSTableWriter w(&config, {}, id, TableState::Available, 0, 0.99, 0);
      IOBuf v = IOBuf::WrapBufferAsValue("v", 1);
      ASSERT_TRUE(w.AddKV(Slice("a"), v).ok());
      v1 = w.Finish().first;
      ASSERT_TRUE(w.AddKV(Slice("b"), v).ok());
      v2 = w.Finish().first;
    }
    if (c.olderFirst) {
      v1->SetState(c.older);
      v2->SetState(c.newer);
    } else {
      v2->SetState(c.newer);
      v1->SetState(c.older);
    }
    v1.reset();
    v2.reset();
    EXPECT_EQ(!FileExists(Path(id)).ok(), c.removed) << id;
    ++id;
  }
}

TEST_F(TableFixture, StateChanges) {
  auto t = Write(8, {{"a", "1"}});
  t->SetState(TableState::Writing);
  try {
    t->SetState(TableState::Compacting);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()),
              Path(8) + ": invalid state transition from Writing to compacting");
  }
  EXPECT_EQ(t->GetState(), TableState::Writing);
  t->SetState(TableState::Available);
  t->SetState(TableState::Compacting);
  t->SetState(TableState::Deleted);
  t->SetState(TableState::Available);
  t.reset();
  EXPECT_TRUE(FileExists(Path(8)).ok());
  auto d = Write(9, {{"a", "1"}});
  const int64_t before = counters.fileBytes.load();
  EXPECT_GT(before, 0);
  d->SetState(TableState::Deleted);
  d.reset();
  EXPECT_FALSE(FileExists(Path(9)).ok());
  EXPECT_LT(counters.fileBytes.load(), before);
}

TEST_F(TableFixture, ValueBlocksAndAlignment) {
  config.maxValueSize = 100;
  config.alignBlocks = true;
  Items items{{"a", "small"}, {"b", std::string(1000, 'B')}, {"c", "after"}};
  auto t = Write(10, items);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->GetMeta().NumDataBlocks, 3u);
  EXPECT_EQ(t->GetMeta().IndexBlock.offset % kPageSize, 0u);
  EXPECT_EQ(t->GetMeta().MetaBlock.offset % kPageSize, 0u);
  EXPECT_EQ(t->GetMeta().BloomBlock.offset % kPageSize, 0u);
  ReaderStats stats;
  ASSERT_TRUE(t->Open(stats).ok());
  EXPECT_TRUE(Verify(*t, items, true).ok());
}

TEST_F(TableFixture, NoBloomFilter) {
  auto t = Write(11, {{"a", "1"}}, {}, 0.0);
  EXPECT_EQ(t->GetMeta().BloomBlock, (BlockPointer{0, BlockType::Meta, 0}));
  EXPECT_FALSE(t->HasBloomFilter());
  bool may = false;
  ReaderStats stats;
  EXPECT_TRUE(t->KeyMayExist(123, may, &stats, true).ok());
  EXPECT_TRUE(may);
  EXPECT_EQ(stats.NReadIOs, 0u);
}

TEST_F(TableFixture, BloomLoadedOnDemandAndDropped) {
  config.loadBloomFilterAtOpen = false;
  Write(12, {{"a", "1"}, {"b", "2"}});
  auto [t, s] = OpenFromFile(12);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(t->GetBloomFilterMemUsed(), 0u);
  bool may = false;
  ReaderStats stats;
  ASSERT_TRUE(t->KeyMayExist(KeyHash32(Slice("zz")), may, &stats, false).ok());
  EXPECT_TRUE(may);
  EXPECT_EQ(stats.NReadIOs, 0u);
  ASSERT_TRUE(t->KeyMayExist(KeyHash32(Slice("a")), may, &stats, true).ok());
  EXPECT_TRUE(may);
  EXPECT_GT(t->GetBloomFilterMemUsed(), 0u);
  t->Evict();
  EXPECT_EQ(t->GetBloomFilterMemUsed(), 0u);
  EXPECT_TRUE(t->HasBloomFilter());
  t->DropBloomFilter();
  EXPECT_FALSE(t->HasBloomFilter());
}

TEST_F(TableFixture, EncryptedTables) {
  auto manager = TestEncryptionManager();
  config.encryptionManager = manager.get();
  Items items = MakeItems(300, 9);
  auto t = Write(13, items, {true, 1, 1});
  ASSERT_NE(t, nullptr);
  EXPECT_FALSE(t->GetEncryptionKeyID().empty());
  ReaderStats stats;
  ASSERT_TRUE(t->Open(stats).ok());
  EXPECT_TRUE(Verify(*t, items, true).ok());
  auto [again, s] = OpenFromFile(13);
  ASSERT_TRUE(s.ok()) << s.String();
  EXPECT_TRUE(Verify(*again, items, true).ok());
  // The plain text is nowhere in the file.
  EXPECT_EQ(ReadAll(Path(13)).find(items.begin()->first), std::string::npos);

  // Other key bytes under the table's key id: a key error naming the table
  // and the id, not damage.
  auto wrong = TestEncryptionManager('w');
  config.encryptionManager = wrong.get();
  ExpectWrongTableKey(OpenFromFile(13).second, "the table block", Path(13));

  config.encryptionManager = nullptr;
  auto [blind, bs] = OpenFromFile(13);
  EXPECT_EQ(bs.code(), Status::Invalid);
  EXPECT_EQ(bs.Message(),
            "SSTable " + Path(13) + " has encrypted data but EncryptionManager is nullptr");
  TableMeta meta = t->GetMeta();
  auto described = std::make_shared<SSTable>(&config, meta, nullptr);
  EXPECT_EQ(described->Open(stats).code(), Status::Invalid);
}

TEST_F(TableFixture, EmptyAndTruncatedFiles) {
  WriteAll(Path(14), "");
  auto [empty, es] = OpenFromFile(14);
  EXPECT_EQ(es.code(), Status::Corruption);
  Items items = MakeItems(200, 4);
  auto t = Write(15, items);
  const std::string bytes = ReadAll(Path(15));
  const TableMeta meta = t->GetMeta();
  for (uint64_t n :
       {uint64_t{1}, uint64_t{9}, uint64_t{4096}, meta.FooterOffset, meta.FooterOffset + 20}) {
    WriteAll(Path(15), bytes.substr(0, n));
    auto [cut, s] = OpenFromFile(15);
    EXPECT_EQ(s.code(), Status::Corruption) << n << " " << s.String();
    auto described = std::make_shared<SSTable>(&config, meta, nullptr);
    ReaderStats stats;
    Status ds = described->Open(stats);
    if (ds.ok()) ds = Verify(*described, items, true);
    EXPECT_EQ(ds.code(), Status::Corruption) << n << " " << ds.String();
  }
}

TEST_F(TableFixture, FooterGivenByDescriptorIsTriedAlone) {
  Write(16, {{"a", "1"}});
  TableMeta meta;
  meta.TableID = 16;
  meta.FooterOffset = 4096 * 7;
  WriteAll(Path(16), ReadAll(Path(16)) + std::string(4096 * 8, '\0'));
  auto t = std::make_shared<SSTable>(&config, meta, nullptr);
  ReaderStats stats;
  Status s = t->Open(stats);
  EXPECT_EQ(s.code(), Status::Corruption);
  EXPECT_EQ(s.Message(), "sstable:" + Path(16) + " unable to find footer offset");
  // Searching steps back over the garbage pages to the footer.
  auto [found, fs] = OpenFromFile(16);
  EXPECT_TRUE(fs.ok()) << fs.String();
}

TEST_F(TableFixture, LoadingNeverCutsANewerVersion) {
  SSTableWriter w(&config, {}, 17, TableState::Available, 0, 0.99, 0);
  IOBuf v = IOBuf::WrapBufferAsValue("v", 1);
  ASSERT_TRUE(w.AddKV(Slice("a"), v).ok());
  auto v1 = w.Finish().first;
  ASSERT_TRUE(w.AddKV(Slice("b"), v).ok());
  auto v2 = w.Finish().first;
  ASSERT_TRUE(w.Close().ok());
  const uint64_t fullSize = ReadAll(Path(17)).size();
  TableMeta stale = v1->GetMeta();
  v1.reset();
  v2.reset();
  SSTableLoaderEntry entry;
  auto [created, t] = NewSSTable(entry, &config, stale);
  ReaderStats stats;
  ASSERT_TRUE(t->Open(stats).ok());
  ASSERT_TRUE(LoadSSTable(entry).ok());
  EXPECT_EQ(ReadAll(Path(17)).size(), fullSize);
  EXPECT_FALSE(NewSSTable(entry, &config, stale).first);

  // Plain garbage after the last version is cut away.
  WriteAll(Path(17), ReadAll(Path(17)) + std::string(5000, '\0'));
  SSTableLoaderEntry again;
  TableMeta newest;
  newest.TableID = 17;
  auto [c2, t2] = NewSSTable(again, &config, newest);
  ASSERT_TRUE(t2->Open(stats).ok());
  ASSERT_TRUE(LoadSSTable(again).ok());
  EXPECT_EQ(ReadAll(Path(17)).size(), fullSize);
}

TEST_F(TableFixture, EveryFlippedBitIsCaughtOrHarmless) {
  config.dataBlockSize = SSTableBlockSizeHelper(256);
  config.indexBlockSize = SSTableBlockSizeHelper(256);
  Items items = MakeItems(60, 5);
  auto t = Write(18, items, {true, 0, 0});
  const TableMeta meta = t->GetMeta();
  t.reset();
  const std::string good = ReadAll(Path(18));
  // Every few bytes of the blocks, each byte of the footer, a sample of the
  // padding after it.
  auto step = [&](size_t i) -> size_t {
    if (i >= meta.FooterOffset && i < meta.FooterOffset + meta.FooterSize) return 1;
    return i > meta.FooterOffset ? 257 : 11;
  };
  for (size_t i = 0; i < good.size(); i += step(i)) {
    std::string bad = good;
    bad[i] ^= static_cast<char>(1 << (i % 8));
    WriteAll(Path(18), bad);
    for (bool described : {false, true}) {
      std::shared_ptr<SSTable> table = described ? std::make_shared<SSTable>(&config, meta, nullptr)
                                                 : std::make_shared<SSTable>(&config, uint64_t{18});
      ReaderStats stats;
      Status s = table->Open(stats);
      if (s.ok()) s = Verify(*table, items, true);
      if (!s.ok()) {
        EXPECT_EQ(s.code(), Status::Corruption) << i << " " << s.String();
      }
    }
  }
}

}  // namespace
}  // namespace larch

namespace larch {
namespace {

TEST_F(TableFixture, ConcurrentReadersShareOneTable) {
  config.loadBloomFilterAtOpen = false;
  BlockCache cache(4, 8 << 20);
  config.blockCache = &cache;
  config.dataBlockSize = SSTableBlockSizeHelper(512);
  Items items = MakeItems(1000, 11);
  Write(19, items, {true, 1, 1});
  auto [t, s] = OpenFromFile(19);
  ASSERT_TRUE(s.ok());
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int n = 0; n < 4; ++n) {
    threads.emplace_back([&, n] {
      auto it = t->NewIterator();
      int i = n;
      for (const auto& [k, v] : items) {
        if (++i % 4 != 0) continue;
        bool may = false;
        if (!t->KeyMayExist(KeyHash32(Slice(k)), may, nullptr, true).ok() || !may) ++failures;
        it->Seek(Slice(k));
        if (!it->Valid() || it->Value().ToString() != v) ++failures;
        if (i % 97 == 0) t->Evict();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// A snapshot may hold a table after its tree, and the tree's settings, are
// gone: the table's release still counts into the counters it was made with.
TEST_F(TableFixture, ATableReleasedAfterItsSettingsCountsIntoItsOwnCounters) {
  auto settings = std::make_unique<SSTableConfig>(config);
  settings->counters = std::make_shared<TableCounters>();
  const std::shared_ptr<TableCounters> held = settings->counters;
  std::shared_ptr<SSTable> t;
  {
    SSTableWriter w(settings.get(), {}, 20, TableState::Available, 0, 0.99, 0);
    for (const char* k : {"a", "b", "c"}) {
      IOBuf value = IOBuf::WrapBufferAsValue(k, 1);
      ASSERT_TRUE(w.AddKV(Slice(k), value).ok());
    }
    Status s;
    std::tie(t, s) = w.Finish();
    ASSERT_TRUE(s.ok()) << s.String();
    ASSERT_TRUE(w.Close().ok());
  }
  ReaderStats stats;
  ASSERT_TRUE(t->Open(stats).ok());
  bool may = false;
  ASSERT_TRUE(t->KeyMayExist(KeyHash32(Slice("a")), may, &stats, true).ok());
  auto it = t->NewIterator();
  EXPECT_GT(held->bloomMemBytes.load(), 0);
  EXPECT_EQ(held->numTables.load(), 1);
  EXPECT_EQ(held->numFileGuards.load(), 1);
  EXPECT_GT(held->iteratorBytes.load(), 0);

  // Pointed elsewhere first: a release that read through the settings would
  // miss `held` even where the freed memory still looks intact.
  settings->counters = std::make_shared<TableCounters>();
  settings.reset();
  it.reset();
  t->Evict();
  t.reset();
  EXPECT_EQ(held->bloomMemBytes.load(), 0);
  EXPECT_EQ(held->numTables.load(), 0);
  EXPECT_EQ(held->numFileGuards.load(), 0);
  EXPECT_EQ(held->iteratorBytes.load(), 0);
  EXPECT_EQ(held->indexBytes.load(), 0);
  EXPECT_EQ(held.use_count(), 1);
}

// A table compacted away while a snapshot holds it may be released after its
// tree and the tree's settings are gone. The file still goes, through the
// path and file operations its guard was made with; a table still in use
// keeps its file.
TEST_F(TableFixture, AFileReleasedAfterItsSettingsGoesOnlyWhenItsTableWasDeleted) {
  struct Case {
    TableState last;
    bool removed;
  } cases[] = {{TableState::Deleted, true}, {TableState::Available, false}};
  uint64_t id = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(TableStateName(c.last));
    auto settings = std::make_unique<SSTableConfig>(config);
    settings->counters = std::make_shared<TableCounters>();
    const std::shared_ptr<TableCounters> held = settings->counters;
    std::shared_ptr<SSTable> t = WriteWith(*settings, ++id, {{"a", "1"}, {"b", "2"}});
    ASSERT_NE(t, nullptr);
    const std::string path = Path(id);
    ASSERT_TRUE(std::filesystem::exists(path));
    const int64_t size = held->fileBytes.load();
    ASSERT_GT(size, 0);
    t->SetState(c.last);

    // Pointed elsewhere first: a release that read through the settings
    // would look in the wrong place even where freed memory looks intact.
    int strayRemovals = 0;
    settings->dirPath = dir + "/elsewhere";
    settings->fs.removeAll = [&strayRemovals](const std::string&, bool,
                                              std::function<void(Status)>) {
      ++strayRemovals;
      return Status();
    };
    settings.reset();
    t.reset();
    EXPECT_EQ(strayRemovals, 0);
    EXPECT_EQ(std::filesystem::exists(path), !c.removed);
    EXPECT_EQ(held->fileBytes.load(), c.removed ? 0 : size);
    EXPECT_EQ(held->numFileGuards.load(), 0);
  }
}

// A written table's index blocks, and its data blocks where those are
// cached, come from the block cache: its first walk reads none of them.
TEST_F(TableFixture, AWrittenTablesBlocksAreInTheCacheBeforeItsFirstRead) {
  struct Case {
    bool cacheData;
    SSTableCompression compression;
  };
  for (const Case c : {Case{true, {}}, Case{true, {true, 1, 1}}, Case{false, {}}}) {
    SCOPED_TRACE(c.cacheData);
    BlockCache cache(4, 64 << 20);
    config.blockCache = &cache;
    config.cacheDataBlocks = c.cacheData;
    config.dataBlockSize = SSTableBlockSizeHelper(512);
    config.indexBlockSize = SSTableBlockSizeHelper(256);
    Items items = MakeItems(1500, 21);
    items["zzz-large"] = std::string(300000, 'L');  // a value block
    static uint64_t id = 40;
    auto t = Write(++id, items, c.compression);
    ASSERT_NE(t, nullptr);
    EXPECT_GT(cache.NBlocksCached(), 0u);
    ReaderStats stats;
    ASSERT_TRUE(t->Open(stats).ok());
    auto it = t->NewIterator();
    size_t n = 0;
    for (it->SeekToFirst(); it->Valid(); it->Next(), ++n) {
      ASSERT_EQ(it->Value().ToString(), items[it->Key().ToString()]);
    }
    ASSERT_TRUE(it->status().ok()) << it->status().String();
    EXPECT_EQ(n, items.size());
    const ReaderStats r = it->GetReaderStats();
    EXPECT_EQ(r.NBlockCacheMisses, 0u);
    EXPECT_GT(r.NBlockCacheHits, 0u);
    if (c.cacheData) {
      EXPECT_EQ(r.NReadIOs, 0u);
    } else {
      EXPECT_GT(r.NReadIOs, 0u);
    }
    // Nobody asked for the admitted blocks: no miss was counted for them.
    EXPECT_EQ(cache.Misses(), 0u);
    it.reset();
    t.reset();
    // The reader's blocks leave with it.
    EXPECT_EQ(cache.NBlocksCached(), cache.NBlocksDropped());
  }
}

// Admission stays within the cache's capacity, and the blocks of a table
// that no reader ever opened leave the cache with it.
TEST_F(TableFixture, AdmittedBlocksStayWithinTheCacheAndLeaveWithAnUnopenedTable) {
  BlockCache cache(1, 64 << 10);
  config.blockCache = &cache;
  config.dataBlockSize = SSTableBlockSizeHelper(4096);
  Items items = MakeItems(3000, 22);
  auto t = Write(60, items);
  ASSERT_NE(t, nullptr);
  EXPECT_LE(cache.BlockBytes(), (64u << 10) + 8192);
  EXPECT_GT(cache.NBlocksCached(), 0u);
  t.reset();
  EXPECT_EQ(cache.NBlocksCached(), cache.NBlocksDropped());
  // A writer given up before its table was finished leaves nothing either.
  {
    SSTableWriter w(&config, {}, 61, TableState::Available, 0, 0.99, 0);
    for (const auto& [k, v] : items) {
      IOBuf value = IOBuf::WrapBufferAsValue(v.data(), v.size());
      ASSERT_TRUE(w.AddKV(Slice(k), value).ok());
    }
  }
  EXPECT_EQ(cache.NBlocksCached(), cache.NBlocksDropped());
}

}  // namespace
}  // namespace larch
