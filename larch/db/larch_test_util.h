#pragma once

// An engine on a temporary directory for the tests of the public object:
// metadata is the document's seqno in decimal.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "db/larch.h"
#include "db/larch_config.h"
#include "util/file_test_util.h"

namespace larch {

class LarchFixture : public ::testing::Test {
 protected:
  LarchFixture() {
    config_.Path = dir_ / "engine";
    config_.LogLevel = "critical";
    config_.MaxKVStores = 8;
    config_.GetSeqnoFromMeta = [](const Slice& meta) { return std::stoull(meta.ToString()); };
  }
  Larch& Open() {
    db_ = std::make_unique<Larch>(config_);
    const Status s = db_->Open();
    EXPECT_TRUE(s.ok()) << s.String();
    return *db_;
  }
  // Documents key -> value in one batch; seqnos continue from `firstSeqno`.
  void Write(uint16_t vbid, const std::map<std::string, std::string>& docs,
             uint64_t firstSeqno = 1) {
    std::vector<std::string> metas;
    std::vector<Larch::WriteOperation> ops;
    metas.reserve(docs.size());
    for (const auto& [key, value] : docs) {
      metas.push_back(std::to_string(firstSeqno++));
      Larch::WriteOperation op;
      op.key = key;
      op.meta = metas.back();
      op.value = value;
      ops.push_back(op);
    }
    ASSERT_TRUE(db_->WriteDocs(vbid, ops, 1).ok());
  }

  TempDir dir_;
  Larch::Config config_;
  std::unique_ptr<Larch> db_;
};

}  // namespace larch
