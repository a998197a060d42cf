#include "httpreq/httpreq.h"

#include <gtest/gtest.h>

namespace httpreq {
namespace {

TEST(HeaderMap, CaseInsensitiveFirstValueAndSetReplaces) {
  HeaderMap h;
  EXPECT_EQ(h.Get("Authorization"), "");
  h.Add("Cookie", "a=1");
  h.Add("cookie", "b=2");
  EXPECT_EQ(h.Get("COOKIE"), "a=1");
  h.Set("COOKIE", "c=3");
  EXPECT_EQ(h.Get("cookie"), "c=3");
  EXPECT_EQ(h.entries().size(), 1u);
}

}  // namespace
}  // namespace httpreq
