#include "util/compression.h"

#include <gtest/gtest.h>
#include <lz4.h>
#include <zstd.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace larch {
namespace {

std::string SampleData(size_t n) {
  std::string s;
  std::mt19937 rng(7);
  const char* words[] = {"larch ", "key ", "value ", "sstable ", "0123456789 "};
  while (s.size() < n) s += words[rng() % 5];
  s.resize(n);
  return s;
}

std::string Compress(const Compressor& c, const std::string& in) {
  std::vector<char> out(c.MaxCompressedLength(in.size()));
  auto [s, result] = c.Compress(in, out.data(), out.size());
  EXPECT_TRUE(s.ok()) << s.String();
  return result.ToString();
}

class RoundTripTest : public ::testing::TestWithParam<CompressionAlgo> {};

TEST_P(RoundTripTest, RoundTripsAndRejectsDamage) {
  Compressor c(GetParam());
  for (size_t n : {size_t{1}, size_t{100}, size_t{65536}}) {
    std::string in = SampleData(n);
    std::string packed = Compress(c, in);
    auto [ls, len] = c.GetUncompressedLength(packed);
    ASSERT_TRUE(ls.ok()) << ls.String();
    if (GetParam() == None) {
      EXPECT_EQ(len, 0u);
      EXPECT_EQ(packed, in);
      continue;
    }
    EXPECT_EQ(len, n);
    std::string out(len, '\0');
    auto [ds, plain] = c.Decompress(packed, out.data(), out.size());
    ASSERT_TRUE(ds.ok()) << ds.String();
    EXPECT_EQ(plain.ToString(), in);

    // Damage in every position of a small block never crashes and never
    // hands back different bytes as success.
    if (n != 100) continue;
    for (size_t i = 0; i < packed.size(); ++i) {
      for (int bit : {0, 3, 7}) {
        std::string bad = packed;
        bad[i] = static_cast<char>(bad[i] ^ (1 << bit));
        auto [bls, blen] = c.GetUncompressedLength(bad);
        if (!bls.ok() || blen > (1u << 20)) continue;
        std::string buf(blen, '\0');
        auto [bs, got] = c.Decompress(bad, buf.data(), buf.size());
        if (bs.ok()) {
          EXPECT_EQ(got.size(), blen);
        } else {
          EXPECT_TRUE(got.data() == nullptr && got.size() == 0);
        }
      }
    }
    // Truncations are refused.
    std::string cut = packed.substr(0, packed.size() / 2);
    auto [cls, clen] = c.GetUncompressedLength(cut);
    if (cls.ok()) {
      std::string buf(clen, '\0');
      EXPECT_FALSE(c.Decompress(cut, buf.data(), buf.size()).first.ok());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllAlgorithms, RoundTripTest, ::testing::Values(Snappy, LZ4, Zstd, None));

TEST(CompressionTest, NamesAndIds) {
  EXPECT_EQ(CompressionAlgoName(Snappy), "Snappy");
  EXPECT_EQ(CompressionAlgoName(LZ4), "LZ4");
  EXPECT_EQ(CompressionAlgoName(Zstd), "Zstd");
  EXPECT_EQ(CompressionAlgoName(None), "None");
  EXPECT_EQ(CompressionAlgoName(static_cast<CompressionAlgo>(9)), "");
  EXPECT_EQ(CompressionAlgoFromString("LZ4"), LZ4);
  try {
    CompressionAlgoFromString("lz4");
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Compression algorithm not identified: lz4");
  }
}

TEST(CompressionTest, CreateRefusesUnknownIds) {
  for (int id : {4, 255}) {
    auto [s, c] = Compressor::Create(static_cast<uint8_t>(id));
    EXPECT_EQ(s.code(), Status::Invalid);
    EXPECT_EQ(s.Message(), "Compression algo unidentified " + std::to_string(id));
    EXPECT_EQ(c.GetAlgo(), None);
  }
  auto [s, c] = Compressor::Create(2);
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(c.GetAlgo(), Zstd);
  Compressor bad(static_cast<CompressionAlgo>(7));
  char buf[64];
  EXPECT_EQ(bad.MaxCompressedLength(10), 0u);
  EXPECT_EQ(bad.Compress("abc", buf, sizeof(buf)).first.Message(), "Compression algo unidentified");
  EXPECT_EQ(bad.Decompress("abc", buf, sizeof(buf)).first.code(), Status::Invalid);
  EXPECT_EQ(bad.GetUncompressedLength("abc").first.code(), Status::Invalid);
}

TEST(CompressionTest, LZ4Framing) {
  Compressor c(LZ4);
  EXPECT_EQ(c.MaxCompressedLength(100), uint64_t(LZ4_compressBound(100)) + 4);
  std::string in = SampleData(100);
  std::vector<char> out(c.MaxCompressedLength(100));
  auto [s, packed] = c.Compress(in, out.data(), out.size());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(static_cast<uint8_t>(packed[0]), 100);
  EXPECT_EQ(packed[1] | packed[2] | packed[3], 0);
  int raw = LZ4_compress_default(in.data(), std::vector<char>(200).data(), 100, 200);
  EXPECT_EQ(packed.size(), uint64_t(raw) + 4);
  EXPECT_EQ(c.GetUncompressedLength(packed).second, 100u);

  auto four = c.GetUncompressedLength(Slice("\x05\0\0\0", 4));
  EXPECT_EQ(four.first.Message(), "LZ4 - Compressed data too small");
  EXPECT_EQ(four.second, 0u);
  auto five = c.GetUncompressedLength(Slice("\x05\0\0\0x", 5));
  EXPECT_TRUE(five.first.ok());
  EXPECT_EQ(five.second, 5u);
}

TEST(CompressionTest, BufferTooSmallMessages) {
  char buf[16];
  auto [s, r] = Compressor(LZ4).Compress(Slice("0123456789", 10), buf, 10);
  EXPECT_EQ(s.code(), Status::Invalid);
  EXPECT_EQ(s.Message(), "Compression buffer too small. Buffer size:10 Expected atleast:30");
  EXPECT_EQ(r.data(), nullptr);

  for (CompressionAlgo algo : {Snappy, LZ4, Zstd}) {
    Compressor c(algo);
    std::string in = SampleData(1000);
    uint64_t bound = c.MaxCompressedLength(in.size());
    std::vector<char> out(bound);
    EXPECT_EQ(c.Compress(in, out.data(), bound - 1).first.code(), Status::Invalid);
    ASSERT_TRUE(c.Compress(in, out.data(), bound).first.ok());
    std::string packed = Compress(c, in);
    std::string plain(999, '\0');
    auto [ds, got] = c.Decompress(packed, plain.data(), plain.size());
    EXPECT_EQ(ds.Message(),
              "Decompression buffer too small. Buffer size:999 Expected atleast:1000");
  }
}

TEST(CompressionTest, NonePassesInputThrough) {
  Compressor c(None);
  EXPECT_EQ(c.MaxCompressedLength(100), 0u);
  char out[8] = "untouch";
  std::string in = "payload";
  auto [s, r] = c.Compress(in, out, sizeof(out));
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(r.data(), in.data());
  auto [ds, dr] = c.Decompress(in, out, sizeof(out));
  EXPECT_EQ(dr.data(), in.data());
  EXPECT_STREQ(out, "untouch");
}

TEST(CompressionTest, ZstdFrameWithoutContentSizeIsRefused) {
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(ctx, ZSTD_c_contentSizeFlag, 0);
  std::string in = SampleData(500);
  std::vector<char> out(ZSTD_compressBound(in.size()));
  size_t n = ZSTD_compress2(ctx, out.data(), out.size(), in.data(), in.size());
  ZSTD_freeCCtx(ctx);
  ASSERT_FALSE(ZSTD_isError(n));
  auto [s, len] = Compressor(Zstd).GetUncompressedLength(Slice(out.data(), n));
  EXPECT_EQ(s.code(), Status::Corruption);
  EXPECT_EQ(s.Message(), "Zstd - Compressed data corrupted");
  EXPECT_EQ(len, 0u);
}

TEST(CompressionTest, CorruptSnappyAndEmptyInput) {
  Compressor c(Snappy);
  auto [s, len] = c.GetUncompressedLength(Slice("\xff\xff\xff\xff\xff\xff", 6));
  EXPECT_EQ(s.Message(), "Snappy - Compressed data corrupted");
  char buf[8];
  EXPECT_EQ(c.Decompress(Slice(), buf, sizeof(buf)).first.code(), Status::Corruption);
  EXPECT_EQ(Compressor(Zstd).Decompress(Slice(), buf, sizeof(buf)).first.code(),
            Status::Corruption);
  EXPECT_EQ(Compressor(LZ4).Decompress(Slice("ab", 2), buf, sizeof(buf)).first.code(),
            Status::Corruption);
}

// Runs `body` in a child whose address space is full: a limit just above its
// size, then every block malloc can still give taken. The child's exit code
// is `body`'s answer.
template <typename Fn>
int ExitCodeWithMemoryExhausted(Fn body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    if (pages == 0) ::_exit(100);
    const rlim_t size = rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE));
    const rlimit limit{size + (16 << 20), size + (16 << 20)};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(101);
    // Large blocks only: a codec context no longer fits, a status message
    // still does, as when a real process runs out.
    for (size_t chunk = size_t(1) << 20; chunk >= (4 << 10); chunk /= 2) {
      // Kept in a volatile so that the compiler cannot drop the calls.
      static void* volatile last = nullptr;
      for (void* block = std::malloc(chunk); block != nullptr; block = std::malloc(chunk)) {
        last = block;
      }
    }
    try {
      ::_exit(body());
    } catch (const std::bad_alloc&) {
      ::_exit(102);
    }
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A codec that cannot allocate its context has found no damage: a host that
// acts on Corruption would rebuild a healthy partition.
TEST(CompressionTest, ZstdAllocationFailureIsNotCorruption) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizer runtimes reserve more address space than RLIMIT_AS allows";
#endif
  const Compressor zstd(Zstd);
  const std::string input = SampleData(64 << 10);
  const std::string frame = Compress(zstd, input);
  std::vector<char> plain(input.size());
  std::vector<char> packed(zstd.MaxCompressedLength(input.size()));
  const int code = ExitCodeWithMemoryExhausted([&] {
    const Status d = zstd.Decompress(frame, plain.data(), plain.size()).first;
    if (d.code() != Status::RetryLater) return 10 + int(d.code());
    if (d.Message() != "Zstd - Memory allocation failed") return 30;
    const Status c = zstd.Compress(input, packed.data(), packed.size()).first;
    if (c.code() != Status::RetryLater) return 40 + int(c.code());
    return 0;
  });
  // 10 + 5: read as Corruption; 40 + 2: the compressor's InternalError.
  EXPECT_EQ(code, 0);
  // With memory the same frame decodes.
  auto [s, out] = zstd.Decompress(frame, plain.data(), plain.size());
  ASSERT_TRUE(s.ok()) << s.String();
  EXPECT_EQ(out.ToString(), input);
}

}  // namespace
}  // namespace larch
