#include "backup/internal/halden/auth/stdin_vars.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace backup::auth {
namespace {

// Hands out its text a few bytes at a time, then an optional error.
class ChunkedReader : public base::Stream {
 public:
  ChunkedReader(std::string text, size_t chunk, bool fail_at_end = false)
      : text_(std::move(text)), chunk_(chunk), fail_at_end_(fail_at_end) {}
  base::Result<size_t> Read(void* buf, size_t n) override {
    if (at_ == text_.size()) {
      if (fail_at_end_) return base::New("read failed");
      return size_t{0};
    }
    const size_t k = std::min({n, chunk_, text_.size() - at_});
    std::memcpy(buf, text_.data() + at_, k);
    at_ += k;
    return k;
  }
  base::Result<size_t> Write(const void*, size_t) override { return base::New("read only"); }

 private:
  const std::string text_;
  const size_t chunk_;
  const bool fail_at_end_;
  size_t at_ = 0;
};

TEST(ReadStdinVars, Lines) {
  const std::string long_value(kMaxStdinLine - 3, 'x');  // "B=" + value + "\n" fills a line
  struct Case {
    const char* name;
    std::string input;
    StdinVars want;
    std::string err;
  } cases[] = {
      {"empty", "", {}, ""},
      {"last line without a line feed", "A=1\nB=2", {{"A", "1"}, {"B", "2"}}, ""},
      {"blank lines, carriage returns, values with = and empty values",
       "A=1\r\n\n\r\nB=x=y\nC=\n",
       {{"A", "1"}, {"B", "x=y"}, {"C", ""}},
       ""},
      {"nothing is trimmed", " A = 1 \n", {{" A ", " 1 "}}, ""},
      {"a later name replaces", "A=1\nA=2\n", {{"A", "2"}}, ""},
      {"a line without =", "A=1\nHD_HDBS_GRPC_HOST\nB=2\n", {{"A", "1"}}, "invalid stdin var line"},
      {"a line that fills the limit",
       "B=" + long_value + "\nC=3\n",
       {{"B", long_value}, {"C", "3"}},
       ""},
      {"a line over the limit ends the reading",
       "A=1\nB=" + long_value + "x\nC=3\n",
       {{"A", "1"}},
       ""},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{4096}}) {
      SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
      ChunkedReader reader(c.input, chunk);
      auto [vars, err] = readStdinVars(reader);
      EXPECT_EQ(vars, c.want);
      EXPECT_EQ(err.Message(), c.err);
    }
  }
}

TEST(ReadStdinVars, ReadErrorEndsQuietly) {
  ChunkedReader reader("A=1\nB=2", 2, /*fail_at_end=*/true);
  auto [vars, err] = readStdinVars(reader);
  EXPECT_EQ(vars, (StdinVars{{"A", "1"}, {"B", "2"}}));
  EXPECT_FALSE(err);
}

}  // namespace
}  // namespace backup::auth
