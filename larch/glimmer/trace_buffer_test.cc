#include "glimmer/trace_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "glimmer/chunk_queue.h"
#include "glimmer/trace_test_util.h"

namespace glimmer {
namespace {

std::vector<int64_t> Times(const TraceBuffer& buffer) {
  std::vector<int64_t> times;
  for (const TraceEvent& event : buffer) times.push_back(event.getTime());
  return times;
}

TEST(FixedTraceBuffer, LoansEveryChunkOnceInIndexOrder) {
  FixedTraceBuffer buffer(7, 3);
  EXPECT_EQ(buffer.getChunk(), &buffer.chunkAt(0));
  EXPECT_EQ(buffer.getChunk(), &buffer.chunkAt(1));
  TraceChunk* const third = buffer.getChunk();
  EXPECT_EQ(third, &buffer.chunkAt(2));
  EXPECT_EQ(third->threadId(), currentThreadId());
  EXPECT_EQ(buffer.getChunk(), nullptr);
  EXPECT_TRUE(buffer.isFull());
  EXPECT_EQ(buffer.chunkCount(), 3u);
  RecordingStatsSink sink;
  buffer.getStats(sink);
  EXPECT_EQ(sink.entries, (decltype(sink.entries){{"buffer_name", "FixedTraceBuffer"},
                                                  {"buffer_is_full", "true"},
                                                  {"buffer_chunk_count", "3"},
                                                  {"buffer_total_loaned", "3"},
                                                  {"buffer_loaned_chunks", "3"},
                                                  {"buffer_size", "3"},
                                                  {"buffer_generation", "7"}}));
  EXPECT_EQ(buffer.getGeneration(), 7u);
  EXPECT_EQ(buffer.bufferMode(), BufferMode::fixed);
}

TEST(FixedTraceBuffer, ReturnedChunkIsNotLoanedAgainAndKeepsItsEvents) {
  FixedTraceBuffer buffer(0, 2);
  TraceChunk* const chunk = buffer.getChunk();
  AddEvents(*chunk, 0, 3);
  buffer.returnChunk(*chunk);
  EXPECT_EQ(StatsOf(buffer)["buffer_loaned_chunks"], "0");
  EXPECT_EQ(buffer.getChunk(), &buffer.chunkAt(1));
  EXPECT_EQ(Times(buffer), (std::vector<int64_t>{0, 1, 2}));
}

TEST(RingTraceBuffer, OneChunkComesBackResetForItsNewBorrower) {
  RingTraceBuffer buffer(0, 1);
  EXPECT_EQ(buffer.queueCapacity(), 2u);
  TraceChunk* const chunk = buffer.getChunk();
  AddEvents(*chunk, 0, 5);
  buffer.returnChunk(*chunk);
  uint32_t otherThread = 0;
  TraceChunk* again = nullptr;
  std::thread([&] {
    again = buffer.getChunk();
    otherThread = currentThreadId();
  }).join();
  EXPECT_EQ(again, chunk);
  EXPECT_EQ(again->count(), 0);
  EXPECT_EQ(again->threadId(), otherThread);
}

TEST(RingTraceBuffer, RecyclesOldestReturnFirst) {
  RingTraceBuffer buffer(0, 2);
  TraceChunk* const a = buffer.getChunk();
  TraceChunk* const b = buffer.getChunk();
  buffer.returnChunk(*b);
  buffer.returnChunk(*a);
  EXPECT_EQ(buffer.getChunk(), b);
  EXPECT_EQ(buffer.getChunk(), a);
  // Every chunk out and none returned: nothing to loan.
  EXPECT_EQ(buffer.getChunk(), nullptr);
}

TEST(RingTraceBuffer, NeverFullAndCountsEveryLoan) {
  RingTraceBuffer buffer(3, 4);
  for (int i = 0; i < 10; ++i) {
    TraceChunk* const chunk = buffer.getChunk();
    ASSERT_NE(chunk, nullptr);
    buffer.returnChunk(*chunk);
  }
  auto stats = StatsOf(buffer);
  EXPECT_EQ(stats["buffer_name"], "RingTraceBuffer");
  EXPECT_EQ(stats["buffer_is_full"], "false");
  EXPECT_EQ(stats["buffer_total_loaned"], "10");
  EXPECT_EQ(stats["buffer_chunk_count"], "4");
  EXPECT_EQ(stats["buffer_loaned_chunks"], "0");
  EXPECT_EQ(stats["buffer_generation"], "3");
  EXPECT_EQ(buffer.bufferMode(), BufferMode::ring);
}

TEST(ChunkQueue, CapacityIsAPowerOfTwoNotBelowTheCount) {
  const std::pair<uint64_t, uint64_t> cases[] = {{1, 2}, {2, 2}, {4, 4}, {5, 8}, {2092, 4096}};
  for (const auto& [count, capacity] : cases) {
    EXPECT_EQ(ChunkQueue::capacityFor(count), capacity) << count;
  }
  EXPECT_EQ(RingTraceBuffer(0, 2092).queueCapacity(), 4096u);
}

TEST(ChunkQueue, ManyThreadsReturnAndRecycleEveryChunkExactlyOnce) {
  constexpr int kChunks = 64;
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  std::vector<TraceChunk> chunks(kChunks);
  ChunkQueue queue(kChunks);
  for (TraceChunk& chunk : chunks) queue.enqueue(&chunk);
  std::vector<std::atomic<int>> holders(kChunks);
  std::atomic<bool> doubleLoan{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        TraceChunk* const chunk = queue.dequeue();
        if (chunk == nullptr) continue;
        const auto index = chunk - chunks.data();
        if (holders[index].fetch_add(1) != 0) doubleLoan = true;
        holders[index].fetch_sub(1);
        queue.enqueue(chunk);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(doubleLoan.load());
  std::set<TraceChunk*> seen;
  while (TraceChunk* chunk = queue.dequeue()) seen.insert(chunk);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kChunks));
}

TEST(EventIterator, SkipsEmptyChunks) {
  FixedTraceBuffer empty(0, 3);
  for (int i = 0; i < 3; ++i) empty.getChunk();
  EXPECT_EQ(empty.begin(), empty.end());
  FixedTraceBuffer none(0, 0);
  EXPECT_EQ(none.begin(), none.end());

  FixedTraceBuffer buffer(0, 4);
  AddEvents(*buffer.getChunk(), 0, 2);
  buffer.getChunk();
  AddEvents(*buffer.getChunk(), 10, 100);
  EXPECT_EQ(buffer.chunkCount(), 3u);
  std::vector<int64_t> expected{0, 1};
  for (int i = 10; i < 110; ++i) expected.push_back(i);
  EXPECT_EQ(Times(buffer), expected);
  std::vector<uint32_t> threads;
  for (auto it = buffer.begin(); it != buffer.end(); ++it) threads.push_back(it.chunk().threadId());
  EXPECT_EQ(threads, std::vector<uint32_t>(102, currentThreadId()));
}

TEST(BufferMode, ParseAndTextForms) {
  EXPECT_EQ(parseBufferMode("custom"), BufferMode::custom);
  EXPECT_EQ(parseBufferMode("fixed"), BufferMode::fixed);
  EXPECT_EQ(parseBufferMode("ring"), BufferMode::ring);
  try {
    parseBufferMode("Fixed");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "parseBufferMode(): Invalid buffer mode: Fixed");
  }
  EXPECT_EQ(to_string(BufferMode::ring), "ring");
  std::ostringstream os;
  os << BufferMode::custom << BufferMode::fixed;
  EXPECT_EQ(os.str(), "customfixed");
  for (const int bad : {3, -1}) {
    try {
      to_string(static_cast<BufferMode>(bad));
      FAIL();
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()),
                "to_string(BufferMode): " + std::to_string(bad) + " is not a valid BufferMode");
    }
  }
}

TEST(TraceBuffer, RefusesACountWhoseSizeCannotBeAllocated) {
  for (const auto& factory : {makeFixedBuffer, makeRingBuffer}) {
    try {
      factory(0, kMaxTraceChunkCount + 1);
      FAIL();
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "out_of_range");
    }
  }
}

// The chunks lie side by side, one chunk's size (4008 bytes) apart, in both
// kinds.
TEST(TraceBuffer, ChunksAreOneArrayWithTheChunkSizeAsStride) {
  for (const auto& factory : {makeFixedBuffer, makeRingBuffer}) {
    const std::unique_ptr<TraceBuffer> buffer = factory(0, 3);
    for (int i = 0; i < 3; ++i) buffer->getChunk();
    const auto first = reinterpret_cast<uintptr_t>(&buffer->chunkAt(0));
    for (uint64_t i = 1; i < 3; ++i) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(&buffer->chunkAt(i)) - first, i * 4008)
          << buffer->bufferMode() << " chunk " << i;
    }
  }
}

}  // namespace
}  // namespace glimmer
