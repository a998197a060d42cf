#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "lsm/sstable/sstable.h"
#include "lsm/sstable/sstable_writer.h"
#include "util/default_file_system.h"
#include "util/encryption/encryption_manager.h"

namespace larch {

using Items = std::map<std::string, std::string>;

// A tree's worth of table settings over a fresh directory.
class TableFixture : public ::testing::Test {
 protected:
  TableFixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "larch-sst-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    config.dirPath = dir;
    config.fs = DefaultFileSystem();
    config.counters = countersRef;
  }
  ~TableFixture() override { std::filesystem::remove_all(dir); }

  // Writes `items` as table `id`; returns the writer's table.
  std::shared_ptr<SSTable> Write(uint64_t id, const Items& items, SSTableCompression comp = {},
                                 double bloom = 0.99, TableState final = TableState::Available) {
    return WriteWith(config, id, items, comp, bloom, final);
  }
  // The same through other settings, which the table points to.
  std::shared_ptr<SSTable> WriteWith(const SSTableConfig& settings, uint64_t id, const Items& items,
                                     SSTableCompression comp = {}, double bloom = 0.99,
                                     TableState final = TableState::Available) {
    SSTableWriter w(&settings, comp, id, final, 0, bloom, 0);
    for (const auto& [k, v] : items) {
      IOBuf value = IOBuf::WrapBufferAsValue(v.data(), v.size());
      Status s = w.AddKV(Slice(k), value);
      EXPECT_TRUE(s.ok()) << s.String();
    }
    auto [table, s] = w.Finish();
    EXPECT_TRUE(s.ok()) << s.String();
    return table;
  }

  std::string Path(uint64_t id) const { return config.TablePath(id); }

  std::string ReadAll(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  void WriteAll(const std::string& path, const std::string& bytes) const {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }

  // Opens table `id` from its file alone.
  std::pair<std::shared_ptr<SSTable>, Status> OpenFromFile(uint64_t id) {
    auto t = std::make_shared<SSTable>(&config, id);
    ReaderStats stats;
    Status s = t->Open(stats);
    return {t, s};
  }

  // Iterates the whole table and seeks every key; returns the first failure.
  // Every key and value handed out must belong to `items`.
  Status Verify(Table& table, const Items& items, bool expectAll) {
    auto it = table.NewIterator();
    it->SeekToFirst();
    auto expected = items.begin();
    uint64_t n = 0;
    for (; it->Valid(); it->Next(), ++n) {
      if (expected == items.end()) {
        ADD_FAILURE() << "extra key";
        break;
      }
      EXPECT_EQ(it->Key().ToString(), expected->first);
      EXPECT_EQ(it->Value().ToString(), expected->second);
      ++expected;
    }
    if (!it->status().ok()) return it->status();
    if (expectAll) {
      EXPECT_EQ(n, items.size());
    }
    for (const auto& [k, v] : items) {
      it->Seek(Slice(k));
      if (!it->status().ok()) return it->status();
      if (!it->Valid()) {
        ADD_FAILURE() << "seek lost a key";
        continue;
      }
      EXPECT_EQ(it->Key().ToString(), k);
      EXPECT_EQ(it->Value().ToString(), v);
      bool may = false;
      Status s = table.KeyMayExist(KeyHash32(Slice(k)), may, nullptr, true);
      if (!s.ok()) return s;
      EXPECT_TRUE(may);
    }
    return Status();
  }

  std::string dir;
  std::shared_ptr<TableCounters> countersRef = std::make_shared<TableCounters>();
  TableCounters& counters = *countersRef;
  SSTableConfig config;
};

// Answers every id with "table-key", 32 bytes of `fill`: another fill is
// another key under the same id.
inline std::unique_ptr<EncryptionManager> TestEncryptionManager(char fill = 'k') {
  return std::make_unique<EncryptionManager>(
      [fill](std::string_view) -> std::optional<hd::crypto::DataEncryptionKey> {
        return hd::crypto::DataEncryptionKey("table-key", hd::crypto::Cipher::AES_256_GCM,
                                             std::string(32, fill));
      });
}

// `s` says that `what` of the table at `path` does not authenticate under
// the key of "table-key" given: a key error, not damage.
inline void ExpectWrongTableKey(const Status& s, const std::string& what, const std::string& path) {
  EXPECT_EQ(s.code(), Status::EncryptionKeyNotFound) << s.String();
  EXPECT_NE(s.Message().find("Wrong encryption key for keyID table-key: " + what +
                             " does not authenticate under it"),
            std::string::npos)
      << s.Message();
  EXPECT_NE(s.Message().find(path), std::string::npos) << s.Message();
}

}  // namespace larch
