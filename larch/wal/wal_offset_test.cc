#include "wal/wal_offset.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

namespace larch {
namespace {

TEST(WALOffsetTest, TextAndJSONForms) {
  EXPECT_EQ(WALOffset{}.String(), "0:0");
  EXPECT_EQ(WALOffset{}.EncodeJSON().dump(), R"({"SegID":0,"SegOffset":0})");
  EXPECT_EQ((WALOffset{3, 8192}).EncodeJSON().dump(), R"({"SegID":3,"SegOffset":8192})");
  EXPECT_EQ((WALOffset{UINT64_MAX, UINT64_MAX}).String(),
            "18446744073709551615:18446744073709551615");
  std::ostringstream os;
  os << WALOffset{3, 8192};
  EXPECT_EQ(os.str(), "3:8192");
}

TEST(WALOffsetTest, OrdersSegmentFirst) {
  EXPECT_GT((WALOffset{2, 0}), (WALOffset{1, 4096}));
  EXPECT_LT((WALOffset{5, 10}), (WALOffset{5, 11}));
  WALOffset a{7, 9}, b{7, 9};
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a < b);
  EXPECT_FALSE(b < a);
  EXPECT_EQ(kNoWALOffset.SegID, UINT64_MAX);
  EXPECT_EQ(kNoWALOffset.SegOffset, 4294967295u);
}

TEST(WALOffsetTest, DecodesNumbersOfEveryKind) {
  struct Case {
    const char* json;
    WALOffset want;
  } cases[] = {
      {R"({"SegID": 7, "SegOffset": 12.9})", {7, 12}},
      {R"({"SegID": -1, "SegOffset": 0})", {UINT64_MAX, 0}},
      {R"({"SegID": 1e19, "SegOffset": 3})", {10000000000000000000ull, 3}},
      {R"({"SegID": 18446744073709551615, "SegOffset": 1})", {UINT64_MAX, 1}},
  };
  for (const auto& c : cases) {
    WALOffset o;
    o.DecodeJSON(nlohmann::json::parse(c.json));
    EXPECT_EQ(o, c.want) << c.json;
  }
}

TEST(WALOffsetTest, DecodeFailuresAreTheLibrarysErrors) {
  WALOffset o{1, 2};
  try {
    o.DecodeJSON(nlohmann::json::parse(R"({"SegOffset": 1})"));
    FAIL();
  } catch (const nlohmann::json::out_of_range& e) {
    EXPECT_EQ(e.id, 403);
    EXPECT_NE(std::string(e.what()).find("key 'SegID' not found"), std::string::npos);
  }
  EXPECT_EQ(o, (WALOffset{1, 2}));

  try {
    o.DecodeJSON(nlohmann::json::parse(R"({"SegID": 4})"));
    FAIL();
  } catch (const nlohmann::json::out_of_range& e) {
    EXPECT_EQ(e.id, 403);
    EXPECT_NE(std::string(e.what()).find("key 'SegOffset' not found"), std::string::npos);
  }
  EXPECT_EQ(o, (WALOffset{4, 2}));

  try {
    o.DecodeJSON(nlohmann::json::parse("[1, 2]"));
    FAIL();
  } catch (const nlohmann::json::type_error& e) {
    EXPECT_EQ(e.id, 304);
    EXPECT_NE(std::string(e.what()).find("cannot use at() with array"), std::string::npos);
  }

  try {
    o.DecodeJSON(nlohmann::json::parse(R"({"SegID": "4", "SegOffset": 0})"));
    FAIL();
  } catch (const nlohmann::json::type_error& e) {
    EXPECT_EQ(e.id, 302);
    EXPECT_NE(std::string(e.what()).find("type must be number, but is string"), std::string::npos);
  }
}

}  // namespace
}  // namespace larch
