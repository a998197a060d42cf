#include "testing/fake_gateway.h"

#include <arpa/inet.h>
#include <grpcpp/alarm.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>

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

class FakeGateway::Impl : public grpc::CallbackGenericService {
 public:
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    return new Reactor(this, ctx);
  }

  void Record(GatewayCall call) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(call));
    cv_.notify_all();
  }

  GatewayReply NextReply(const GatewayCall& call) {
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

  mutable std::mutex mu_;  // guards calls_, cancelled_, scripts_, handlers_ and defaults_
  mutable std::condition_variable cv_;
  std::vector<GatewayCall> calls_;
  std::map<std::string, size_t> cancelled_;
  std::map<std::string, std::deque<GatewayReply>> scripts_;
  std::map<std::string, GatewayReply> defaults_;
  std::map<std::string, GatewayHandler> handlers_;
  std::unique_ptr<grpc::Server> server_;

 private:
  // One call: reads the request, writes the scripted messages, finishes.
  class Reactor : public grpc::ServerGenericBidiReactor {
   public:
    Reactor(Impl* gateway, grpc::GenericCallbackServerContext* ctx) : gateway_(gateway), ctx_(ctx) {
      StartRead(&request_);
    }

    void OnReadDone(bool ok) override {
      if (!ok) {
        FinishOnce(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no request"));
        return;
      }
      GatewayCall call;
      call.method = ctx_->method();
      for (const auto& [key, value] : ctx_->client_metadata()) {
        call.metadata.emplace(std::string(key.data(), key.size()),
                              std::string(value.data(), value.size()));
      }
      call.peer = ctx_->peer();
      call.peer_port = std::atoi(call.peer.substr(call.peer.rfind(':') + 1).c_str());
      const auto deadline = ctx_->deadline();
      if (deadline != std::chrono::system_clock::time_point::max()) {
        call.deadline_left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::system_clock::now());
      }
      call.request = BufferBytes(request_);
      reply_ = gateway_->NextReply(call);
      gateway_->Record(std::move(call));
      if (reply_.delay.count() > 0) {
        // A cancelled call fires the alarm at once, with ok false.
        alarm_.Set(std::chrono::system_clock::now() + reply_.delay, [this](bool ok) {
          if (ok) {
            WriteNext();
          } else {
            FinishOnce(grpc::Status(grpc::StatusCode::CANCELLED, "cancelled"));
          }
        });
        return;
      }
      WriteNext();
    }

    void OnWriteDone(bool ok) override {
      if (!ok) {
        FinishOnce(grpc::Status(grpc::StatusCode::CANCELLED, "write failed"));
        return;
      }
      WriteNext();
    }

    void OnCancel() override {
      gateway_->CountCancel(ctx_->method());
      {
        std::lock_guard<std::mutex> lock(mu_);
        cancelled_ = true;
        if (held_) FinishLocked(grpc::Status(grpc::StatusCode::CANCELLED, "cancelled"));
      }
      alarm_.Cancel();
    }

    void OnDone() override { delete this; }

   private:
    void WriteNext() {
      if (next_ < reply_.messages.size()) {
        const std::string& bytes = reply_.messages[next_++];
        grpc::Slice slice(bytes.data(), bytes.size());
        response_ = grpc::ByteBuffer(&slice, 1);
        StartWrite(&response_);
        return;
      }
      if (!reply_.details.empty()) {
        ctx_->AddTrailingMetadata("grpc-status-details-bin", reply_.details);
      }
      std::lock_guard<std::mutex> lock(mu_);
      if (reply_.hold && !cancelled_) {
        held_ = true;
        return;
      }
      FinishLocked(reply_.hold
                       ? grpc::Status(grpc::StatusCode::CANCELLED, "cancelled")
                       : grpc::Status(static_cast<grpc::StatusCode>(reply_.code), reply_.message));
    }

    void FinishOnce(const grpc::Status& status) {
      std::lock_guard<std::mutex> lock(mu_);
      FinishLocked(status);
    }

    void FinishLocked(const grpc::Status& status) {
      if (finished_) return;
      finished_ = true;
      Finish(status);
    }

    Impl* const gateway_;
    grpc::GenericCallbackServerContext* const ctx_;
    grpc::ByteBuffer request_;
    grpc::ByteBuffer response_;
    GatewayReply reply_;
    grpc::Alarm alarm_;
    size_t next_ = 0;
    std::mutex mu_;  // guards held_, cancelled_ and finished_
    bool held_ = false;
    bool cancelled_ = false;
    bool finished_ = false;
  };
};

FakeGateway::FakeGateway(const TLSMaterial* tls, int port) : impl_(std::make_unique<Impl>()) {
  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  if (tls != nullptr) {
    grpc::SslServerCredentialsOptions opts;
    opts.pem_key_cert_pairs.push_back({tls->Read("server.key"), tls->Read("server.pem")});
    creds = grpc::SslServerCredentials(opts);
  }
  grpc::ServerBuilder builder;
  int selected = 0;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), creds, &selected);
  builder.RegisterCallbackGenericService(impl_.get());
  // Replies may be large; the client's limit is what is under test.
  builder.SetMaxSendMessageSize(64 << 20);
  impl_->server_ = builder.BuildAndStart();
  if (impl_->server_) port_ = selected;
}

FakeGateway::~FakeGateway() { Shutdown(); }

void FakeGateway::Shutdown() {
  if (impl_->server_) {
    impl_->server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    impl_->server_->Wait();
    impl_->server_.reset();
  }
}

void FakeGateway::Script(const std::string& method, GatewayReply reply) {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  impl_->scripts_[method].push_back(std::move(reply));
}

void FakeGateway::SetHandler(const std::string& method, GatewayHandler handler) {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  impl_->handlers_[method] = std::move(handler);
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

bool FakeGateway::WaitForCalls(const std::string& method, size_t n,
                               std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu_);
  return impl_->cv_.wait_for(lock, timeout, [&] {
    size_t count = 0;
    for (const GatewayCall& call : impl_->calls_) count += call.method == method;
    return count >= n;
  });
}

int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

}  // namespace hd_testing
