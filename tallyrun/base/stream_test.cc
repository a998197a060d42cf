#include "base/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace base {
namespace {

// Hands out at most `chunk` bytes per read.
class ChunkStream : public Stream {
 public:
  ChunkStream(std::string data, size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  Result<size_t> Read(void* buf, size_t n) override {
    if (fail_) return New("connection reset");
    const size_t take = std::min({n, chunk_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, take, static_cast<char*>(buf));
    pos_ += take;
    return take;
  }
  Result<size_t> Write(const void*, size_t n) override { return n; }
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
  bool fail_ = false;
};

TEST(StreamTest, ReadFullAcrossShortReads) {
  ChunkStream s("abcdefgh", 3);
  char buf[8];
  ASSERT_FALSE(ReadFull(s, buf, 8));
  EXPECT_EQ(std::string(buf, 8), "abcdefgh");
  EXPECT_EQ(ReadFull(s, buf, 1), ErrEOF());
}

TEST(StreamTest, ReadFullEndsEarly) {
  ChunkStream s("abc", 2);
  char buf[8];
  EXPECT_EQ(ReadFull(s, buf, 8), ErrUnexpectedEOF());
  ChunkStream broken("", 1);
  broken.fail_ = true;
  EXPECT_EQ(ReadFull(broken, buf, 1).Message(), "connection reset");
}

}  // namespace
}  // namespace base
