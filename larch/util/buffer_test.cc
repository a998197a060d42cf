#include "util/buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "platform/hd_malloc.h"
#include "platform/precondition.h"

namespace larch {
namespace {

// Records every delta and keeps the running total.
struct Tracker {
  std::vector<int64_t> deltas;
  int64_t total = 0;
  Buffer::MemTrackingCallback cb() {
    return [this](int64_t d) {
      deltas.push_back(d);
      total += d;
    };
  }
};

std::string LogicErrorText(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::logic_error& e) {
    return e.what();
  }
  return "";
}

TEST(BufferTest, ZeroCapacityReportsZeroAndHoldsNothing) {
  Tracker t;
  Buffer b(0, 1, t.cb());
  EXPECT_EQ(t.deltas, std::vector<int64_t>{0});
  EXPECT_EQ(b.Data(), nullptr);
  EXPECT_EQ(b.UnusedData(), nullptr);
}

TEST(BufferTest, TrackerSeesUsableSizesAndBalancesToZero) {
  Tracker t;
  {
    Buffer b(100, 1, t.cb());
    EXPECT_EQ(t.total, static_cast<int64_t>(hd_malloc_usable_size(b.Data())));
    b.Append("x", 1, true);
    b.Reserve(1000, 1);
    EXPECT_EQ(b.Used(), 1u);
    EXPECT_EQ(b.Data()[0], 'x');
    EXPECT_EQ(t.total, static_cast<int64_t>(hd_malloc_usable_size(b.Data())));
  }
  EXPECT_EQ(t.total, 0);
}

TEST(BufferTest, AlignedReserveRoundsUpAndAppendKeepsCapacity) {
  Buffer b(0, 4096, nullptr);
  b.Reserve(5000);
  EXPECT_EQ(b.Capacity(), 8192u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b.Data()) % 4096, 0u);
  std::vector<char> data(4000, 'a');
  b.Append(data.data(), data.size(), true);
  EXPECT_EQ(b.Capacity(), 8192u);
}

TEST(BufferTest, ShrinkWithoutQuietPeriodBringsBlockDown) {
  Buffer b(0, 4096, nullptr);
  b.shrinkEnabled = true;
  b.shrinkIntervalMs = 0;
  b.Reserve(5 * 4096);
  b.Append("abc", 3, true);
  // used 3 + 10 = 13 bytes, rounded to one alignment unit.
  b.Append("0123456789", 10, true);
  EXPECT_EQ(b.Capacity(), 4096u);
  EXPECT_EQ(std::string(b.Data(), b.Used()), "abc0123456789");
}

TEST(BufferTest, AppendGrowsAtLeastDoubling) {
  Buffer b(64, 1, nullptr);
  std::vector<char> data(65, 'z');
  b.Append(data.data(), 65, true);
  EXPECT_EQ(b.Capacity(), 128u);
  b.Append(data.data(), 65, true);
  EXPECT_EQ(b.Capacity(), 256u);
}

TEST(BufferTest, MisuseThrowsAndLeavesBufferUnchanged) {
  Buffer b(16, 1, nullptr);
  b.SetUsed(10);
  EXPECT_EQ(LogicErrorText([&] { b.Append("0123456789", 10, false); }),
            "Buffer: Append len 10 > unused 6");
  EXPECT_EQ(LogicErrorText([&] { b.Allocate(7, false); }), "Buffer: Allocate len 7 > unused 6");
  EXPECT_EQ(b.Used(), 10u);
  EXPECT_EQ(b.Capacity(), 16u);
  EXPECT_EQ(LogicErrorText([&] { b.SetAlignment(4096); }),
            "Buffer::SetAlignment capacity non-zero");
  b.SetUsed(16);
  EXPECT_EQ(LogicErrorText([&] { b.SetUsed(17); }), "Buffer: can't SetUsed > capacity");
  b.SetUsed(10);
  EXPECT_EQ(b.AddUsed(0), b.Unused());
  EXPECT_EQ(LogicErrorText([&] { b.AddUsed(7); }), "Buffer: can't AddUsed > capacity");
}

TEST(BufferTest, ResizeAlwaysReallocatesAndClearsUsed) {
  Tracker t;
  Buffer b(32, 1, t.cb());
  b.SetUsed(5);
  size_t before = t.deltas.size();
  b.Resize(32);
  EXPECT_EQ(b.Used(), 0u);
  EXPECT_EQ(t.deltas.size(), before + 1);
  EXPECT_EQ(b.Capacity(), 32u);
}

TEST(BufferTest, ShrinkToFitOnEmptyFreesEverything) {
  Tracker t;
  Buffer b(100, 1, t.cb());
  int64_t usable = t.total;
  b.ShrinkToFit();
  EXPECT_EQ(t.deltas.back(), -usable);
  EXPECT_EQ(b.Capacity(), 0u);
  EXPECT_EQ(b.Data(), nullptr);
}

TEST(BufferTest, ShrinkToFitKeepsUsedBytes) {
  Buffer b(100, 1, nullptr);
  b.Append("hello", 5, false);
  b.ShrinkToFit();
  EXPECT_EQ(b.Capacity(), 5u);
  EXPECT_EQ(std::string(b.Data(), b.Used()), "hello");
}

TEST(BufferTest, ZeroUnusedClearsOnlyTheTail) {
  Buffer b(8, 1, nullptr);
  std::memset(b.Data(), 'x', 8);
  b.SetUsed(3);
  b.ZeroUnused(UINT64_MAX);
  EXPECT_EQ(std::string(b.Data(), 8), std::string("xxx") + std::string(5, '\0'));
}

TEST(BufferTest, OddAlignmentFailsThePrecondition) {
  Buffer b(0, 3, nullptr);
  EXPECT_THROW(b.Reserve(10), hd::PreconditionError);
}

TEST(BufferTest, ToStringNamesEveryField) {
  Buffer b(0, 1, nullptr);
  EXPECT_EQ(b.ToString().rfind("bufferPtr:0", 0), 0u);
  EXPECT_NE(b.ToString().find(" cap: 0 used: 0 alignBoundary: 1"), std::string::npos);
}

TEST(FixedBufferTest, MovesTransferOwnership) {
  FixedBuffer a(10);
  std::memcpy(a.Data(), "0123456789", 10);
  EXPECT_GE(a.AllocatedSize(), 10u);
  FixedBuffer b(std::move(a));
  EXPECT_EQ(a.Data(), nullptr);
  EXPECT_EQ(a.AllocatedSize(), 0u);
  EXPECT_EQ(std::string(b.Data(), b.Size()), "0123456789");
  FixedBuffer c(3);
  c = std::move(b);
  EXPECT_EQ(c.Size(), 10u);
  EXPECT_EQ(b.Size(), 0u);
}

TEST(FixedBufferTest, DroppedFrontBytesLeaveTheViewButNotTheAllocation) {
  FixedBuffer a(10);
  std::memcpy(a.Data(), "0123456789", 10);
  const uint64_t allocated = a.AllocatedSize();
  a.DropFront(4);
  EXPECT_EQ(std::string(a.Data(), a.Size()), "456789");
  EXPECT_EQ(a.AllocatedSize(), allocated);
  FixedBuffer b(std::move(a));
  EXPECT_EQ(a.Size(), 0u);
  EXPECT_EQ(std::string(b.Data(), b.Size()), "456789");
  FixedBuffer c(3);
  c = std::move(b);
  c.DropFront(6);
  EXPECT_EQ(c.Size(), 0u);
  EXPECT_EQ(c.AllocatedSize(), allocated);
}

}  // namespace
}  // namespace larch
