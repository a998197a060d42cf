#include "util/utils.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/murmurhash3.h"

namespace larch {
namespace {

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

}  // namespace
}  // namespace larch
