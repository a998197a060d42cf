#include "testing/fake_gateway.h"

#include <grpcpp/alarm.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "testing/tls_material.h"

namespace hd_testing {

namespace {

std::string BufferBytes(const grpc::ByteBuffer& buf) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buf.Dump(&slices).ok()) return out;
  for (const grpc::Slice& s : slices)
    out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

}  // namespace

// All calls are served by one polling thread of the gateway's own, so the
// state of a call is only ever touched by that thread.
class FakeGateway::Impl {
 public:
  void Record(GatewayCall call) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(call));
    cv_.notify_all();
  }

  GatewayReply NextReply(const GatewayCall& call) {
    GatewayReply reply = MakeReply(call);
    std::lock_guard<std::mutex> lock(mu_);
    auto& cues = withheld_[call.method];
    if (!cues.empty()) {
      reply.withheld = std::move(cues.front());
      cues.pop_front();
    }
    return reply;
  }

  GatewayReply MakeReply(const GatewayCall& call) {
    GatewayHandler handler;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto& script = scripts_[call.method];
      if (!script.empty()) {
        GatewayReply reply = std::move(script.front());
        script.pop_front();
        return reply;
      }
      auto h = handlers_.find(call.method);
      if (h != handlers_.end()) handler = h->second;
    }
    // Outside the lock: a handler may take its own.
    if (handler) return handler(call);
    std::lock_guard<std::mutex> lock(mu_);
    auto it = defaults_.find(call.method);
    if (it != defaults_.end()) return it->second;
    GatewayReply reply;
    reply.messages.emplace_back();
    return reply;
  }

  void CountCancel(const std::string& method) {
    std::lock_guard<std::mutex> lock(mu_);
    cancelled_[method]++;
    cv_.notify_all();
  }

  // Waits for the next call unless the gateway is stopping.
  void Accept() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!stopping_) new Call(this);
  }

  // Starts an operation on the queue unless it is shut down: gRPC aborts on
  // one started after the shutdown. Runs on the polling thread.
  template <typename Op>
  bool StartOp(Op op) {
    std::lock_guard<std::mutex> lock(mu_);
    if (queue_closed_) return false;
    op();
    return true;
  }

  void CloseQueue() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_closed_ = true;
    }
    cq_->Shutdown();
  }

  void Poll() {
    void* tag = nullptr;
    bool ok = false;
    while (cq_->Next(&tag, &ok))
      static_cast<Call::Tag*>(tag)->call->Step(static_cast<Call::Tag*>(tag), ok);
  }

  // guards calls_, cancelled_, scripts_, handlers_, defaults_, withheld_,
  // stopping_ and queue_closed_
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<GatewayCall> calls_;
  std::map<std::string, size_t> cancelled_;
  std::map<std::string, std::deque<GatewayReply>> scripts_;
  std::map<std::string, GatewayReply> defaults_;
  std::map<std::string, GatewayHandler> handlers_;
  std::map<std::string, std::deque<std::function<void()>>> withheld_;
  bool stopping_ = false;
  bool queue_closed_ = false;
  grpc::AsyncGenericService service_;
  std::unique_ptr<grpc::ServerCompletionQueue> cq_;
  std::unique_ptr<grpc::Server> server_;
  std::thread poller_;

 private:
  // One call: reads the request, writes the scripted messages, finishes.
  // Lives until its last operation and the end of the call have come back.
  class Call {
   public:
    struct Tag {
      Call* call;
    };

    explicit Call(Impl* gateway) : gateway_(gateway) {
      ctx_.AsyncNotifyWhenDone(&done_tag_);
      gateway_->service_.RequestCall(&ctx_, &stream_, gateway_->cq_.get(), gateway_->cq_.get(),
                                     &op_tag_);
    }

    void Step(Tag* tag, bool ok) {
      if (tag == &done_tag_) {
        ended_ = true;
        if (ctx_.IsCancelled()) gateway_->CountCancel(ctx_.method());
        if (state_ == State::kHeld) Finish(grpc::Status(grpc::StatusCode::CANCELLED, "cancelled"));
        // A cancelled call fires the alarm at once, with ok false.
        if (state_ == State::kDelayed || state_ == State::kPending) alarm_.Cancel();
      } else {
        OpDone(ok);
      }
      if (ended_ && state_ == State::kDone) delete this;
    }

   private:
    enum class State {
      kRequested,
      kReading,
      kPending,
      kDelayed,
      kWriting,
      kHeld,
      kFinishing,
      kDone
    };

    void OpDone(bool ok) {
      switch (state_) {
        case State::kRequested:
          if (!ok) {
            // Never started: the end of the call will not come back.
            ended_ = true;
            state_ = State::kDone;
            return;
          }
          gateway_->Accept();
          Start(State::kReading, [&] { stream_.Read(&request_, &op_tag_); });
          return;
        case State::kReading:
          if (!ok) {
            Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no request"));
            return;
          }
          Arrived();
          if (reply_.pending) {
            AskLater();
            return;
          }
          Answer();
          return;
        case State::kPending: {
          // The alarm may have fired just before the call ended: not again.
          if (!ok || ended_) {
            Finish(grpc::Status(grpc::StatusCode::CANCELLED, "cancelled"));
            return;
          }
          GatewayReply released;
          if (!reply_.pending(&released)) {
            AskLater();
            return;
          }
          reply_ = std::move(released);
          Answer();
          return;
        }
        case State::kDelayed:
          if (!ok) {
            Finish(grpc::Status(grpc::StatusCode::CANCELLED, "cancelled"));
            return;
          }
          WriteNext();
          return;
        case State::kWriting:
          if (!ok) {
            Finish(grpc::Status(grpc::StatusCode::CANCELLED, "write failed"));
            return;
          }
          if (reply_.gap.count() > 0 && next_ < reply_.messages.size()) {
            Start(State::kDelayed, [&] {
              alarm_.Set(gateway_->cq_.get(), std::chrono::system_clock::now() + reply_.gap,
                         &op_tag_);
            });
            return;
          }
          WriteNext();
          return;
        case State::kFinishing:
          state_ = State::kDone;
          return;
        case State::kHeld:
        case State::kDone:
          return;
      }
    }

    void AskLater() {
      Start(State::kPending, [&] {
        alarm_.Set(gateway_->cq_.get(),
                   std::chrono::system_clock::now() + std::chrono::milliseconds(5), &op_tag_);
      });
    }

    // The reply's messages, after its delay; or its cue, and nothing.
    void Answer() {
      if (reply_.withheld) {
        std::function<void()> cue = std::move(reply_.withheld);
        cue();
        // The end of the call, which the cue may bring, finishes it.
        state_ = State::kHeld;
        return;
      }
      if (reply_.delay.count() > 0) {
        Start(State::kDelayed, [&] {
          alarm_.Set(gateway_->cq_.get(), std::chrono::system_clock::now() + reply_.delay,
                     &op_tag_);
        });
        return;
      }
      WriteNext();
    }

    void Arrived() {
      GatewayCall call;
      call.method = ctx_.method();
      for (const auto& [key, value] : ctx_.client_metadata()) {
        call.metadata.emplace(std::string(key.data(), key.size()),
                              std::string(value.data(), value.size()));
      }
      call.peer = ctx_.peer();
      call.peer_port = std::atoi(call.peer.substr(call.peer.rfind(':') + 1).c_str());
      const auto deadline = ctx_.deadline();
      if (deadline != std::chrono::system_clock::time_point::max()) {
        call.deadline_left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::system_clock::now());
      }
      call.request = BufferBytes(request_);
      reply_ = gateway_->NextReply(call);
      gateway_->Record(std::move(call));
    }

    void WriteNext() {
      if (next_ < reply_.messages.size()) {
        const std::string& bytes = reply_.messages[next_++];
        grpc::Slice slice(bytes.data(), bytes.size());
        response_ = grpc::ByteBuffer(&slice, 1);
        Start(State::kWriting, [&] { stream_.Write(response_, &op_tag_); });
        return;
      }
      if (!reply_.details.empty()) {
        ctx_.AddTrailingMetadata("grpc-status-details-bin", reply_.details);
      }
      if (reply_.hold) {
        if (!ended_) {
          state_ = State::kHeld;
          return;
        }
        Finish(grpc::Status(grpc::StatusCode::CANCELLED, "cancelled"));
        return;
      }
      Finish(grpc::Status(static_cast<grpc::StatusCode>(reply_.code), reply_.message));
    }

    void Finish(const grpc::Status& status) {
      // A call that already ended takes no status; starting one could race
      // the completion queue's shutdown.
      if (ended_) {
        state_ = State::kDone;
        return;
      }
      Start(State::kFinishing, [&] { stream_.Finish(status, &op_tag_); });
    }

    // Enters `next` with the operation `op` started; once the queue is shut
    // down (the gateway stopping, whose server shutdown ends every call) the
    // call only waits for its end instead.
    template <typename Op>
    void Start(State next, Op op) {
      state_ = next;
      if (gateway_->StartOp(op)) return;
      state_ = ended_ ? State::kDone : State::kHeld;
    }

    Impl* const gateway_;
    Tag op_tag_{this};
    Tag done_tag_{this};
    grpc::GenericServerContext ctx_;
    grpc::GenericServerAsyncReaderWriter stream_{&ctx_};
    grpc::ByteBuffer request_;
    grpc::ByteBuffer response_;
    GatewayReply reply_;
    grpc::Alarm alarm_;
    size_t next_ = 0;
    State state_ = State::kRequested;
    bool ended_ = false;  // the end of the call came back
  };
};

