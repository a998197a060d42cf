#include "glimmer/trace_context.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>

namespace glimmer {
namespace {

// Counts its destructions, to see who destroys the buffer.
class CountedBuffer : public FixedTraceBuffer {
 public:
  explicit CountedBuffer(int& destroyed) : FixedTraceBuffer(0, 1), destroyed_(destroyed) {}
  ~CountedBuffer() override { ++destroyed_; }

 private:
  int& destroyed_;
};

TEST(TraceContext, AddThreadNameKeepsTheFirstName) {
  TraceContext context(nullptr);
  context.addThreadName(1, "first");
  context.addThreadName(1, "second");
  context.addThreadName(2, "other");
  EXPECT_EQ(context.getThreadNames().at(1), "first");
  EXPECT_EQ(context.getThreadNames().size(), 2u);
}

TEST(TraceContext, MovesLeaveNothingBehindAndDestroyTheBufferOnce) {
  int destroyed = 0;
  {
    TraceContext a(std::make_unique<CountedBuffer>(destroyed), {{1, "one"}});
    const TraceBuffer* const buffer = a.getBuffer();
    TraceContext b(std::move(a));
    EXPECT_EQ(a.getBuffer(), nullptr);
    EXPECT_TRUE(a.getThreadNames().empty());
    EXPECT_EQ(b.getBuffer(), buffer);
    EXPECT_EQ(b.getThreadNames().at(1), "one");

    TraceContext c(std::make_unique<CountedBuffer>(destroyed), {{2, "two"}});
    c = std::move(b);  // c's own buffer goes
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(c.getBuffer(), buffer);
    EXPECT_EQ(c.getThreadNames().count(2), 0u);
    EXPECT_EQ(b.getBuffer(), nullptr);
    EXPECT_TRUE(b.getThreadNames().empty());

    TraceContext& self = c;
    c = std::move(self);
    EXPECT_EQ(c.getBuffer(), buffer);
    EXPECT_EQ(c.getThreadNames().size(), 1u);
    a = std::move(b);  // moved-from contexts can be assigned
  }
  EXPECT_EQ(destroyed, 2);
}

}  // namespace
}  // namespace glimmer
