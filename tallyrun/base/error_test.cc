#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace base {
namespace {

const Error kSentinel = New("not found");

struct CodeError : ErrorInfo {
  explicit CodeError(int c) : code(c) {}
  std::string Message() const override { return "code " + std::to_string(code); }
  int code;
};

TEST(Error, WrapBuildsTheChainText) {
  const Error e = Wrapf(Wrap(kSentinel, "reading bucket"), "failed to get {}", "doc");
  EXPECT_EQ(e.Message(), "failed to get doc: reading bucket: not found");
  EXPECT_TRUE(Is(e, kSentinel));
  EXPECT_FALSE(Is(e, New("not found")));  // same text, other error
  EXPECT_FALSE(Wrap(Error(), "context"));
  EXPECT_EQ(Error().Message(), "");
}

TEST(Error, AsFindsRecordsThroughWrapsAndJoins) {
  const Error record = Make<CodeError>(7);
  const Error joined = Join({New("first"), Error(), Wrap(record, "second")});
  EXPECT_EQ(joined.Message(), "first\nsecond: code 7");
  const CodeError* found = As<CodeError>(Wrap(joined, "outer"));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code, 7);
  EXPECT_EQ(As<CodeError>(kSentinel), nullptr);
  EXPECT_TRUE(Is(joined, record));
  EXPECT_FALSE(Join({Error(), Error()}));
}

struct AliasError : ErrorInfo {
  std::string Message() const override { return "alias"; }
  bool Is(const Error& target) const override { return target == kSentinel; }
};

TEST(Error, CustomIsMatching) { EXPECT_TRUE(Is(Wrap(Make<AliasError>(), "x"), kSentinel)); }

TEST(Result, HoldsValueOrError) {
  Result<int> ok = 5;
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  Result<int> bad = kSentinel;
  EXPECT_FALSE(bad.ok());
  EXPECT_TRUE(Is(bad.error(), kSentinel));
}

}  // namespace
}  // namespace base