FakeGateway::FakeGateway(const TLSMaterial* tls, int port, const std::string& server)
    : impl_(std::make_unique<Impl>()) {
  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  if (tls != nullptr) {
    grpc::SslServerCredentialsOptions opts;
    opts.pem_key_cert_pairs.push_back({tls->Read(server + ".key"), tls->Read(server + ".pem")});
    creds = grpc::SslServerCredentials(opts);
  }
  grpc::ServerBuilder builder;
  int selected = 0;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), creds, &selected);
  builder.RegisterAsyncGenericService(&impl_->service_);
  // Replies may be large; the client's limit is what is under test.
  builder.SetMaxSendMessageSize(64 << 20);
  impl_->cq_ = builder.AddCompletionQueue();
  impl_->server_ = builder.BuildAndStart();
  if (!impl_->server_) return;
  port_ = selected;
  impl_->Accept();
  impl_->poller_ = std::thread([impl = impl_.get()] { impl->Poll(); });
}

FakeGateway::~FakeGateway() { Shutdown(); }

void FakeGateway::Shutdown() {
  if (!impl_->server_) return;
  {
    std::lock_guard<std::mutex> lock(impl_->mu_);
    impl_->stopping_ = true;
  }
  impl_->server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  impl_->CloseQueue();
  impl_->poller_.join();
  impl_->server_.reset();
}

