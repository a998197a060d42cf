#include "util/slice.h"

#include <gtest/gtest.h>

#include "platform/precondition.h"

namespace larch {
namespace {

TEST(Slice, SubSlice) {
  const Slice five("abcde", 5);
  EXPECT_EQ(five.SubSlice(4, 100).ToString(), "e");
  const Slice empty_at_two = five.SubSlice(2, 0);
  EXPECT_EQ(empty_at_two.size(), 0u);
  EXPECT_EQ(empty_at_two.data(), five.data() + 2);
  EXPECT_EQ(five.SubSlice(1, 3).ToString(), "bcd");
}

TEST(Slice, SubSliceMustStartInsideTheSlice) {
  try {
    Slice().SubSlice(0, 0);
    FAIL() << "no throw";
  } catch (const hd::PreconditionError& e) {
    EXPECT_EQ(
        std::string(e.what()).rfind("GSL: Precondition failure: 'pos < len' at util/slice.cc:", 0),
        0u)
        << e.what();
  }
  EXPECT_THROW(Slice("abc").SubSlice(3, 1), hd::PreconditionError);
}

TEST(Slice, IOBufRoundTrip) {
  const Slice s("payload");
  const IOBuf buf = s.ToIOBuf();
  const Slice back(buf);
  EXPECT_EQ(back.data(), s.data());
  EXPECT_EQ(back.size(), s.size());

  const IOBuf empty = IOBuf::WrapBufferAsValue(nullptr, 0);
  EXPECT_TRUE(Slice(empty).empty());
}

TEST(Slice, ChainedBufferIsRefused) {
  auto head = IOBuf::CopyBuffer("ab", 2);
  head->appendToChain(IOBuf::CopyBuffer("cd", 2));
  EXPECT_EQ(head->computeChainDataLength(), 4u);
  try {
    Slice s(*head);
    FAIL() << "no throw";
  } catch (const hd::PreconditionError& e) {
    EXPECT_NE(std::string(e.what()).find("'!buf.isChained()'"), std::string::npos);
  }
}

TEST(Slice, Ordering) {
  EXPECT_LT(Slice("ab").compare(Slice("abc")), 0);
  EXPECT_GT(Slice("b").compare(Slice("abc")), 0);
  EXPECT_EQ(Slice("").compare(Slice()), 0);
  EXPECT_TRUE(Slice("abc").starts_with("ab"));
  EXPECT_EQ(Slice("x"), Slice(std::string("x")));
}

}  // namespace
}  // namespace larch
