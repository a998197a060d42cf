#include "lsm/encoding.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lsm/sstable/sstable_test_util.h"
#include "lsm/text_user_stats_test_util.h"
#include "lsm/tree_state_generated.h"
#include "util/checksummed_file.h"

namespace larch {
namespace {

class EncodingTest : public TableFixture {
 protected:
  std::shared_ptr<TreeSnapshot> Make(bool passive, EncryptionManager* em = nullptr) {
    std::shared_ptr<Compressor> comp;
    return std::make_shared<TreeSnapshot>(name, dir, lockPath, config.fs, config.dataComparator, 3,
                                          passive, comp, nullptr, 30, em);
  }
  Items MakeItems(char tag) {
    Items items;
    for (int i = 0; i < 40; i++) items[fmt::format("{}{:04}", tag, i)] = std::string(8, tag);
    return items;
  }
  // A current snapshot holding real tables: two in level 0, two in level 2.
  std::shared_ptr<TreeSnapshot> Filled(EncryptionManager* em = nullptr) {
    auto s = Make(false, em);
    s->AddTable(Write(1, MakeItems('a')));
    s->AddTable(Write(2, MakeItems('b')));
    s->InsertTables(2, {Write(3, MakeItems('c')), Write(4, MakeItems('d'))});
    s->generation = 5;
    s->parent = 4;
    s->type = TreeSnapshot::Type::Rollback;
    s->walOffset = WALOffset{3, 8192};
    s->maxSn = 1234;
    s->meta = std::string("m\0eta", 5);
    s->historyStartKey = "c0010";
    return s;
  }
  std::vector<std::vector<uint64_t>> Levels(const TreeSnapshot& s) {
    std::vector<std::vector<uint64_t>> out;
    for (int i = 0; i < s.NumLevels(); i++) {
      out.emplace_back();
      for (const auto& t : s.GetLevelTables(i)) out.back().push_back(t->GetID());
    }
    return out;
  }
  Status Decode(const std::string& content, TreeSnapshot* into = nullptr) {
    auto s = Make(true);
    SSTableLoader loader(&config, DefaultExecutionEnv(), nullptr, TaskGroupId());
    return DecodeTreeStateContent(into ? *into : *s, Slice(content), loader, {});
  }

