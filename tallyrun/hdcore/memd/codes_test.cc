#include "hdcore/memd/codes.h"

#include <gtest/gtest.h>

namespace hdcore::memd {
namespace {

TEST(CodesTest, CommandNames) {
  EXPECT_EQ(CmdName(0x00), "CMD_GET");
  EXPECT_EQ(CmdName(0x07), "CMD_x07");
  EXPECT_EQ(CmdName(0xfe), "CMD_GETERRORMAP");
  EXPECT_EQ(CmdName(0xff), "CMD_xff");
  EXPECT_EQ(CmdName(0xd3), "CMD_xd3");
  EXPECT_EQ(CmdName(0xbb), "CMD_GETCOLLECTIONID");
}

TEST(CodesTest, Categories) {
  EXPECT_EQ(CmdCategoryOf(0xd3), CmdCategoryMutation);
  EXPECT_EQ(CmdCategoryOf(0xb5), CmdCategoryUnknown);
  EXPECT_EQ(CmdCategoryOf(0xdb), CmdCategoryRetrieval);
  EXPECT_EQ(CmdCategoryOf(0x00), CmdCategoryRetrieval);
  EXPECT_EQ(CmdCategoryOf(0x06), CmdCategoryMutation);
  EXPECT_EQ(CmdCategoryOf(0x0a), CmdCategoryUnknown);
}

TEST(CodesTest, MagicNames) {
  EXPECT_EQ(MagicName(0x80), "CmdMagicReq");
  EXPECT_EQ(MagicName(0x81), "CmdMagicRes");
  EXPECT_EQ(MagicName(0x82), "CmdMagicUnk(130)");
}

TEST(CodesTest, StatusTexts) {
  EXPECT_EQ(StatusText(0x30), "unknown kv status code (48)");
  EXPECT_EQ(StatusText(0xa4), "unknown kv status code (164)");
  EXPECT_EQ(StatusText(0xd3), "sub-document multi-path error");
  EXPECT_EQ(StatusText(0x01), "key not found");
  EXPECT_EQ(StatusText(0x8c), "the requested scope cannot be found.");
}

TEST(CodesTest, StreamEndTexts) {
  EXPECT_EQ(StreamEndText(6), "unknown stream close reason (6)");
  EXPECT_EQ(StreamEndText(7), "filter empty");
  EXPECT_EQ(StreamEndText(0), "success");
}

}  // namespace
}  // namespace hdcore::memd
