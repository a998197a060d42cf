#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "util/hex_dump.h"
#include "util/json_utils.h"

namespace larch {
namespace {

TEST(HexDumpTest, OneLineNonPrintable) {
  EXPECT_EQ(HexDump(Slice("\x00\x41\xff", 3), true), "00 41 ff  |.A.|");
}

TEST(HexDumpTest, PrintableShowsText) {
  EXPECT_EQ(HexDump(Slice("hello"), false), "hello\n");
  EXPECT_EQ(HexDump(Slice("hello"), true), "hello");
  std::string long_text(70, 'a');
  EXPECT_EQ(HexDump(Slice(long_text)), std::string(67, 'a') + "\n" + "aaa\n");
  EXPECT_TRUE(IsPrintable(std::string("")));
  EXPECT_FALSE(IsPrintable(Slice("a\tb")));
}

TEST(HexDumpTest, RepeatsShownOnce) {
  std::string zeros(64, '\0');
  EXPECT_EQ(HexDumpPrefix(Slice(zeros), 0),
            "00000000 00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  "
            "|................|\n*\n");
}

TEST(HexDumpTest, ShortLastLineIsPadded) {
  std::string data(17, '\x01');
  std::string out = HexDump(Slice(data));
  std::string first =
      std::string("01 01 01 01 01 01 01 01  01 01 01 01 01 01 01 01  ") + "|................|\n";
  // Equal hex parts repeat: the second line differs (one byte), so it shows.
  EXPECT_EQ(out, first + "01" + std::string(47, ' ') + " |.|\n");
}

TEST(HexDumpTest, OffsetBase) {
  std::string out = HexDumpPrefix(Slice("\x01\x02", 2), 4096);
  EXPECT_EQ(out.substr(0, 9), "00001000 ");
}

TEST(JsonUtilsTest, KeyLenJSON) {
  EXPECT_EQ(KeyLenJSON(Slice("abc")), R"({"Key":"<ud>abc</ud>","Len":3})");
  EXPECT_EQ(KeyLenJSON(Slice("\x01", 1)), R"({"Key":"<ud>01  |.|</ud>","Len":1})");
}

TEST(JsonUtilsTest, ParseJSON) {
  auto [ok, s] = ParseJSON(R"({"a":1})");
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(ok["a"], 1);
  std::string bad = R"({"a":1} x)";
  auto [v, e] = ParseJSON(bad);
  EXPECT_EQ(e.code(), Status::Invalid);
  EXPECT_TRUE(v.is_null());
  EXPECT_EQ(e.Message().rfind("Unable to json parse:", 0), 0u);
  EXPECT_EQ(e.Message().substr(e.Message().size() - bad.size() - 3), " '" + bad + "'");
  EXPECT_EQ(ParseJSON("").second.code(), Status::Invalid);
  EXPECT_EQ(ParseJSON("/* c */ 1").second.code(), Status::Invalid);
}

TEST(JsonUtilsTest, LoadJSONFile) {
  std::string path = ::testing::TempDir() + "/lines-" + std::to_string(getpid()) + ".json";
  std::ofstream(path) << "{\"n\":1}\nplain words\n{\"n\":2}";
  int calls = 0;
  EXPECT_TRUE(LoadJSONFile(path, [&](const nlohmann::json&) { return ++calls, false; }).ok());
  EXPECT_EQ(calls, 2);
  calls = 0;
  EXPECT_TRUE(LoadJSONFile(path, [&](const nlohmann::json&) { return ++calls, true; }).ok());
  EXPECT_EQ(calls, 1);
  std::remove(path.c_str());
  Status missing = LoadJSONFile(path, [](const nlohmann::json&) { return false; });
  EXPECT_EQ(missing.code(), Status::NotFound);
  EXPECT_EQ(missing.Message(), "Unable to open " + path);
}

}  // namespace
}  // namespace larch
