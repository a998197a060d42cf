#include "hdflag/pwd/pwd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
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
      {"ab\x7f"
       "c\n",
       "ac", nullptr, 5},
      {"ab\x08\x08\x08"
       "c\n",
       "c", nullptr, 7},  // erasing an empty password is a no-op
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
  Feed(
      "ab\x7f"
      "c\x7f\x7f\x7f\n");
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

// Standard input is a pseudo-terminal; the byte source looks at its mode
// while the prompt runs.
class GetPasswdOnTerminalTest : public GetPasswdTest {
 protected:
  void SetUp() override {
    GetPasswdTest::SetUp();
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) GTEST_SKIP() << "no pty";
    dup2(slave_, STDIN_FILENO);
    tcgetattr(slave_, &before_);
  }
  void TearDown() override {
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
    GetPasswdTest::TearDown();
  }

  static bool Raw() {
    termios t{};
    tcgetattr(STDIN_FILENO, &t);
    return (t.c_lflag & (ECHO | ICANON | ISIG)) == 0;
  }

  bool Restored() const {
    termios t{};
    tcgetattr(slave_, &t);
    return t.c_lflag == before_.c_lflag && t.c_iflag == before_.c_iflag &&
           t.c_oflag == before_.c_oflag && t.c_cflag == before_.c_cflag &&
           std::memcmp(t.c_cc, before_.c_cc, sizeof(t.c_cc)) == 0;
  }

  int master_ = -1;
  int slave_ = -1;
  termios before_{};
};

TEST_F(GetPasswdOnTerminalTest, RawWhileReadingThenRestoredWithLineEnd) {
  int reads = 0;
  bool raw_each_time = true;
  SetByteSource([&]() -> ByteRead {
    raw_each_time = raw_each_time && Raw();
    return {static_cast<uint8_t>(++reads < 3 ? 'p' : '\r'), {}};
  });
  const Passwd got = GetPasswd();
  EXPECT_EQ(got.bytes, "pp");
  EXPECT_TRUE(raw_each_time);
  EXPECT_TRUE(Restored());
  EXPECT_EQ(Printed(), "\n");
}

TEST_F(GetPasswdOnTerminalTest, RestoredOnEveryError) {
  for (const base::Error* want : {&ErrInterrupted(), &ErrEOF(), &ErrMaxLengthExceeded()}) {
    size_t reads = 0;
    SetByteSource([&]() -> ByteRead {
      ++reads;
      if (want == &ErrInterrupted()) return {3, {}};
      if (want == &ErrEOF()) return {0, ErrEOF()};
      return {'x', {}};
    });
    const Passwd got = GetPasswd();
    EXPECT_EQ(got.error, *want);
    EXPECT_TRUE(Restored()) << want->Message();
  }
  EXPECT_EQ(Printed(), "\n\n\n");
}

volatile sig_atomic_t g_handler_calls = 0;
volatile sig_atomic_t g_raw_in_handler = 1;

void CountingHandler(int) {
  g_handler_calls = g_handler_calls + 1;
  termios t{};
  tcgetattr(STDIN_FILENO, &t);
  g_raw_in_handler = (t.c_lflag & ICANON) == 0;
}

// A program's own handler runs with the terminal in its normal mode; when it
// returns, the prompt goes on in raw mode, and the handler is back in place
// afterwards. Ignored signals stay ignored.
TEST_F(GetPasswdOnTerminalTest, ChainsToTheProgramsHandler) {
  struct sigaction mine {
  }, old_term{}, old_hup{};
  mine.sa_handler = CountingHandler;
  sigemptyset(&mine.sa_mask);
  ASSERT_EQ(sigaction(SIGTERM, &mine, &old_term), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGHUP, &ignore, &old_hup), 0);
  g_handler_calls = 0;
  g_raw_in_handler = 1;

  int reads = 0;
  bool raw_after_signal = false;
  bool hup_still_ignored = false;
  SetByteSource([&]() -> ByteRead {
    if (++reads == 1) {
      struct sigaction now {};
      sigaction(SIGHUP, nullptr, &now);
      hup_still_ignored = now.sa_handler == SIG_IGN;
      raise(SIGTERM);
      raw_after_signal = Raw();
      return {'a', {}};
    }
    return {'\n', {}};
  });
  const Passwd got = GetPasswd();

  struct sigaction after {};
  sigaction(SIGTERM, nullptr, &after);
  EXPECT_EQ(after.sa_handler, &CountingHandler);
  sigaction(SIGTERM, &old_term, nullptr);
  sigaction(SIGHUP, &old_hup, nullptr);

  EXPECT_EQ(got.bytes, "a");
  EXPECT_EQ(g_handler_calls, 1);
  EXPECT_EQ(g_raw_in_handler, 0);
  EXPECT_TRUE(raw_after_signal);
  EXPECT_TRUE(hup_still_ignored);
  EXPECT_TRUE(Restored());
}

}  // namespace
}  // namespace hdflag::pwd
