#include "hdcore/ids.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace hdcore {
namespace {

TEST(IdsTest, FormatHdUID) {
  EXPECT_EQ(FormatHdUID({0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x0a, 0xff}), "0001020304050aff");
  EXPECT_EQ(FormatHdUID(RandomHdUID()).size(), 16u);
  EXPECT_NE(RandomHdUID(), RandomHdUID());
}

TEST(IdsTest, ClientInfoString) {
  EXPECT_EQ(ClientInfoString("abc/0001", ""), R"({"a":"hdcore/v10.9.0","i":"abc/0001"})");
  EXPECT_EQ(ClientInfoString("x", "tool"), R"({"a":"hdcore/v10.9.0 tool","i":"x"})");
  EXPECT_EQ(ClientInfoString("<&>", ""), R"({"a":"hdcore/v10.9.0","i":"\u003c\u0026\u003e"})");
  EXPECT_EQ(ClientInfoString("\xff", ""), "") << "invalid UTF-8 cannot be written";
}

TEST(IdsTest, TrimSchemePrefix) {
  EXPECT_EQ(TrimSchemePrefix("halden://host:11210"), "host:11210");
  EXPECT_EQ(TrimSchemePrefix("host:11210"), "host:11210");
  EXPECT_EQ(TrimSchemePrefix("a://b://c"), "b://c");
}

TEST(IdsTest, UUIDIsVersionFourAndAFailingSourceIsAnError) {
  auto id = TryRandomUUIDString();
  ASSERT_TRUE(id.ok());
  ASSERT_EQ(id->size(), 36u);
  EXPECT_EQ((*id)[14], '4');
  EXPECT_EQ((*id)[8], '-');
  EXPECT_NE(*id, *TryRandomUUIDString());
  auto zeros = TryRandomUUIDString([](uint8_t* out, size_t n) {
    std::fill(out, out + n, 0);
    return true;
  });
  ASSERT_TRUE(zeros.ok());
  EXPECT_EQ(*zeros, "00000000-0000-4000-8000-000000000000");
  auto failed = TryRandomUUIDString([](uint8_t*, size_t) { return false; });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "failed to read random bytes for a UUID");
}

TEST(IdsTest, ParseCAS) {
  auto ms = ParseCASToMilliseconds("0x0000f8da4d881416");
  ASSERT_TRUE(ms.ok());
  EXPECT_EQ(*ms, 1591046436336);
  EXPECT_EQ(*ParseCASToMilliseconds("zz0000f8da4d881416"), 1591046436336);
  EXPECT_EQ(*ParseCASToMilliseconds("0x0000F8DA4D881416trailing"), 1591046436336);
  EXPECT_EQ(ParseCASToMilliseconds("0x0000f8da4d88141").error().Message(),
            "invalid cas value provided");
  EXPECT_EQ(ParseCASToMilliseconds("0x0000f8da4d88141g").error().Message(),
            "could not parse CAS: 0x0000f8da4d88141g");
}

TEST(IdsTest, ParseHLC) {
  EXPECT_EQ(*ParseHLCToSeconds("1591004160"), 1591004160);
  EXPECT_EQ(*ParseHLCToSeconds("-5"), -5);
  EXPECT_EQ(ParseHLCToSeconds("").error().Message(), "parsing \"\": invalid syntax");
  EXPECT_EQ(ParseHLCToSeconds("99999999999999999999").error().Message(),
            "parsing \"99999999999999999999\": value out of range");
  EXPECT_FALSE(ParseHLCToSeconds("12a").ok());
}

}  // namespace
}  // namespace hdcore
