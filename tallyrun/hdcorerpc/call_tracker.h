#pragma once

// The calls in flight on one gateway connection, so that closing it can
// cancel them. Brings in the gRPC headers: include it only from .cc files.

#include <grpcpp/support/client_interceptor.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

namespace hdcorerpc {

// Whether one call can have been written to the gateway, as its connection
// showed it. The call tracker's interceptor of the call made on a thread
// while a CallReachScope holds the record fills it in. Read it once the
// call's status is in.
class CallReach {
 public:
  // True only when the connection was not ready as the call began, was
  // still connecting, or failing to connect, when its status came, and the
  // call was never handed to a transport: a call is written only on a ready
  // connection, and one that became ready meanwhile and was lost may show
  // as connecting again at the end, when gRPC reconnects at once, but then
  // names the transport's peer. False for a call no tracker saw, one that
  // succeeded, and whenever in doubt.
  bool NeverSent() const { return never_sent_.load(std::memory_order_acquire); }

 private:
  friend class CallTracker;
  std::atomic<bool> never_sent_{false};
};

// Hands `reach` to the interceptors of the calls made on this thread while
// the scope lives. `reach` must outlive those calls.
class CallReachScope {
 public:
  explicit CallReachScope(CallReach* reach);
  ~CallReachScope();
  CallReachScope(const CallReachScope&) = delete;
  CallReachScope& operator=(const CallReachScope&) = delete;

 private:
  CallReach* const previous_;
};

// Knows every call made on the channels it is installed on, blocking or
// asynchronous, unary or streaming, from the call's creation until its
// ClientContext goes: an interceptor made with each call registers it and
// its destruction, which is the context's, forgets it. Thread-safe.
class CallTracker : public std::enable_shared_from_this<CallTracker> {
 public:
  // `target`: the address the channel was made for, which gRPC names as
  // the peer of a call that never reached a transport.
  explicit CallTracker(std::string target) : target_(std::move(target)) {
    head_.prev = head_.next = &head_;
  }
  CallTracker(const CallTracker&) = delete;
  CallTracker& operator=(const CallTracker&) = delete;

  // The interceptor factory to install on a channel; it keeps this tracker
  // alive while the channel or any of its calls lives.
  std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface> NewInterceptorFactory();

  // Cancels every call in flight, and every call made from now on as soon as
  // it starts. Never touches a ClientContext: a call that goes meanwhile is
  // simply forgotten.
  void CancelAll();

  // Calls whose ClientContext still lives (for tests and diagnostics).
  size_t InFlight() const;

 private:
  class Interceptor;
  class Factory;

  // One call; its links and fields are guarded by mu_.
  struct Entry {
    Entry* prev = nullptr;
    Entry* next = nullptr;
    // The call's own reference, taken when it starts; null before.
    grpc_call* call = nullptr;
    // Cancel it as soon as it starts.
    bool cancel = false;
  };

  void Add(Entry* entry);
  void Remove(Entry* entry);
  // The call has started: `call` is its reference from now on.
  void Started(Entry* entry, grpc_call* call);

  const std::string target_;
  mutable std::mutex mu_;  // guards head_, closed_, count_ and every entry
  Entry head_;             // of a circular list of the calls in flight
  bool closed_ = false;
  size_t count_ = 0;
};

}  // namespace hdcorerpc
