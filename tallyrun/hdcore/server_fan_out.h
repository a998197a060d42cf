#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "base/error.h"
#include "hdcore/tracer_component.h"

namespace hdcore {

// The per-server outcomes of one request sent to several servers. Each
// server's completion changes the result under the lock and then counts
// itself finished; the last of `expected` finishes the telemetry handler
// and calls back once, with the result and no error:
//
//   auto fan = std::make_shared<ServerFanOut<StatsResult>>(n, handler, cb);
//   fan->Update([&](StatsResult& r) { r.Servers[address].Error = err; });
//   fan->Finished();
template <typename Result>
class ServerFanOut {
 public:
  using Callback = std::function<void(const Result* result, const base::Error& err)>;

  // With `expected` 0 it calls back at once.
  ServerFanOut(size_t expected, std::shared_ptr<OpTelemetryHandler> handler, Callback cb)
      : expected_(expected), handler_(std::move(handler)), cb_(std::move(cb)) {
    if (expected_ == 0) Deliver();
  }

  // Runs `fn` on the result under the lock; returns what `fn` returns.
  template <typename Fn>
  auto Update(Fn fn) {
    std::lock_guard<std::mutex> guard(lock_);
    return fn(result_);
  }

  void Finished() {
    if (finished_.fetch_add(1) + 1 == expected_) Deliver();
  }

 private:
  void Deliver() {
    handler_->Finish();
    Result out;
    {
      std::lock_guard<std::mutex> guard(lock_);
      out = std::move(result_);
    }
    cb_(&out, base::Error());
  }

  const size_t expected_;
  std::atomic<size_t> finished_{0};
  const std::shared_ptr<OpTelemetryHandler> handler_;
  const Callback cb_;
  std::mutex lock_;  // guards result_
  Result result_;
};

}  // namespace hdcore
