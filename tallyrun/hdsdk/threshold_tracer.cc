#include "hdsdk/threshold_tracer.h"

#include <algorithm>

#include "hdsdk/json_text.h"
#include "hdsdk/logging.h"

namespace hdsdk {
namespace {

using std::chrono::nanoseconds;

class SteadyTracerClock : public TracerClock {
 public:
  std::chrono::steady_clock::time_point Now() const override {
    return std::chrono::steady_clock::now();
  }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 std::chrono::steady_clock::time_point deadline) const override {
    cv.wait_until(lock, deadline);
  }
};

uint64_t Micros(nanoseconds d) { return static_cast<uint64_t>(d.count() / 1000); }

std::string JoinHostPort(const std::string& host, const std::string& port) {
  if (!host.empty() && !port.empty()) return host + ":" + port;
  return host;
}

template <typename T>
void DefaultTo(T& field, T value) {
  if (field == T{}) field = value;
}

OrderedJson ItemJson(const ThresholdLogItem& item) {
  OrderedJson j = OrderedJson::object();
  OptText(j, "operation_name", item.OperationName);
  OptNumber(j, "total_duration_us", item.TotalTimeUs);
  OptNumber(j, "encode_duration_us", item.EncodeDurationUs);
  OptNumber(j, "total_dispatch_duration_us", item.DispatchDurationUs);
  OptNumber(j, "total_server_duration_us", item.ServerDurationUs);
  OptText(j, "last_remote_socket", item.LastRemoteAddress);
  OptText(j, "last_local_socket", item.LastLocalAddress);
  OptNumber(j, "last_dispatch_duration_us", item.LastDispatchDurationUs);
  OptNumber(j, "last_server_duration_us", item.LastServerDurationUs);
  OptText(j, "operation_id", item.LastOperationID);
  OptText(j, "last_local_id", item.LastLocalID);
  return j;
}

}  // namespace

// Names a threshold span as the parent of spans opened under it.
struct ThresholdLogSpanContext {
  std::shared_ptr<ThresholdLogSpan> span;
};

class ThresholdLogSpan : public RequestSpan, public std::enable_shared_from_this<ThresholdLogSpan> {
 public:
  ThresholdLogSpan(std::shared_ptr<ThresholdLoggingTracer> tracer,
                   std::shared_ptr<ThresholdLogSpan> parent, std::string op_name)
      : tracer_(std::move(tracer)),
        parent_(std::move(parent)),
        opName_(std::move(op_name)),
        startTime_(tracer_->clock_->Now()) {}

  void AddEvent(const std::string&, std::chrono::system_clock::time_point) override {}
  RequestSpanContext Context() const override {
    return ThresholdLogSpanContext{std::const_pointer_cast<ThresholdLogSpan>(shared_from_this())};
  }
  void SetAttribute(const std::string& key, const SpanAttributeValue& value) override;
  void End() override;

 private:
  // What a child hands its parent when it ends.
  struct ChildTotals {
    nanoseconds server, dispatch, encode;
    std::string dispatchPeer, dispatchLocal, dispatchPeerPort, dispatchLocalPort;
    nanoseconds dispatchDuration, serverDuration;
    std::string operationID, localID;
  };
  void AddChild(const ChildTotals& c);

  const std::shared_ptr<ThresholdLoggingTracer> tracer_;
  const std::shared_ptr<ThresholdLogSpan> parent_;
  const std::string opName_;
  const std::chrono::steady_clock::time_point startTime_;

  std::mutex lock_;  // guards every field below
  std::string serviceName_, peerAddress_, localAddress_, peerPort_, localPort_;
  nanoseconds serverDuration_{0}, duration_{0}, totalServerDuration_{0}, totalDispatchDuration_{0},
      totalEncodeDuration_{0};
  std::string lastDispatchPeer_, lastDispatchLocal_, lastDispatchPeerPort_, lastDispatchLocalPort_;
  nanoseconds lastDispatchDuration_{0}, lastServerDuration_{0};
  std::string lastOperationID_, lastLocalID_;
};

void ThresholdLogSpan::SetAttribute(const std::string& key, const SpanAttributeValue& value) {
  std::string* text = nullptr;
  std::lock_guard<std::mutex> lock(lock_);
  if (key == "net.peer.name") {
    text = &peerAddress_;
  } else if (key == "net.peer.port") {
    text = &peerPort_;
  } else if (key == "net.host.name") {
    text = &localAddress_;
  } else if (key == "net.host.port") {
    text = &localPort_;
  } else if (key == "db.halden.service") {
    text = &serviceName_;
  } else if (key == "db.halden.local_id") {
    text = &lastLocalID_;
  } else if (key == "db.halden.operation_id") {
    text = &lastOperationID_;
  } else if (key == "db.halden.server_duration") {
    const auto* d = std::get_if<nanoseconds>(&value);
    serverDuration_ = d ? *d : nanoseconds(0);
    if (!d) LogExf(LogDebug, 1, "Failed to cast span {} tag", key);
    return;
  } else {
    return;
  }
  const auto* s = std::get_if<std::string>(&value);
  *text = s ? *s : std::string();
  if (!s) LogExf(LogDebug, 1, "Failed to cast span {} tag", key);
}

