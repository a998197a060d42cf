#include "glimmer/trace_chunk.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "glimmer/trace_buffer.h"
#include "glimmer/trace_test_util.h"

namespace glimmer {
namespace {

TEST(TraceChunk, ResetEmptiesWhateverTheSlotsHeld) {
  auto chunk = std::make_unique<TraceChunk>();
  chunk->reset(1);
  AddEvents(*chunk, 0, 50);
  chunk->reset(77);
  EXPECT_EQ(chunk->count(), 0);
  EXPECT_EQ(chunk->threadId(), 77u);
  EXPECT_EQ(chunk->begin(), chunk->end());
  EXPECT_FALSE(chunk->isFull());
}

TEST(TraceChunk, HoldsOneHundredEventsInOrder) {
  auto chunk = std::make_unique<TraceChunk>();
  chunk->reset(5);
  for (int i = 0; i < 100; ++i) {
    const TraceEvent* const endBefore = chunk->end();
    TraceEvent& slot = chunk->addEvent();
    EXPECT_EQ(&slot, endBefore);
    EXPECT_EQ(chunk->end(), endBefore + 1);
    slot = TraceEvent(&kTestSite, i, 0, uint64_t(i), 0u);
  }
  EXPECT_TRUE(chunk->isFull());
  EXPECT_EQ(chunk->eventAt(42).getTime(), 42);
  try {
    chunk->addEvent();
    FAIL();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "glimmer::TraceChunk::addEvent: All events in chunk have been used");
  }
  EXPECT_EQ(chunk->count(), 100);
}

TEST(ChunkIterator, EmptyRangeAndBuffersNeverEqual) {
  FixedTraceBuffer empty(0, 0);
  EXPECT_EQ(empty.chunkBegin(), empty.chunkEnd());
  FixedTraceBuffer a(0, 2);
  FixedTraceBuffer b(0, 2);
  EXPECT_NE(ChunkIterator(&a, 1), ChunkIterator(&b, 1));
  EXPECT_EQ(ChunkIterator(&a, 1), ++ChunkIterator(&a, 0));
}

}  // namespace
}  // namespace glimmer
