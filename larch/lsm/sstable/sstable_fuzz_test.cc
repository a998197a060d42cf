// A bounded randomized fuzzer over the table readers: mutated table files
// must never crash a reader or make it hand out data the table never held.
#include <gtest/gtest.h>

#include <random>

#include "lsm/sstable/sstable_block_iterator.h"
#include "lsm/sstable/sstable_test_util.h"

namespace larch {
namespace {

class TableFuzzTest : public TableFixture {};

TEST_F(TableFuzzTest, MutatedTablesFailCleanly) {
  config.dataBlockSize = SSTableBlockSizeHelper(200);
  config.indexBlockSize = SSTableBlockSizeHelper(200);
  config.maxValueSize = 150;
  Items items;
  for (int i = 0; i < 80; ++i) {
    items["k" + std::to_string(1000 + i)] =
        std::string(i * 5 % 240, static_cast<char>('a' + i % 7));
  }
  for (uint8_t algo : {0, 1, 2, 3}) {
    const uint64_t id = 10 + algo;
    auto t = Write(id, items, {true, algo, algo});
    const TableMeta meta = t->GetMeta();
    t.reset();
    const std::string good = ReadAll(Path(id));
    std::mt19937_64 rng(algo);
    for (int round = 0; round < 150; ++round) {
      std::string bad = good;
      switch (rng() % 4) {
        case 0:
          for (int f = 0; f < 1 + static_cast<int>(rng() % 4); ++f) {
            bad[rng() % bad.size()] ^= static_cast<char>(1 << (rng() % 8));
          }
          break;
        case 1:
          bad[rng() % bad.size()] = static_cast<char>(rng());
          break;
        case 2:
          bad.resize(rng() % bad.size());
          break;
        default: {
          const size_t at = rng() % bad.size();
          for (size_t i = at; i < std::min(bad.size(), at + 1 + rng() % 64); ++i) {
            bad[i] = static_cast<char>(rng());
          }
        }
      }
      WriteAll(Path(id), bad);
      for (bool described : {false, true}) {
        auto table = described ? std::make_shared<SSTable>(&config, meta, nullptr)
                               : std::make_shared<SSTable>(&config, id);
        ReaderStats stats;
        Status s = table->Open(stats);
        if (!s.ok()) continue;
        // Whatever comes out must be the table's own items in order.
        auto it = table->NewIterator();
        std::string previous;
        for (it->SeekToFirst(); it->Valid(); it->Next()) {
          const std::string k = it->Key().ToString();
          auto found = items.find(k);
          ASSERT_NE(found, items.end());
          EXPECT_EQ(it->Value().ToString(), found->second);
          EXPECT_LT(previous, k);
          previous = k;
        }
      }
      for (bool skip : {false, true}) {
        SSTableBlockIterator walk(Path(id), nullptr, skip);
        walk.SetErrorCallback([](const BlockError&) {});
        walk.SetMaxDumpBytes(64);
        walk.SeekToFirst();
        for (int steps = 0; !walk.Invalid() && walk.status().ok() && steps < 100000; ++steps) {
          walk.Next();
        }
      }
    }
  }
}

}  // namespace
}  // namespace larch
