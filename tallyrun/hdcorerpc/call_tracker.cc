#include "hdcorerpc/call_tracker.h"

#include <grpc/grpc.h>
#include <grpcpp/client_context.h>
#include <grpcpp/impl/channel_interface.h>

#include <utility>
#include <vector>

namespace hdcorerpc {

using grpc::experimental::InterceptionHookPoints;

namespace {
thread_local CallReach* current_reach = nullptr;
}  // namespace

CallReachScope::CallReachScope(CallReach* reach) : previous_(std::exchange(current_reach, reach)) {}

CallReachScope::~CallReachScope() { current_reach = previous_; }

// Made by gRPC when the call is created, on the thread that creates it,
// destroyed with its ClientContext.
class CallTracker::Interceptor final : public grpc::experimental::Interceptor, private Entry {
 public:
  Interceptor(std::shared_ptr<CallTracker> tracker, grpc::ClientContext* context,
              grpc::ChannelInterface* channel)
      : tracker_(std::move(tracker)), context_(context), channel_(channel), reach_(current_reach) {
    tracker_->Add(this);
  }

  ~Interceptor() override {
    tracker_->Remove(this);
    // Outside the lock: the last reference ends the call.
    if (started_ != nullptr) grpc_call_unref(started_);
  }

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    // Every call's first batch sends its initial metadata, once; the
    // context has its grpc_call by then. A cancel comes from TryCancel under
    // the context's own lock and needs nothing here.
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      // Ours, so that Close can cancel the call whatever becomes of the
      // context meanwhile: a context lets go of its call before its
      // interceptors are destroyed, so its TryCancel could reach a released
      // call.
      started_ = context_->c_call();
      if (started_ != nullptr) {
        grpc_call_ref(started_);
        tracker_->Started(this, started_);
      }
      // Read before the call reaches the channel, without asking it to
      // connect.
      if (reach_ != nullptr) ready_at_start_ = channel_->GetState(false) == GRPC_CHANNEL_READY;
    }
    // The status comes on the thread that reads it; a cancel, on any other,
    // touches none of this.
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_STATUS) &&
        reach_ != nullptr) {
      const grpc_connectivity_state now = channel_->GetState(false);
      const bool unconnected =
          now == GRPC_CHANNEL_CONNECTING || now == GRPC_CHANNEL_TRANSIENT_FAILURE;
      const bool failed = !methods->GetRecvStatus()->ok();
      reach_->never_sent_.store(
          failed && !ready_at_start_ && unconnected && context_->peer() == tracker_->target_,
          std::memory_order_release);
    }
    methods->Proceed();
  }

 private:
  const std::shared_ptr<CallTracker> tracker_;
  grpc::ClientContext* const context_;
  grpc::ChannelInterface* const channel_;  // the call's; lives as long as the call
  CallReach* const reach_;                 // may be null
  grpc_call* started_ = nullptr;           // this call's reference, once started
  bool ready_at_start_ = true;
};

class CallTracker::Factory final : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  explicit Factory(std::shared_ptr<CallTracker> tracker) : tracker_(std::move(tracker)) {}

  grpc::experimental::Interceptor* CreateClientInterceptor(
      grpc::experimental::ClientRpcInfo* info) override {
    return new Interceptor(tracker_, info->client_context(), info->channel());
  }

 private:
  const std::shared_ptr<CallTracker> tracker_;
};

std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>
CallTracker::NewInterceptorFactory() {
  return std::make_unique<Factory>(shared_from_this());
}

void CallTracker::Add(Entry* entry) {
  std::lock_guard<std::mutex> lock(mu_);
  entry->prev = head_.prev;
  entry->next = &head_;
  head_.prev->next = entry;
  head_.prev = entry;
  entry->cancel = closed_;
  count_++;
}

void CallTracker::Remove(Entry* entry) {
  std::lock_guard<std::mutex> lock(mu_);
  entry->prev->next = entry->next;
  entry->next->prev = entry->prev;
  count_--;
}

void CallTracker::Started(Entry* entry, grpc_call* call) {
  bool cancel = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    entry->call = call;
    cancel = entry->cancel;
  }
  // Made before the close and started after it: cancelled before anything
  // is sent, so it ends at once.
  if (cancel) grpc_call_cancel(call, nullptr);
}

void CallTracker::CancelAll() {
  std::vector<grpc_call*> started;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    for (Entry* e = head_.next; e != &head_; e = e->next) {
      if (e->call == nullptr) {
        e->cancel = true;
        continue;
      }
      grpc_call_ref(e->call);
      started.push_back(e->call);
    }
  }
  // Cancelled outside the lock: an ending call may run code that starts
  // another on this connection.
  for (grpc_call* call : started) {
    grpc_call_cancel(call, nullptr);
    grpc_call_unref(call);
  }
}

size_t CallTracker::InFlight() const {
  std::lock_guard<std::mutex> lock(mu_);
  return count_;
}

}  // namespace hdcorerpc
