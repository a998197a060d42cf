#pragma once

// The gateway's routing stream kept open: per-bucket watchers and topology
// watches. Brings in the routing schema's headers: include it only from .cc
// files.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "halden/routing/v1/routing.pb.h"
#include "hdcorerpc/transport_log.h"

namespace hdcorerpc {

struct Node {
  std::string NodeID;
  std::string ServerGroup;
};

struct DataNode {
  std::shared_ptr<const hdcorerpc::Node> Node;
  std::vector<uint32_t> LocalVbuckets;
  std::vector<uint32_t> GroupVbuckets;
};

struct VbucketRouting {
  std::vector<std::shared_ptr<const DataNode>> Nodes;
  uint32_t NumVbuckets = 0;
};

// One routing update as the watch hands it on.
struct Topology {
  std::vector<uint64_t> Revision;
  std::vector<std::shared_ptr<const Node>> Nodes;                   // one per endpoint, in order
  std::shared_ptr<const hdcorerpc::VbucketRouting> VbucketRouting;  // not filled: always null
};

// An unbuffered hand-over of topologies: a send returns only once a
// receiver has taken its value, so the watch never runs ahead of its
// consumer. Any number of senders and receivers.
class TopologyQueue {
 public:
  TopologyQueue();
  // Waits until a receiver takes `topology`; ctx.Err() when `ctx` ends first,
  // and then no receiver gets it.
  base::Error Send(std::shared_ptr<const Topology> topology, const base::Context& ctx);
  // Waits for a sender; nothing once `ctx` ends.
  std::optional<std::shared_ptr<const Topology>> Recv(const base::Context& ctx);
  // Waits for a sender at most `timeout`.
  std::optional<std::shared_ptr<const Topology>> RecvFor(std::chrono::nanoseconds timeout);

  struct State;

 private:
  std::optional<std::shared_ptr<const Topology>> RecvUntil(
      const base::Context& ctx, std::optional<std::chrono::steady_clock::time_point> until);
  std::shared_ptr<State> state_;
};

// Nodes from the endpoints' ids and server groups, and the revision list.
std::shared_ptr<const Topology> TranslateTopology(
    const halden::routing::v1::WatchRoutingResponse& resp);

// The wait after the n-th failed open in a row: 2^n ms, at least 1 ms and at
// most 500 ms.
std::chrono::nanoseconds WatchBackoff(uint32_t attempt);

// Waits `d` or until `ctx` ends; false when `ctx` ended first.
using WatchSleeper = std::function<bool(const base::Context& ctx, std::chrono::nanoseconds d)>;
bool SleepUnlessDone(const base::Context& ctx, std::chrono::nanoseconds d);

// One open of the routing stream. Used by one thread.
class RoutingStream {
 public:
  virtual ~RoutingStream() = default;
  // The next update; an error at the end, a StatusError OK "EOF" after a
  // clean one.
  virtual base::Result<halden::routing::v1::WatchRoutingResponse> Recv() = 0;
};

// Opens the stream for `req` under `ctx`; never null.
using RoutingStreamOpener = std::function<std::unique_ptr<RoutingStream>(
    const base::Context& ctx, const halden::routing::v1::WatchRoutingRequest& req)>;

// Whether `err` is the clean end of a stream.
bool IsEndOfStream(const base::Error& err);

// The loop of a watch: receives from `stream` (opening it when null) until a
// receive fails, logs that, and opens again: at once after a stream that
// opened, after the backoff when the open failed (a stream that ends in an
// error before its first update). Returns when `ctx` ends or `on_message`
// answers false.
struct WatchLoop {
  RoutingStreamOpener open;
  halden::routing::v1::WatchRoutingRequest request;
  std::function<bool(const halden::routing::v1::WatchRoutingResponse&)> on_message;
  TransportLogSink log;
  WatchSleeper sleep;
};
void RunWatchLoop(const base::Context& ctx, const WatchLoop& loop,
                  std::unique_ptr<RoutingStream> stream);

struct WatcherSettings {
  RoutingStreamOpener open;
  std::string bucket_name;
  TransportLogSink log;
  WatchSleeper sleep;
};

// Holds the routing stream of one bucket open on a task of its own; its
// updates are taken off the stream and change nothing.
class RoutingWatcher {
 public:
  explicit RoutingWatcher(WatcherSettings settings);
  // Stops the task and waits for it.
  ~RoutingWatcher();
  RoutingWatcher(const RoutingWatcher&) = delete;
  RoutingWatcher& operator=(const RoutingWatcher&) = delete;

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::thread task_;
};

}  // namespace hdcorerpc
