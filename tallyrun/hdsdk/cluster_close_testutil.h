#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "hdsdk/cluster.h"
#include "hdsdk/collection.h"
#include "hdsdk/errors.h"

namespace hdsdk {

// What CloseBesideCallers saw.
struct CloseBesideCallersOutcome {
  bool started = false;   // every caller made a call before Close began
  bool returned = false;  // Close returned within the bound
  base::Error closed;     // what Close answered
  int refused = 0;        // calls begun after Close returned, refused as closed
  int other = 0;          // calls begun after Close returned, answered otherwise
};

// Closes `cluster` while `threads` callers keep running `call` in a loop,
// and waits up to `bound` for Close to return. The callers stop only after
// that wait, so that they run all through it; Close is then waited for
// again, for as long as it takes, before the outcome is answered.
inline CloseBesideCallersOutcome CloseBesideCallers(Cluster& cluster, int threads,
                                                    const std::function<base::Error()>& call,
                                                    std::chrono::seconds bound) {
  using Clock = std::chrono::steady_clock;
  CloseBesideCallersOutcome out;
  std::atomic<bool> stop{false}, close_returned{false};
  std::atomic<int> started{0}, refused{0}, other{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < threads; ++i) {
    callers.emplace_back([&] {
      for (bool first = true; !stop; first = false) {
        const bool after = close_returned;
        base::Error err = call();
        if (first) ++started;
        if (after) ++(base::Is(err, ErrClusterClosed) ? refused : other);
      }
    });
  }
  for (const auto until = Clock::now() + std::chrono::seconds(30);
       started < threads && Clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  out.started = started == threads;
  auto closing = std::async(std::launch::async, [&cluster] { return cluster.Close(); });
  out.returned = closing.wait_for(bound) == std::future_status::ready;
  if (out.returned) {
    close_returned = true;
    // As many calls begun after Close as there are callers.
    for (const auto until = Clock::now() + std::chrono::seconds(30);
         refused + other < threads && Clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  stop = true;
  for (auto& t : callers) t.join();
  out.closed = closing.get();
  out.refused = refused;
  out.other = other;
  return out;
}

// Close returns within 10 s while 32 threads keep reading `key` through
// `coll`, answers no error, and every read begun after it is refused as
// closed.
inline void ExpectCloseReturnsBesideReaders(Cluster& cluster, Collection& coll,
                                            const std::string& key) {
  const CloseBesideCallersOutcome got = CloseBesideCallers(
      cluster, 32,
      [&coll, &key] {
        auto r = coll.Get(key);
        return r.ok() ? base::Error() : r.error();
      },
      std::chrono::seconds(10));
  EXPECT_TRUE(got.started);
  EXPECT_TRUE(got.returned) << "Close had not returned after 10 s";
  EXPECT_FALSE(got.closed) << got.closed.Message();
  EXPECT_GE(got.refused, 32);
  EXPECT_EQ(got.other, 0) << "every call after Close is refused as closed";
}

}  // namespace hdsdk
