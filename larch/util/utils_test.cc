#include "util/utils.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "platform/murmurhash3.h"
#include "util/inline_vector.h"

namespace larch {
namespace {

// Counts live objects, so that a test sees every element destroyed once.
struct Counted {
  explicit Counted(int v, int& live) : value(std::make_unique<int>(v)), live(&live) { ++live; }
  Counted(Counted&& o) noexcept : value(std::move(o.value)), live(o.live) { ++*live; }
  ~Counted() { --*live; }
  std::unique_ptr<int> value;
  int* live;
};

TEST(InlineVector, GrowsPastItsInlineRoomKeepingOrderAndDestroysEachElementOnce) {
  int live = 0;
  {
    InlineVector<Counted, 2> v;
    EXPECT_EQ(v.capacity(), 2u);
    for (int i = 0; i < 9; ++i) {
      v.emplace_back(i, live);
      ASSERT_EQ(v.size(), static_cast<size_t>(i + 1));
      ASSERT_EQ(live, i + 1);
      for (int j = 0; j <= i; ++j) ASSERT_EQ(*v[j].value, j) << i;
    }
    EXPECT_GE(v.capacity(), 9u);
    EXPECT_EQ(*v.front().value, 0);
    EXPECT_EQ(*v.back().value, 8);
    v.pop_back();
    EXPECT_EQ(live, 8);
    EXPECT_EQ(*v.back().value, 7);
    v.clear();
    EXPECT_TRUE(v.empty());
    EXPECT_EQ(live, 0);
    // Refilled after growing, it keeps its heap room.
    for (int i = 0; i < 3; ++i) v.emplace_back(i, live);
    EXPECT_EQ(*v[2].value, 2);
  }
  EXPECT_EQ(live, 0);
}

TEST(KeyHash32, IsMurmur3WithTheBloomSeed) {
  const std::string key = "document-key";
  uint32_t want = 0;
  hd::MurmurHash3_x86_32(key.data(), static_cast<int>(key.size()), 19088743, &want);
  EXPECT_EQ(KeyHash32(Slice(key)), want);
  EXPECT_NE(KeyHash32(Slice("a")), KeyHash32(Slice("b")));
}

TEST(PathJoin, JoinsWithoutNormalising) {
  struct Case {
    std::vector<std::string> parts;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"only"}, "only"},
      {{"a", "", "c"}, "a//c"},
      {{"dir/", "file"}, "dir//file"},
      {{"/root", "kv", "7"}, "/root/kv/7"},
  };
  for (const auto& c : cases) EXPECT_EQ(PathJoin(c.parts), c.want);
}

TEST(WrapUserData, AllFormsAgree) {
  const std::string text = "user key";
  EXPECT_EQ(WrapUserData(text), "<ud>user key</ud>");
  EXPECT_EQ(WrapUserData(text.c_str()), "<ud>user key</ud>");
  EXPECT_EQ(WrapUserData(text.data(), 4), "<ud>user</ud>");
  EXPECT_EQ(WrapUserData(Slice(text)), "<ud>user key</ud>");
  EXPECT_EQ(WrapUserData(std::string()), "<ud></ud>");
}

TEST(WrapUserData, NullTextThrows) {
  const char* null_text = nullptr;
  try {
    WrapUserData(null_text);
    FAIL() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "basic_string: construction from null is not valid");
  }
}

TEST(SanitizerProbes, AnswerZero) {
  EXPECT_EQ(IsAddressSanitizerOn(), 0);
  EXPECT_EQ(IsThreadSanitizerOn(), 0);
}

}  // namespace
}  // namespace larch