void ThresholdLogSpan::AddChild(const ChildTotals& c) {
  std::lock_guard<std::mutex> lock(lock_);
  totalServerDuration_ += c.server;
  totalDispatchDuration_ += c.dispatch;
  totalEncodeDuration_ += c.encode;
  if (!c.dispatchPeer.empty() || c.dispatchDuration > nanoseconds(0)) {
    lastDispatchPeer_ = c.dispatchPeer;
    lastDispatchDuration_ = c.dispatchDuration;
  }
  if (!c.dispatchPeer.empty() || c.serverDuration > nanoseconds(0)) {
    lastServerDuration_ = c.serverDuration;
  }
  auto copy = [](std::string& to, const std::string& from) {
    if (!from.empty()) to = from;
  };
  copy(lastDispatchLocal_, c.dispatchLocal);
  copy(lastOperationID_, c.operationID);
  copy(lastLocalID_, c.localID);
  copy(lastDispatchLocalPort_, c.dispatchLocalPort);
  copy(lastDispatchPeerPort_, c.dispatchPeerPort);
}

void ThresholdLogSpan::End() {
  ChildTotals totals;
  std::string service;
  ThresholdLoggingTracer::Entry entry;
  {
    std::lock_guard<std::mutex> lock(lock_);
    duration_ = tracer_->clock_->Now() - startTime_;
    totalServerDuration_ += serverDuration_;
    if (opName_ == "dispatch_to_server") {
      totalDispatchDuration_ += duration_;
      lastDispatchPeer_ = peerAddress_;
      lastDispatchLocal_ = localAddress_;
      lastDispatchPeerPort_ = peerPort_;
      lastDispatchLocalPort_ = localPort_;
      lastDispatchDuration_ = duration_;
      lastServerDuration_ = serverDuration_;
    }
    if (opName_ == "request_encoding") totalEncodeDuration_ += duration_;
    totals = {totalServerDuration_,
              totalDispatchDuration_,
              totalEncodeDuration_,
              lastDispatchPeer_,
              lastDispatchLocal_,
              lastDispatchPeerPort_,
              lastDispatchLocalPort_,
              lastDispatchDuration_,
              lastServerDuration_,
              lastOperationID_,
              lastLocalID_};
    service = serviceName_;
    entry.duration = duration_;
    ThresholdLogItem& item = entry.item;
    item.OperationName = opName_;
    item.TotalTimeUs = Micros(duration_);
    item.DispatchDurationUs = Micros(totalDispatchDuration_);
    item.ServerDurationUs = Micros(totalServerDuration_);
    item.EncodeDurationUs = Micros(totalEncodeDuration_);
    item.LastLocalAddress = JoinHostPort(lastDispatchLocal_, lastDispatchLocalPort_);
    item.LastRemoteAddress = JoinHostPort(lastDispatchPeer_, lastDispatchPeerPort_);
    item.LastDispatchDurationUs = Micros(lastDispatchDuration_);
    item.LastServerDurationUs = Micros(lastServerDuration_);
    item.LastOperationID = lastOperationID_;
    item.LastLocalID = lastLocalID_;
  }
  if (parent_) parent_->AddChild(totals);
  if (!service.empty()) tracer_->Record(service, std::move(entry));
}

std::shared_ptr<ThresholdLoggingTracer> ThresholdLoggingTracer::New(
    ThresholdLoggingOptions* options, std::shared_ptr<const TracerClock> clock) {
  ThresholdLoggingOptions none;
  ThresholdLoggingOptions& o = options ? *options : none;
  DefaultTo(o.Interval, nanoseconds(std::chrono::seconds(10)));
  DefaultTo(o.SampleSize, uint32_t{10});
  DefaultTo(o.KVThreshold, nanoseconds(std::chrono::milliseconds(500)));
  for (nanoseconds* t : {&o.KVScanThreshold, &o.ViewsThreshold, &o.QueryThreshold,
                         &o.SearchThreshold, &o.AnalyticsThreshold, &o.ManagementThreshold}) {
    DefaultTo(*t, nanoseconds(std::chrono::seconds(1)));
  }
  if (!clock) clock = std::make_shared<SteadyTracerClock>();
  return std::shared_ptr<ThresholdLoggingTracer>(new ThresholdLoggingTracer(o, std::move(clock)));
}

