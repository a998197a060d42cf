#include "hdcorerpc/routing_watch.h"

#include <algorithm>
#include <cmath>

#include "hdcorerpc/status_error.h"

namespace hdcorerpc {

namespace routing = halden::routing::v1;

namespace {

constexpr int kLogError = 0;

}  // namespace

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
