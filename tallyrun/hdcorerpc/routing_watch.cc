#include "hdcorerpc/routing_watch.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "hdcorerpc/status_error.h"

namespace hdcorerpc {

namespace routing = halden::routing::v1;

namespace {

constexpr int kLogError = 0;

}  // namespace

struct TopologyQueue::State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::shared_ptr<const Topology>> offered;  // guarded by mu
  base::Context offer_ctx;                                 // the sender's; guarded by mu
  uint64_t offers = 0;                                     // guarded by mu
  uint64_t taken = 0;                                      // guarded by mu
};

namespace {

// Wakes the waiters of `state` when `ctx` ends.
class TopologyQueueWaker {
 public:
  TopologyQueueWaker(const base::Context& ctx, const std::shared_ptr<TopologyQueue::State>& state)
      : ctx_(ctx) {
    std::weak_ptr<TopologyQueue::State> weak = state;
    handle_ = ctx_.OnDone([weak] {
      if (auto s = weak.lock()) {
        std::lock_guard<std::mutex> lock(s->mu);
        s->cv.notify_all();
      }
    });
  }
  ~TopologyQueueWaker() { ctx_.RemoveOnDone(handle_); }
  TopologyQueueWaker(const TopologyQueueWaker&) = delete;
  TopologyQueueWaker& operator=(const TopologyQueueWaker&) = delete;

 private:
  base::Context ctx_;
  uint64_t handle_ = 0;
};

}  // namespace

TopologyQueue::TopologyQueue() : state_(std::make_shared<State>()) {}

base::Error TopologyQueue::Send(std::shared_ptr<const Topology> topology,
                                const base::Context& ctx) {
  TopologyQueueWaker waker(ctx, state_);
  std::unique_lock<std::mutex> lock(state_->mu);
  // One value on offer at a time; it stays this sender's until taken.
  state_->cv.wait(lock, [&] { return !state_->offered || ctx.Done(); });
  if (ctx.Done()) return ctx.Err();
  state_->offered = std::move(topology);
  state_->offer_ctx = ctx;
  const uint64_t ticket = ++state_->offers;
  state_->cv.notify_all();
  state_->cv.wait(lock, [&] { return state_->taken >= ticket || ctx.Done(); });
  if (state_->taken >= ticket) return base::Error();
  state_->offered.reset();
  state_->offer_ctx = base::Context();
  state_->cv.notify_all();
  return ctx.Err();
}

std::optional<std::shared_ptr<const Topology>> TopologyQueue::Recv(const base::Context& ctx) {
  return RecvUntil(ctx, std::nullopt);
}

std::optional<std::shared_ptr<const Topology>> TopologyQueue::RecvFor(
    std::chrono::nanoseconds timeout) {
  return RecvUntil(base::Context::Background(), std::chrono::steady_clock::now() + timeout);
}

std::optional<std::shared_ptr<const Topology>> TopologyQueue::RecvUntil(
    const base::Context& ctx, std::optional<std::chrono::steady_clock::time_point> until) {
  TopologyQueueWaker waker(ctx, state_);
  std::unique_lock<std::mutex> lock(state_->mu);
  // A value whose sender has given up is no longer on offer, even before
  // the sender has woken to withdraw it.
  auto on_offer = [&] { return state_->offered.has_value() && !state_->offer_ctx.Done(); };
  auto ready = [&] { return on_offer() || ctx.Done(); };
  if (until) {
    state_->cv.wait_until(lock, *until, ready);
  } else {
    state_->cv.wait(lock, ready);
  }
  if (!on_offer()) return std::nullopt;
  std::optional<std::shared_ptr<const Topology>> out = std::move(state_->offered);
  state_->offered.reset();
  state_->offer_ctx = base::Context();
  ++state_->taken;
  state_->cv.notify_all();
  return out;
}

std::shared_ptr<const Topology> TranslateTopology(const routing::WatchRoutingResponse& resp) {
  auto topology = std::make_shared<Topology>();
  topology->Revision.assign(resp.revision().begin(), resp.revision().end());
  for (const routing::RoutingEndpoint& endpoint : resp.endpoints()) {
    topology->Nodes.push_back(
        std::make_shared<const Node>(Node{endpoint.id(), endpoint.server_group()}));
  }
  return topology;
}

std::chrono::nanoseconds WatchBackoff(uint32_t attempt) {
  const double ms = std::clamp(std::pow(2.0, static_cast<double>(attempt)), 1.0, 500.0);
  return std::chrono::nanoseconds(static_cast<int64_t>(ms * 1e6));
}

bool SleepUnlessDone(const base::Context& ctx, std::chrono::nanoseconds d) {
  return !ctx.WaitFor(d);
}

bool IsEndOfStream(const base::Error& err) {
  const auto* status = base::As<StatusError>(err);
  return status != nullptr && status->Code == static_cast<int>(StatusCode::kOk);
}

void RunWatchLoop(const base::Context& ctx, const WatchLoop& loop,
                  std::unique_ptr<RoutingStream> stream) {
  uint32_t attempt = 0;
  while (true) {
    bool opened = stream != nullptr;
    if (!stream) {
      if (ctx.Done()) return;
      stream = loop.open(ctx, loop.request);
    }
    auto next = stream->Recv();
    if (!opened) {
      if (!next.ok() && !IsEndOfStream(next.error())) {
        loop.log(kLogError, "failed to watch routing", {{"error", next.error().Message()}});
        stream.reset();
        if (!loop.sleep(ctx, WatchBackoff(++attempt))) return;
        continue;
      }
      attempt = 0;
    }
    while (next.ok()) {
      if (!loop.on_message(*next)) return;
      next = stream->Recv();
    }
    loop.log(kLogError, "failed to recv updated topology", {{"error", next.error().Message()}});
    stream.reset();
  }
}

RoutingWatcher::RoutingWatcher(WatcherSettings settings) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
  WatchLoop loop;
  loop.open = std::move(settings.open);
  // Present even when the name is empty.
  loop.request.set_bucket_name(settings.bucket_name);
  loop.on_message = [](const routing::WatchRoutingResponse&) { return true; };
  loop.log = std::move(settings.log);
  loop.sleep = std::move(settings.sleep);
  task_ = std::thread([ctx = ctx_, loop = std::move(loop)] { RunWatchLoop(ctx, loop, nullptr); });
}

RoutingWatcher::~RoutingWatcher() {
  cancel_();
  task_.join();
}

}  // namespace hdcorerpc