  std::string name = "seqIndex";
  std::string lockPath = dir + "/file.lock";
};

TEST_F(EncodingTest, WriteAndReadBack) {
  auto src = Filled();
  src->userStats = std::make_unique<TextUserStats>("stats");
  src->tableBytesAdded = 77;
  src->tableBytesRemoved = 66;
  auto [written, ws] = WriteStateFile(*src);
  ASSERT_TRUE(ws.ok()) << ws.String();
  const std::string path = dir + "/state.5";
  EXPECT_EQ(written, std::filesystem::file_size(path));
  EXPECT_EQ(src->stateFileSize, written);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  auto [encoded, es] = EncodeTreeState(*src);
  ASSERT_TRUE(es.ok());
  EXPECT_EQ(written, encoded.size() + kChecksumTrailerSize);

  auto dst = Make(true);
  SSTableLoader loader(&config, DefaultExecutionEnv(), nullptr, TaskGroupId());
  Status rs = ReadStateFile(*dst, 5, loader, [] { return std::make_unique<TextUserStats>(); });
  ASSERT_TRUE(rs.ok()) << rs.String();
  EXPECT_EQ(Levels(*dst), Levels(*src));
  EXPECT_EQ(dst->generation, 5u);
  EXPECT_EQ(dst->parent, 4u);
  EXPECT_EQ(dst->type, TreeSnapshot::Type::Rollback);
  EXPECT_EQ(dst->walOffset, (WALOffset{3, 8192}));
  EXPECT_EQ(dst->maxSn, 1234u);
  EXPECT_EQ(dst->meta, src->meta);
  EXPECT_EQ(dst->historyStartKey, "c0010");
  // Decoding inserts the tables, which adds their bytes to the stored count.
  EXPECT_EQ(dst->tableBytesAdded, src->tableBytesAdded + dst->totalSize.load());
  EXPECT_EQ(dst->tableBytesRemoved, 66);
  EXPECT_EQ(dst->stateFileSize, written);
  EXPECT_EQ(dst->GetLevel(2).tableCount, 2);
  ASSERT_NE(dst->userStats, nullptr);
  EXPECT_EQ(dst->userStats->Serialize(), "stats");
  EXPECT_TRUE(Verify(*dst->GetLevelTables(2)[1], MakeItems('d'), true).ok());

  // Same generation again: refused, first file intact.
  const std::string before = ReadAll(path);
  auto [again, as] = WriteStateFile(*src);
  EXPECT_EQ(as.code(), Status::Invalid);
  EXPECT_EQ(as.Message(), path + " : State file exists");
  EXPECT_EQ(again, 0u);
  EXPECT_EQ(ReadAll(path), before);
}

TEST_F(EncodingTest, EmptySnapshotKeepsEmptyLevelsAndDefaults) {
  auto src = Make(false);
  src->generation = 1;
  ASSERT_TRUE(WriteStateFile(*src).second.ok());
  auto dst = Make(true);
  dst->userStats = std::make_unique<TextUserStats>("kept");
  SSTableLoader loader(&config, DefaultExecutionEnv(), nullptr, TaskGroupId());
  ASSERT_TRUE(ReadStateFile(*dst, 1, loader, {}).ok());
  EXPECT_EQ(Levels(*dst), (std::vector<std::vector<uint64_t>>(3)));
  EXPECT_EQ(dst->type, TreeSnapshot::Type::Sync);
  EXPECT_EQ(dst->maxSn, 0u);
  // Without a factory the stored statistics are ignored.
  EXPECT_EQ(dst->userStats->Serialize(), "kept");
}

TEST_F(EncodingTest, DecodedTablesGoFirstInStateOrder) {
  auto src = Filled();
  auto [encoded, es] = EncodeTreeState(*src);
  ASSERT_TRUE(es.ok());
  auto dst = Make(true);
  auto extra = Write(9, MakeItems('z'));
  auto pos = dst->LevelEnd(2);
  dst->insertTable(extra, 2, pos);
  SSTableLoader loader(&config, DefaultExecutionEnv(), nullptr, TaskGroupId());
  ASSERT_TRUE(DecodeTreeStateContent(*dst, Slice(encoded), loader, {}).ok());
  EXPECT_EQ(Levels(*dst)[2], (std::vector<uint64_t>{3, 4, 9}));
}

TEST_F(EncodingTest, DamagedContentIsCorruption) {
  auto [good, es] = EncodeTreeState(*Filled());
  ASSERT_TRUE(es.ok());
  std::string truncated = good.substr(0, good.size() / 2);
  std::string flipped = good;
  flipped[5] ^= 0x7f;
  struct Case {
    std::string name, content;
  } cases[] = {
      {"empty", ""},
      {"bad format byte", std::string("\x07") + good.substr(1)},
      {"format byte only", std::string(1, '\0')},
      {"truncated", truncated},
      {"bad root offset", flipped},
      {"encrypted garbage", std::string("\x01garbage", 8)},
      {"bad json", "{\"version\": 0,"},
      {"json missing key", R"({"version":0,"type":0})"},
      {"json wrong type", R"({"version":0,"type":"x"})"},
      {"json level without tables",
       R"({"version":0,"type":0,"parent":0,"walSegID":0,"walOffset":0,"meta":"",)"
       R"("maxSn":0,"tableBytesAdded":0,"tableBytesRemoved":0,"levels":[{}]})"},
  };
  for (const auto& c : cases) {
    Status s;
    EXPECT_NO_THROW(s = Decode(c.content)) << c.name;
    EXPECT_EQ(s.code(), Status::Corruption) << c.name << " " << s.String();
  }
}

TEST_F(EncodingTest, VersionOtherThanZeroIsRefused) {
  flatbuffers::FlatBufferBuilder fbb;
  auto levels = fbb.CreateVector(std::vector<flatbuffers::Offset<fb::TreeStateLevel>>{});
  auto empty = fbb.CreateString("");
  fb::TreeStateBuilder b(fbb);
  b.add_version(1);
  b.add_levels(levels);
  b.add_meta(empty);
  b.add_userStats(empty);
  b.add_historyStartKey(empty);
  fbb.Finish(b.Finish());
  std::string flat(1, '\0');
  flat.append(reinterpret_cast<const char*>(fbb.GetBufferPointer()), fbb.GetSize());
  Status fs = Decode(flat);
  EXPECT_EQ(fs.code(), Status::Corruption);
  EXPECT_EQ(fs.Message(), "LSM EncodingVersion:1 invalid.");

  std::string json =
      R"({"version":1,"type":0,"parent":0,"walSegID":0,"walOffset":0,"meta":"","maxSn":0,)"
      R"("tableBytesAdded":0,"tableBytesRemoved":0,"levels":[]})";
  Status s = Decode(json);
  EXPECT_EQ(s.code(), Status::Corruption);
  EXPECT_EQ(s.Message(), "LSM EncodingVersion:1 invalid.");
}

TEST_F(EncodingTest, JsonStateLoadsTables) {
  auto t1 = Write(1, MakeItems('a'));
  auto t3 = Write(3, MakeItems('c'));
  const std::string json = fmt::format(
      R"({{"version":0,"type":true,"parent":2,"walSegID":1,"walOffset":4096,"meta":"mm",)"
      R"("maxSn":9,"tableBytesAdded":5,"tableBytesRemoved":6,"historyStartKey":[99,48],)"
      R"("userStats":"u","levels":[{{"tables":[{{"tabid":1,"attr":"{}"}}]}},{{"tables":[]}},)"
      R"({{"tables":[{{"tabid":3,"attr":"{}"}}]}}]}})",
      t1->GetAttr(), t3->GetAttr());
  auto dst = Make(true);
  dst->historyStartKey = "unchanged";
  SSTableLoader loader(&config, DefaultExecutionEnv(), nullptr, TaskGroupId());
  Status s = DecodeTreeStateContent(*dst, Slice(json), loader,
                                    [] { return std::make_unique<TextUserStats>(); });
  ASSERT_TRUE(s.ok()) << s.String();
  EXPECT_EQ(Levels(*dst), (std::vector<std::vector<uint64_t>>{{1}, {}, {3}}));
  EXPECT_EQ(dst->type, TreeSnapshot::Type::Rollback);
  EXPECT_EQ(dst->walOffset, (WALOffset{1, 4096}));
  EXPECT_EQ(dst->historyStartKey, "c0");
  EXPECT_EQ(dst->userStats->Serialize(), "u");
  EXPECT_TRUE(Verify(*dst->GetLevelTables(2)[0], MakeItems('c'), true).ok());
}

TEST_F(EncodingTest, UserStatsFailures) {
  auto src = Make(false);
  struct Case {
    std::string stored, message;
  } cases[] = {{"bad", "Invalid user stats: refused"},
               {"throw", "UserStats not found or malformed: malformed"}};
  for (const auto& c : cases) {
    src->userStats = std::make_unique<TextUserStats>(c.stored);
    auto [encoded, es] = EncodeTreeState(*src);
    ASSERT_TRUE(es.ok());
    auto dst = Make(true);
    SSTableLoader loader(&config, DefaultExecutionEnv(), nullptr, TaskGroupId());
    Status s = DecodeTreeStateContent(*dst, Slice(encoded), loader,
                                      [] { return std::make_unique<TextUserStats>(); });
    EXPECT_EQ(s.code(), Status::Corruption);
    EXPECT_EQ(s.Message(), c.message);
  }
}

TEST_F(EncodingTest, TornFileIsCorruption) {
  auto src = Filled();
  ASSERT_TRUE(WriteStateFile(*src).second.ok());
  const std::string path = dir + "/state.5";
  const std::string bytes = ReadAll(path);
  WriteAll(path, bytes.substr(0, bytes.size() - 3));
  auto dst = Make(true);
  SSTableLoader loader(&config, DefaultExecutionEnv(), nullptr, TaskGroupId());
  EXPECT_EQ(ReadStateFile(*dst, 5, loader, {}).code(), Status::Corruption);
  EXPECT_EQ(Levels(*dst), (std::vector<std::vector<uint64_t>>(3)));
}

TEST_F(EncodingTest, EncryptedState) {
  const hd::crypto::DataEncryptionKey key("state-key", hd::crypto::Cipher::AES_256_GCM,
                                          std::string(32, 's'));
  EncryptionManager em([key](std::string_view id) -> std::optional<hd::crypto::DataEncryptionKey> {
    // The empty id asks for the active key.
    if (id.empty() || id == "state-key") return key;
    return std::nullopt;
  });
  auto src = Filled(&em);
  auto [encoded, es] = EncodeTreeState(*src);
  ASSERT_TRUE(es.ok()) << es.String();
  ASSERT_TRUE(src->IsEncrypted());
  EXPECT_EQ(encoded[0], 1);
  EXPECT_NE(encoded.find("state-key"), std::string::npos);
  EXPECT_EQ(encoded.find("c0010"), std::string::npos);

  auto dst = Make(true, &em);
  SSTableLoader loader(&config, DefaultExecutionEnv(), nullptr, TaskGroupId());
  Status s = DecodeTreeStateContent(*dst, Slice(encoded), loader, {});
  ASSERT_TRUE(s.ok()) << s.String();
  EXPECT_EQ(dst->historyStartKey, "c0010");
  EXPECT_EQ(Levels(*dst), Levels(*src));
  EXPECT_EQ(dst->GetEncryptionKeyID(), "state-key");

  // A key the manager does not hold.
  EncryptionManager other([](std::string_view id) -> std::optional<hd::crypto::DataEncryptionKey> {
    if (id.empty()) {
      return hd::crypto::DataEncryptionKey("other-key", hd::crypto::Cipher::AES_256_GCM,
                                           std::string(32, 'o'));
    }
    return std::nullopt;
  });
  auto lost = Make(true, &other);
  SSTableLoader loader2(&config, DefaultExecutionEnv(), nullptr, TaskGroupId());
  EXPECT_EQ(DecodeTreeStateContent(*lost, Slice(encoded), loader2, {}).code(),
            Status::EncryptionKeyNotFound);
  // The id with other key bytes: the state was written with another key,
  // which is a key error, not damage.
  const hd::crypto::DataEncryptionKey wrong("state-key", hd::crypto::Cipher::AES_256_GCM,
                                            std::string(32, 'w'));
  EncryptionManager wrongBytes(
      [wrong](std::string_view) -> std::optional<hd::crypto::DataEncryptionKey> { return wrong; });
  auto misread = Make(true, &wrongBytes);
  SSTableLoader loader5(&config, DefaultExecutionEnv(), nullptr, TaskGroupId());
  const Status ws = DecodeTreeStateContent(*misread, Slice(encoded), loader5, {});
  EXPECT_EQ(ws.code(), Status::EncryptionKeyNotFound) << ws.String();
  EXPECT_EQ(ws.Message(),
            "Wrong encryption key for keyID state-key: the tree state does not authenticate "
            "under it (written with another key under that id)");
  // A flipped ciphertext byte fails the tag check.
  std::string bad = encoded;
  bad[bad.size() / 2] ^= 1;
  auto dst2 = Make(true, &em);
  SSTableLoader loader3(&config, DefaultExecutionEnv(), nullptr, TaskGroupId());
  EXPECT_FALSE(DecodeTreeStateContent(*dst2, Slice(bad), loader3, {}).ok());
  // A plain state read with a manager gets the None key.
  auto plain = Make(true, &em);
  auto [p, ps] = EncodeTreeState(*Make(false));
  SSTableLoader loader4(&config, DefaultExecutionEnv(), nullptr, TaskGroupId());
  ASSERT_TRUE(DecodeTreeStateContent(*plain, Slice(p), loader4, {}).ok());
  ASSERT_NE(plain->derivedKey, nullptr);
  EXPECT_FALSE(plain->IsEncrypted());
}

}  // namespace
}  // namespace larch
