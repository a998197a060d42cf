#include "hdcore/ids.h"

#include <gtest/gtest.h>

#include "hdcore/random_testutil.h"

namespace hdcore {
namespace {

TEST(IdsTest, FormatHdUID) {
  EXPECT_EQ(FormatHdUID({0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x0a, 0xff}), "0001020304050aff");
  EXPECT_EQ(FormatHdUID(RandomHdUID()).size(), 16u);
  EXPECT_NE(RandomHdUID(), RandomHdUID());
}

TEST(IdsTest, RandomUUIDString) {
  base::Result<std::string> id = TryRandomUUIDString();
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->size(), 36u);
  EXPECT_EQ((*id)[14], '4');
  EXPECT_NE(*id, *TryRandomUUIDString());
  {
    FailingRandomSource failing;
    base::Result<std::string> failed = TryRandomUUIDString();
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().Message().find("failed to generate a random UUID"), std::string::npos);
    EXPECT_EQ(RandomUUIDString(), "00000000-0000-4000-8000-000000000000");
  }
  EXPECT_TRUE(TryRandomUUIDString().ok());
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