void FakeGateway::Script(const std::string& method, GatewayReply reply) {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  impl_->scripts_[method].push_back(std::move(reply));
}

void FakeGateway::SetHandler(const std::string& method, GatewayHandler handler) {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  impl_->handlers_[method] = std::move(handler);
}

void FakeGateway::WithholdNext(const std::string& method, std::function<void()> cue) {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  impl_->withheld_[method].push_back(std::move(cue));
}

void FakeGateway::SetDefault(const std::string& method, GatewayReply reply) {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  impl_->defaults_[method] = std::move(reply);
}

std::vector<GatewayCall> FakeGateway::Calls() const {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  return impl_->calls_;
}

std::vector<GatewayCall> FakeGateway::Calls(const std::string& method) const {
  std::vector<GatewayCall> out;
  for (GatewayCall& call : Calls()) {
    if (call.method == method) out.push_back(std::move(call));
  }
  return out;
}

size_t FakeGateway::Cancelled(const std::string& method) const {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  auto it = impl_->cancelled_.find(method);
  return it == impl_->cancelled_.end() ? 0 : it->second;
}

bool FakeGateway::WaitForCancelled(const std::string& method, size_t n,
                                   std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu_);
  return impl_->cv_.wait_for(lock, timeout, [&] {
    auto it = impl_->cancelled_.find(method);
    return it != impl_->cancelled_.end() && it->second >= n;
  });
}

bool FakeGateway::WaitForCalls(const std::string& method, size_t n,
                               std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu_);
  return impl_->cv_.wait_for(lock, timeout, [&] {
    size_t count = 0;
    for (const GatewayCall& call : impl_->calls_) count += call.method == method;
    return count >= n;
  });
}

}  // namespace hd_testing
