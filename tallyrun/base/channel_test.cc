#include "base/channel.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Channel, BoundedFifo) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));  // full
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.TryRecv(), 2);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
  EXPECT_EQ(ch.RecvFor(1ms), std::nullopt);
}

TEST(Channel, CloseDrainsThenEnds) {
  Channel<int> ch(4);
  ch.Send(1);
  ch.Close();
  EXPECT_FALSE(ch.Send(2));
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

TEST(Channel, ContextEndsBlockedCalls) {
  Channel<int> ch(1);
  ch.Send(0);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10ms);
  EXPECT_EQ(ch.Send(1, ctx), kDeadlineExceeded);
  Channel<int> empty(1);
  EXPECT_EQ(empty.Recv(ctx), std::nullopt);
  Channel<int> closed(1);
  closed.Close();
  EXPECT_EQ(closed.Send(1, Context()), Channel<int>::kClosed());
}

TEST(Channel, ManyProducersOneConsumer) {
  Channel<int> ch(3);
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&ch] {
      for (int i = 0; i < 1000; ++i) ch.Send(1);
    });
  }
  int sum = 0;
  for (int i = 0; i < 4000; ++i) sum += *ch.Recv();
  for (auto& t : producers) t.join();
  EXPECT_EQ(sum, 4000);
}

}  // namespace
}  // namespace base