ThresholdLoggingTracer::ThresholdLoggingTracer(const ThresholdLoggingOptions& options,
                                               std::shared_ptr<const TracerClock> clock)
    : options_(options), clock_(std::move(clock)) {
  const std::pair<const char*, nanoseconds> floors[] = {
      {"kv", options_.KVThreshold},
      {"kv_scan", options_.KVScanThreshold},
      {"views", options_.ViewsThreshold},
      {"query", options_.QueryThreshold},
      {"search", options_.SearchThreshold},
      {"analytics", options_.AnalyticsThreshold},
      {"management", options_.ManagementThreshold}};
  for (const auto& [name, floor] : floors) {
    Group& g = groups_[name];
    g.floor = floor;
    g.ops.reserve(options_.SampleSize);
  }
  nextTick_ = clock_->Now() + options_.Interval;
}

ThresholdLoggingTracer::~ThresholdLoggingTracer() {
  std::lock_guard<std::mutex> lock(task_lifecycle_mu_);
  if (task_.joinable()) StopTask();
}

int32_t ThresholdLoggingTracer::AddRef() {
  std::lock_guard<std::mutex> lock(task_lifecycle_mu_);
  const int32_t count = ++refCount_;
  if (count == 1 && !task_.joinable()) task_ = std::thread([this] { Loop(); });
  return count;
}

int32_t ThresholdLoggingTracer::DecRef() {
  std::lock_guard<std::mutex> lock(task_lifecycle_mu_);
  const int32_t count = --refCount_;
  if (count == 0 && task_.joinable()) StopTask();
  return count;
}

// REQUIRES: task_lifecycle_mu_ is held and the task runs.
void ThresholdLoggingTracer::StopTask() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  task_.join();
  std::lock_guard<std::mutex> lock(mu_);
  stop_ = false;
}

std::shared_ptr<RequestSpan> ThresholdLoggingTracer::RequestSpan(const RequestSpanContext& parent,
                                                                 const std::string& name) {
  std::shared_ptr<ThresholdLogSpan> parent_span;
  if (const auto* ctx = std::any_cast<ThresholdLogSpanContext>(&parent)) parent_span = ctx->span;
  return std::make_shared<ThresholdLogSpan>(shared_from_this(), std::move(parent_span), name);
}

void ThresholdLoggingTracer::Record(const std::string& service, Entry entry) {
  auto it = groups_.find(service);
  if (it == groups_.end()) return;
  Group& g = it->second;
  if (entry.duration < g.floor) return;
  const size_t cap = options_.SampleSize;
  auto too_short = [&] { return g.ops.size() >= cap && entry.duration < g.ops.front().duration; };
  {
    std::shared_lock<std::shared_mutex> read(g.lock);
    if (too_short()) return;
  }
  std::unique_lock<std::shared_mutex> write(g.lock);
  if (too_short()) return;
  auto pos = std::upper_bound(g.ops.begin(), g.ops.end(), entry.duration,
                              [](nanoseconds d, const Entry& e) { return d < e.duration; });
  if (g.ops.size() < cap) {
    g.ops.insert(pos, std::move(entry));
    return;
  }
  // Full: the shortest leaves, the ones before the position move down and
  // the span takes the place just before it.
  std::move(g.ops.begin() + 1, pos, g.ops.begin());
  *(pos - 1) = std::move(entry);
}

void ThresholdLoggingTracer::Report() {
  OrderedJson report = OrderedJson::object();  // groups_ iterates in name order
  for (auto& [name, g] : groups_) {
    std::vector<Entry> ops;
    {
      std::unique_lock<std::shared_mutex> write(g.lock);
      if (g.ops.empty()) continue;
      ops = g.ops;
      g.ops.clear();
    }
    OrderedJson top = OrderedJson::array();
    for (auto e = ops.rbegin(); e != ops.rend(); ++e) top.push_back(ItemJson(e->item));
    report[name] = {{"total_count", ops.size()}, {"top_requests", std::move(top)}};
  }
  if (report.empty()) return;
  LogExf(LogInfo, 1, "Threshold Log: {}", DumpJSON(report));
}

void ThresholdLoggingTracer::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    if (clock_->Now() >= nextTick_) {
      // Fixed cadence: a late tick is followed at once by any other due one.
      nextTick_ += options_.Interval;
      lock.unlock();
      Report();
      lock.lock();
      continue;
    }
    clock_->WaitUntil(lock, cv_, nextTick_);
  }
  lock.unlock();
  Report();
}

}  // namespace hdsdk
