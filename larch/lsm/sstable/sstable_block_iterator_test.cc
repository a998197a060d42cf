#include "lsm/sstable/sstable_block_iterator.h"

#include <gtest/gtest.h>

#include <vector>

#include "lsm/sstable/sstable_test_util.h"

namespace larch {
namespace {

class BlockWalkTest : public TableFixture {
 protected:
  std::vector<std::pair<uint64_t, BlockType>> Walk(const std::string& path, bool skip,
                                                   Status* last = nullptr,
                                                   EncryptionManager* em = nullptr) {
    SSTableBlockIterator it(path, em, skip);
    it.SetErrorCallback([this](const BlockError& e) { errors.push_back(e); });
    it.SetMaxDumpBytes(maxDump);
    std::vector<std::pair<uint64_t, BlockType>> blocks;
    it.SeekToFirst();
    while (!it.Invalid() && it.status().ok()) {
      blocks.emplace_back(it.Offset(), it.Header().type());
      it.Next();
    }
    if (last != nullptr) *last = it.status();
    return blocks;
  }
  std::vector<BlockError> errors;
  uint64_t maxDump = 0;
};

TEST_F(BlockWalkTest, WalksEveryBlockOfAValidTable) {
  config.maxValueSize = 100;
  Write(1, {{"a", "1"}, {"b", std::string(500, 'v')}, {"c", "3"}}, {true, 1, 1});
  Status s;
  auto blocks = Walk(Path(1), false, &s);
  EXPECT_TRUE(s.ok()) << s.String();
  ASSERT_GE(blocks.size(), 7u);
  EXPECT_EQ(blocks[0], std::make_pair(uint64_t{0}, BlockType::SSTableHeader));
  EXPECT_EQ(blocks[2].second, BlockType::Value);  // stepped over its trailer
  EXPECT_EQ(blocks.back().second, BlockType::Padding);
  EXPECT_TRUE(errors.empty());
}

TEST_F(BlockWalkTest, EmptyAndLegacyFiles) {
  WriteAll(Path(2), "");
  Status s;
  EXPECT_TRUE(Walk(Path(2), false, &s).empty());
  EXPECT_TRUE(s.ok());
  std::string legacy(8, '\0');
  legacy[0] = 1;
  legacy[4] = 0x21;
  WriteAll(Path(3), legacy);
  for (bool skip : {false, true}) {
    auto blocks = Walk(Path(3), skip, &s);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].second, BlockType::SSTableHeader);
    EXPECT_TRUE(s.ok());
  }
  WriteAll(Path(4), "Xnot a table");
  EXPECT_TRUE(Walk(Path(4), false, &s).empty());
  EXPECT_EQ(s.code(), Status::Corruption);
  EXPECT_NE(s.Message().find("Invalid first byte 88"), std::string::npos);
}

TEST_F(BlockWalkTest, GarbageBetweenBlocksIsOneRegion) {
  Write(5, {{"a", "1"}, {"b", "2"}});
  std::string bytes = ReadAll(Path(5));
  // Garbage after the header block.
  const uint64_t headerEnd = kBlockHeaderSize + GetFixed32(bytes.data() + 5);
  bytes.insert(headerEnd, std::string(100, 'g'));
  WriteAll(Path(5), bytes);
  maxDump = 16;
  Status s;
  auto blocks = Walk(Path(5), true, &s);
  EXPECT_TRUE(s.ok());
  ASSERT_GE(errors.size(), 1u);
  EXPECT_EQ(errors[0].errorOffset, headerEnd);
  EXPECT_EQ(errors[0].errorSize, 100u);
  EXPECT_EQ(errors[0].errorDump.rfind("000000", 0), 0u);
  EXPECT_NE(errors[0].errorDump.find(std::string(16, 'g')), std::string::npos);
  EXPECT_EQ(errors[0].errorDump.find(std::string(17, 'g')), std::string::npos);
  ASSERT_GE(blocks.size(), 2u);
  EXPECT_EQ(blocks[1].first, headerEnd + 100);
  EXPECT_EQ(blocks[1].second, BlockType::Data);
  // Strict mode stops at the garbage.
  errors.clear();
  blocks = Walk(Path(5), false, &s);
  EXPECT_EQ(blocks.size(), 1u);
  EXPECT_EQ(s.code(), Status::Corruption);
  EXPECT_NE(s.Message().find("block header corruption"), std::string::npos);
}

TEST_F(BlockWalkTest, ChecksumAndHeaderDamage) {
  Write(6, {{"a", "1"}, {"b", "2"}});
  std::string bytes = ReadAll(Path(6));
  std::string badHeader = bytes;
  badHeader[12] ^= 1;  // inside the header block's payload
  WriteAll(Path(6), badHeader);
  Status s;
  auto blocks = Walk(Path(6), false, &s);
  EXPECT_EQ(s.code(), Status::Corruption);
  EXPECT_NE(s.Message().find("SSTableHeader checksum mismatch"), std::string::npos);
  const uint64_t headerEnd = kBlockHeaderSize + GetFixed32(bytes.data() + 5);
  std::string badData = bytes;
  badData[headerEnd + kBlockHeaderSize + 1] ^= 4;
  WriteAll(Path(6), badData);
  blocks = Walk(Path(6), false, &s);
  EXPECT_EQ(s.code(), Status::Corruption);
  EXPECT_NE(s.Message().find("checksum mismatch @ offset:" + std::to_string(headerEnd)),
            std::string::npos);
  errors.clear();
  blocks = Walk(Path(6), true, &s);
  EXPECT_TRUE(s.ok());
  EXPECT_FALSE(errors.empty());
  EXPECT_EQ(blocks.back().second, BlockType::Padding);
}

TEST_F(BlockWalkTest, EncryptedTables) {
  auto manager = TestEncryptionManager();
  config.encryptionManager = manager.get();
  Write(7, {{"a", "1"}, {"b", "2"}}, {true, 2, 2});
  Status s;
  auto blocks = Walk(Path(7), false, &s, manager.get());
  EXPECT_TRUE(s.ok()) << s.String();
  EXPECT_GE(blocks.size(), 5u);
  // Other key bytes under the table's key id: a key error, not damage.
  auto wrong = TestEncryptionManager('w');
  Walk(Path(7), false, &s, wrong.get());
  ExpectWrongTableKey(s, "the block", Path(7));
  blocks = Walk(Path(7), false, &s, nullptr);
  EXPECT_EQ(s.code(), Status::Invalid);
  EXPECT_EQ(s.Message(),
            "SSTable " + Path(7) + " has encrypted data but EncryptionManager is nullptr");
}

}  // namespace
}  // namespace larch
