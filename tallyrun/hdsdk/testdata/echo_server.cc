#include "hdsdk/testdata/echo_server.h"

#include <thread>

namespace hdsdk::testing {

using hdtest::echo::v1::EchoRequest;
using hdtest::echo::v1::EchoResponse;

class EchoServer::Service : public hdtest::echo::v1::EchoService::Service {
 public:
  grpc::Status Echo(grpc::ServerContext* ctx, const EchoRequest* req, EchoResponse* resp) override {
    grpc::Status s = Next(ctx);
    if (s.ok()) resp->set_text(req->text());
    return s;
  }
  grpc::Status EchoStream(grpc::ServerContext* ctx, const EchoRequest* req,
                          grpc::ServerWriter<EchoResponse>* writer) override {
    grpc::Status s = Next(ctx);
    if (!s.ok()) return s;
    for (int i = 0; i < 2; ++i) {
      EchoResponse resp;
      resp.set_text(req->text() + std::to_string(i));
      writer->Write(resp);
    }
    return grpc::Status::OK;
  }

  // Waits out the delay, then takes the next scripted status.
  grpc::Status Next(grpc::ServerContext* ctx) {
    std::chrono::milliseconds delay;
    {
      std::lock_guard<std::mutex> lock(mu);
      ++calls;
      delay = this->delay;
    }
    const auto until = std::chrono::steady_clock::now() + delay;
    while (std::chrono::steady_clock::now() < until && !ctx->IsCancelled()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard<std::mutex> lock(mu);
    if (script.empty()) return grpc::Status::OK;
    grpc::Status s = script.front();
    script.pop_front();
    return s;
  }

  mutable std::mutex mu;  // guards the fields below
  std::deque<grpc::Status> script;
  std::chrono::milliseconds delay{0};
  int calls = 0;
};

EchoServer::EchoServer() : service_(std::make_unique<Service>()) {
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(service_.get());
  server_ = builder.BuildAndStart();
  address_ = "127.0.0.1:" + std::to_string(port);
}

EchoServer::~EchoServer() {
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  server_->Wait();
}

void EchoServer::FailNext(grpc::StatusCode code, const std::string& message) {
  std::lock_guard<std::mutex> lock(service_->mu);
  service_->script.emplace_back(code, message);
}

void EchoServer::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(service_->mu);
  service_->delay = delay;
}

int EchoServer::calls() const {
  std::lock_guard<std::mutex> lock(service_->mu);
  return service_->calls;
}

std::shared_ptr<grpc::Channel> EchoServer::Channel() const {
  return grpc::CreateChannel(address_, grpc::InsecureChannelCredentials());
}

}  // namespace hdsdk::testing
