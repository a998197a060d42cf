#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lsm/mvcc/mvcc_key.h"
#include "lsm/sstable/sstable_test_util.h"

namespace larch {

// A table fixture whose tables hold MVCC keys in version order, as a tree
// writes them.
class MVCCTableFixture : public TableFixture {
 protected:
  MVCCTableFixture() : versionCompare([](const Slice& a, const Slice& b) { return a.compare(b); }) {
    config.dataComparator = versionCompare;
    config.indexComparator = versionCompare;
  }

  // Writes (MVCC key, value) items, sorted in version order, as table `id`
  // and opens it for reading.
  std::shared_ptr<Table> WriteVersions(
      uint64_t id, const std::vector<std::pair<std::string, std::string>>& items) {
    SSTableWriter w(&config, {}, id, TableState::Available, 0, 0, 0);
    for (const auto& [key, value] : items) {
      EXPECT_TRUE(w.AddKV(Slice(key), Slice(value).ToIOBuf()).ok());
    }
    auto [table, s] = w.Finish();
    EXPECT_TRUE(s.ok()) << s.String();
    ReaderStats stats;
    s = table->Open(stats);
    EXPECT_TRUE(s.ok()) << s.String();
    return table;
  }

  KeyVersionCompare versionCompare;
};

}  // namespace larch
