#include "hdflag/pwd/pwd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace hdflag::pwd {
namespace {

// Off a terminal: standard input is the null device, standard output a
// file, and the bytes come from a replaced source.
class GetPasswdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_in_ = dup(STDIN_FILENO);
    const int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, STDIN_FILENO);
    close(null_fd);
    std::fflush(stdout);
    saved_out_ = dup(STDOUT_FILENO);
    out_ = std::tmpfile();
    dup2(fileno(out_), STDOUT_FILENO);
  }

  void TearDown() override {
    SetByteSource(nullptr);
    std::fflush(stdout);
    dup2(saved_out_, STDOUT_FILENO);
    close(saved_out_);
    std::fclose(out_);
    dup2(saved_in_, STDIN_FILENO);
    close(saved_in_);
  }

  // Serves `input`, then EOF; counts the reads.
  void Feed(std::string input) {
    input_ = std::move(input);
    pos_ = 0;
    SetByteSource([this]() -> ByteRead {
      if (pos_ >= input_.size()) return {0, ErrEOF()};
      return {static_cast<uint8_t>(input_[pos_++]), {}};
    });
  }

  std::string Printed() {
    std::fflush(stdout);
    std::string text;
    std::rewind(out_);
    for (int c; (c = std::fgetc(out_)) != EOF;) text.push_back(static_cast<char>(c));
    return text;
  }

  std::string input_;
  size_t pos_ = 0;
  int saved_in_ = -1;
  int saved_out_ = -1;
  std::FILE* out_ = nullptr;
};

TEST_F(GetPasswdTest, ByteHandling) {
  struct Case {
    std::string input;
    std::string want;
    const base::Error* error;  // null: no error
    size_t reads;
  } cases[] = {
      {"secret\n", "secret", nullptr, 7},
      {"secret\rrest", "secret", nullptr, 7},
      {"\n", "", nullptr, 1},
      {"ab\x7f" "c\n", "ac", nullptr, 5},
      {"ab\x08\x08\x08" "c\n", "c", nullptr, 7},  // erasing an empty password is a no-op
      {std::string("a\0b\n", 4), "ab", nullptr, 4},
      {"\xC3\xA9\x7f\n", "\xC3", nullptr, 4},  // one byte erased, not one character
      {"abc\x03xyz\n", "abc", &ErrInterrupted(), 4},
      {"no line end", "no line end", &ErrEOF(), 12},
      {"", "", &ErrEOF(), 1},
  };
  for (const Case& c : cases) {
    Feed(c.input);
    const Passwd got = GetPasswd();
    EXPECT_EQ(got.bytes, c.want) << c.input;
    if (c.error == nullptr) {
      EXPECT_FALSE(got.error) << c.input << ": " << got.error.Message();
    } else {
      EXPECT_EQ(got.error, *c.error) << c.input << ": " << got.error.Message();
    }
    EXPECT_EQ(pos_, std::min(c.reads, c.input.size())) << c.input;
  }
  EXPECT_EQ(Printed(), "") << "nothing is echoed and, off a terminal, no line end";
}

TEST_F(GetPasswdTest, ByteLimit) {
  Feed(std::string(kMaxLength, 'a') + "\n");
  Passwd got = GetPasswd();
  EXPECT_FALSE(got.error);
  EXPECT_EQ(got.bytes.size(), kMaxLength);

  Feed(std::string(kMaxLength + 1, 'a') + "\n");
  got = GetPasswd();
  EXPECT_EQ(got.error, ErrMaxLengthExceeded());
  EXPECT_EQ(got.error.Message(), "maximum byte limit (512) exceeded");
  EXPECT_EQ(pos_, kMaxLength + 1) << "reading stops at the bound";

  // Erased and ignored bytes count too.
  Feed(std::string(300, 'a') + std::string(200, '\x7f') + std::string(13, '\0') + "\n");
  got = GetPasswd();
  EXPECT_EQ(got.error, ErrMaxLengthExceeded());
  EXPECT_EQ(got.bytes, std::string(100, 'a'));
}

TEST_F(GetPasswdTest, ReadErrorEndsThePrompt) {
  const base::Error broken = base::New("read /dev/stdin: input/output error");
  int calls = 0;
  SetByteSource([&]() -> ByteRead {
    if (++calls == 1) return {'x', {}};
    return {0, broken};
  });
  const Passwd got = GetPasswd();
  EXPECT_EQ(got.bytes, "x");
  EXPECT_EQ(got.error, broken);
}

TEST_F(GetPasswdTest, MaskedEchoesStarsAndErases) {
  Feed("ab\x7f" "c\x7f\x7f\x7f\n");
  const Passwd got = getPasswd(true);
  EXPECT_EQ(got.bytes, "");
  EXPECT_EQ(Printed(), "**\b \b*\b \b\b \b");
}

TEST_F(GetPasswdTest, DefaultSourceReadsStandardInput) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "piped\nrest", 10), 10);
  close(fds[1]);
  dup2(fds[0], STDIN_FILENO);
  close(fds[0]);
  Passwd got = GetPasswd();
  EXPECT_EQ(got.bytes, "piped");
  EXPECT_FALSE(got.error);
  got = GetPasswd();
  EXPECT_EQ(got.bytes, "rest");
  EXPECT_EQ(got.error, ErrEOF());
  EXPECT_EQ(got.error.Message(), "EOF");
}

}  // namespace
}  // namespace hdflag::pwd
