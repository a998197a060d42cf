#include "hdcore/memd_pipeline.h"

#include <iterator>
#include <thread>

#include "base/stream.h"
#include "hdcore/errors.h"
#include "hdcore/logging.h"

namespace hdcore {

namespace {
const void* Ptr(const void* p) { return p; }

// Requests a slot takes from the queue for one write: enough to fill a
// pipeline, few enough that other slots of the queue get their share.
constexpr size_t kMaxWriteBatch = 128;
// Batches a read task writes inline per flush before it leaves the rest to
// the write loop, so that it soon reads again.
constexpr int kMaxInlineBatches = 4;
}  // namespace

void PipelineConnCounter::Connected() {
  if (count_.fetch_add(1) == 0 && on_first_) on_first_();
}

void PipelineConnCounter::Disconnected() {
  if (count_.fetch_sub(1) == 1 && on_last_) on_last_();
}

MemdPipelineClient::MemdPipelineClient(std::shared_ptr<MemdPipeline> parent,
                                       std::shared_ptr<PipelineConnCounter> counter)
    : address_(parent->Address()), counter_(std::move(counter)), parent_(std::move(parent)) {
  std::tie(client_taken_, take_client_) = base::WithCancel(base::Context::Background());
  std::tie(cancel_dial_, cancel_dial_fn_) = base::WithCancel(base::Context::Background());
}

MemdPipelineClient::~MemdPipelineClient() {
  take_client_();
  cancel_dial_fn_();
}

void MemdPipelineClient::Start() {
  auto self = shared_from_this();
  tasks_.Go([self] { self->Run(); });
}

base::Error MemdPipelineClient::Error() const {
  std::lock_guard<std::mutex> lock(lock_);
  return connect_error_;
}

std::shared_ptr<MemdClient> MemdPipelineClient::Client() const {
  std::lock_guard<std::mutex> lock(lock_);
  return client_;
}

bool MemdPipelineClient::SupportsFeature(memd::HelloFeature feature) const {
  auto client = Client();
  return client != nullptr && client->SupportsFeature(feature);
}

void MemdPipelineClient::Run() {
  for (;;) {
    LogDebugf("Pipeline Client `{}/{}` preparing for new client loop", address_, Ptr(this));
    SetState(EndpointState::Connecting);
    std::shared_ptr<MemdPipeline> parent;
    {
      std::lock_guard<std::mutex> lock(lock_);
      parent = parent_;
    }
    if (!parent) break;
    LogDebugf("Pipeline Client `{}/{}` retrieving new client connection for parent {}", address_,
              Ptr(this), Ptr(parent.get()));
    auto dialed = parent->GetClient(cancel_dial_);
    parent.reset();
    if (!dialed.ok()) {
      SetState(EndpointState::Disconnected);
      std::lock_guard<std::mutex> lock(lock_);
      if (parent_ && !base::Is(dialed.error(), ErrConnectionShutDown)) {
        LogExf(LogWarn, 1, "Pipeline Client {} failed to bootstrap: {}", Ptr(this),
               dialed.error().Message());
      }
      connect_error_ = dialed.error();
      continue;
    }
    std::shared_ptr<MemdClient> client = std::move(dialed).value();
    {
      std::lock_guard<std::mutex> lock(lock_);
      connect_error_ = base::Error();
    }
    SetState(EndpointState::Connected);
    LogDebugf("Pipeline Client `{}/{}` starting new client loop for {}", address_, Ptr(this),
              Ptr(client.get()));
    counter_->Connected();
    IoLoop(client);
    counter_->Disconnected();
  }
  LogDebugf("Pipeline Client `{}/{}` is shutting down", address_, Ptr(this));
  closed_sig_.Close();
}

void MemdPipelineClient::IoLoop(const std::shared_ptr<MemdClient>& client) {
  {
    std::unique_lock<std::mutex> lock(lock_);
    if (!parent_) {
      lock.unlock();
      LogDebugf("Pipeline client ioLoop started with no parent pipeline");
      if (auto err = client->Close()) {
        LogExf(LogError, 1, "Failed to close client for shut down ioLoop ({})", err.Message());
      }
      return;
    }
    client_ = client;
  }

  std::thread watcher([this, client] { WatchClient(client); });
  LogDebugf("Pipeline client `{}/{}` IO loop starting...", address_, Ptr(this));

  std::shared_ptr<MemdOpConsumer> consumer;
  std::vector<std::shared_ptr<MemdQRequest>> batch;
  MemdClient::SendFailures failed;
  bool more = false;
  for (;;) {
    if (!consumer) {
      LogDebugf("Pipeline client `{}/{}` fetching new consumer", address_, Ptr(this));
      std::lock_guard<std::mutex> lock(lock_);
      if (consumer_) {
        consumer_->Close();
        consumer_.reset();
      }
      if (!client_) break;
      if (!parent_) {
        LogDebugf("Pipeline client `{}/{}` found no parent pipeline", address_, Ptr(this));
        break;
      }
      // Held for this connection: what its read task's callbacks send.
      consumer = parent_->Queue().Consumer(client.get());
      consumer_ = consumer;
      more = false;
    }

    // What the last batch left goes out before waiting again.
    const bool open = more || consumer->Wait();
    std::unique_lock<std::mutex> turn(write_turn_);
    failed = TakeHandedOver();
    if (!failed.empty()) break;
    if (!open) {
      consumer.reset();
      continue;
    }
    // What a read task left unsent goes before anything new.
    if (auto err = client->FlushWriteBacklog()) {
      LogDebugf("Pipeline client `{}/{}` encountered a socket write error: {}", address_, Ptr(this),
                err.Message());
      if (auto close_err = client->Close()) {
        LogExf(LogError, 1,
               "Pipeline client `{}/{}` failed to shut down errored client socket ({})", address_,
               Ptr(this), close_err.Message());
      }
      break;
    }
    // What is queued goes out together, in one write per batch.
    more = consumer->TryPopBatch(kMaxWriteBatch, &batch);
    if (batch.empty()) continue;
    failed = client->SendRequests(batch);
    batch.clear();
    if (!failed.empty()) break;
  }
  if (!failed.empty()) FailSends(*client, failed);

  SetState(EndpointState::Disconnecting);
  watcher.join();
  {
    // A WriteInline under way finishes before its failures are collected.
    std::lock_guard<std::mutex> turn(write_turn_);
    failed = TakeHandedOver();
  }
  if (!failed.empty()) FailSends(*client, failed);
  LogDebugf("Pipeline client `{}/{}` received client shutdown notification", address_, Ptr(this));
}

MemdClient::SendFailures MemdPipelineClient::TakeHandedOver() {
  std::lock_guard<std::mutex> lock(lock_);
  return std::exchange(handed_over_, {});
}

void MemdPipelineClient::FailSends(MemdClient& client, const MemdClient::SendFailures& failed) {
  const base::Error& first = failed.front().second;
  LogDebugf("Pipeline client `{}/{}` encountered a socket write error: {}", address_, Ptr(this),
            first.Message());
  if (!base::Is(first, base::ErrEOF()) && !base::Is(first, ErrMemdClientClosed)) {
    if (auto close_err = client.Close()) {
      LogExf(LogError, 1, "Pipeline client `{}/{}` failed to shut down errored client socket ({})",
             address_, Ptr(this), close_err.Message());
    }
  }
  for (const auto& [req, err] : failed) {
    bool handled = false;
    base::Error final_err = err;
    if (const auto& handler = client.PostErrHandler()) {
      std::tie(handled, final_err) = handler(nullptr, req.get(), err);
    }
    if (!handled) {
      client.CancelRequest(req.get(), err);
      req->tryCallback(nullptr, final_err);
    }
  }
}

bool MemdPipelineClient::Serves(const MemdPipeline* parent, const MemdClient* client) const {
  std::lock_guard<std::mutex> lock(lock_);
  return parent_.get() == parent && client_.get() == client;
}

bool MemdPipelineClient::WriteInline(MemdClient& reader) {
  std::unique_lock<std::mutex> turn(write_turn_, std::try_to_lock);
  if (!turn.owns_lock()) return false;
  std::shared_ptr<MemdOpConsumer> consumer;
  std::shared_ptr<MemdClient> client;
  {
    std::lock_guard<std::mutex> lock(lock_);
    consumer = consumer_;
    client = client_;
  }
  if (!consumer || client.get() != &reader || !client->WritesWithoutWaiting()) return false;
  // A backlog means the peer is slow: the write loop waits for it. Other
  // read tasks flush what they queued themselves, so what is left after a
  // few batches is all the write loop is woken for: a wake-up hands the
  // requests to a thread that may not run for a while.
  bool kick = client->HasWriteBacklog();
  thread_local std::vector<std::shared_ptr<MemdQRequest>> batch;
  for (int round = 0; !kick; ++round) {
    const bool more = consumer->TryPopBatch(kMaxWriteBatch, &batch);
    if (!batch.empty()) {
      MemdClient::SendFailures failed = client->TrySendRequests(batch);
      batch.clear();
      if (!failed.empty()) {
        std::lock_guard<std::mutex> lock(lock_);
        std::move(failed.begin(), failed.end(), std::back_inserter(handed_over_));
        kick = true;
      }
    }
    kick = kick || client->HasWriteBacklog() || (more && round + 1 == kMaxInlineBatches);
    if (!more) break;
  }
  if (kick) consumer->Kick();
  return true;
}

void MemdPipelineClient::KickWriter() {
  std::shared_ptr<MemdOpConsumer> consumer;
  {
    std::lock_guard<std::mutex> lock(lock_);
    consumer = consumer_;
  }
  if (consumer) consumer->Kick();
}

void MemdPipelineClient::WatchClient(const std::shared_ptr<MemdClient>& client) {
  LogDebugf("Pipeline client `{}/{}` client watcher starting...", address_, Ptr(this));
  client->CloseNotify().Recv(client_taken_);
  if (client_taken_.Err()) {
    LogDebugf("Pipeline client `{}/{}` client taken", address_, Ptr(this));
  } else {
    LogDebugf("Pipeline client `{}/{}` client died", address_, Ptr(this));
  }
  std::shared_ptr<MemdOpConsumer> consumer;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (client_ == client) client_.reset();
    consumer = std::move(consumer_);
  }
  LogDebugf("Pipeline client `{}/{}` closing consumer {}", address_, Ptr(this),
            Ptr(consumer.get()));
  if (consumer) consumer->Close();
}

std::shared_ptr<MemdClient> MemdPipelineClient::CloseAndTakeClient() {
  LogDebugf("Pipeline Client `{}/{}` received close request", address_, Ptr(this));
  SetState(EndpointState::Disconnecting);
  std::shared_ptr<MemdOpConsumer> consumer;
  std::shared_ptr<MemdClient> client;
  {
    std::lock_guard<std::mutex> lock(lock_);
    parent_.reset();
    consumer = std::move(consumer_);
    client = std::move(client_);
  }
  take_client_();
  LogDebugf("Pipeline client `{}/{}` closing consumer {}", address_, Ptr(this),
            Ptr(consumer.get()));
  if (consumer) consumer->Close();
  cancel_dial_fn_();
  if (consumer) consumer->Close();
  closed_sig_.Recv();
  tasks_.Join();
  SetState(EndpointState::Disconnected);
  LogDebugf("Pipeline Client `{}/{}` has exited", address_, Ptr(this));
  return client;
}

void MemdPipelineClient::ReassignTo(std::shared_ptr<MemdPipeline> parent) {
  std::shared_ptr<MemdOpConsumer> consumer;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (client_) client_->UpdateTelemetryAttributes(parent->NodeUUID(), parent->CanonicalAddress());
    parent_ = std::move(parent);
    consumer = std::move(consumer_);
  }
  // Wakes the write loop, which then attaches to the new parent's queue.
  if (consumer) consumer->Close();
}

MemdPipeline::MemdPipeline(Props props)
    : props_(std::move(props)),
      queue_(MemdOpQueue::Create()),
      counter_(std::make_shared<PipelineConnCounter>(props_.OnConnected, props_.OnDisconnected)) {}

std::shared_ptr<MemdPipeline> MemdPipeline::New(Props props) {
  return std::shared_ptr<MemdPipeline>(new MemdPipeline(std::move(props)));
}

std::shared_ptr<MemdPipeline> MemdPipeline::NewDead(int max_items) {
  Props props;
  props.MaxItems = max_items;
  return New(std::move(props));
}

base::Result<std::shared_ptr<MemdClient>> MemdPipeline::GetClient(
    const base::Context& cancel) const {
  if (!props_.GetClientFn) return Twin(ErrConnectionShutDown);
  return props_.GetClientFn(cancel);
}

std::vector<std::shared_ptr<MemdPipelineClient>> MemdPipeline::Clients() const {
  std::lock_guard<std::mutex> lock(clients_lock_);
  return clients_;
}

bool MemdPipeline::SupportsFeature(memd::HelloFeature feature) const {
  std::lock_guard<std::mutex> lock(clients_lock_);
  if (clients_.empty()) return false;
  for (const auto& slot : clients_) {
    if (!slot->SupportsFeature(feature)) return false;
  }
  return true;
}

void MemdPipeline::StartClients() {
  std::lock_guard<std::mutex> lock(clients_lock_);
  while (clients_.size() < static_cast<size_t>(std::max(props_.MaxClients, 0))) {
    auto slot = std::make_shared<MemdPipelineClient>(shared_from_this(), counter_);
    clients_.push_back(slot);
    slot->Start();
  }
}

base::Error MemdPipeline::Push(const std::shared_ptr<MemdQRequest>& req, int limit) {
  // A read task's follow-ups stay on its connection when it is one of ours.
  MemdClient* reader = MemdReadBatch::Reader();
  base::Error err = queue_->Push(req, limit, reader == nullptr, reader);
  if (!err) {
    if (reader != nullptr) MemdReadBatch::Defer(*this);
    return err;
  }
  if (base::Is(err, ErrOpQueueClosed)) return Twin(ErrPipelineClosed);
  if (base::Is(err, ErrOpQueueFull)) return Twin(ErrPipelineFull);
  return err;
}

base::Error MemdPipeline::SendRequest(const std::shared_ptr<MemdQRequest>& req) {
  return Push(req, props_.MaxItems);
}

std::vector<ConfigPipeline::ClientError> MemdPipeline::ClientErrors() const {
  std::vector<ClientError> out;
  for (const auto& slot : Clients()) out.push_back({slot.get(), slot->Address(), slot->Error()});
  return out;
}

base::Error MemdPipeline::RequeueRequest(const std::shared_ptr<MemdQRequest>& req) {
  return Push(req, 0);
}

std::vector<std::shared_ptr<MemdPipelineClient>> MemdPipeline::TakeClients() {
  std::lock_guard<std::mutex> lock(clients_lock_);
  return std::exchange(clients_, {});
}

void MemdPipeline::Takeover(MemdPipeline& old) {
  if (old.Address() != Address()) {
    LogExf(LogError, 1, "Attempted pipeline takeover for differing address");
    if (auto err = old.Close()) {
      LogDebugf("Failed to shutdown old pipeline ({})", err.Message());
    }
    old.Drain([](const std::shared_ptr<MemdQRequest>& req) {
      req->tryCallback(nullptr, Twin(ErrClientInternal));
    });
    return;
  }
  auto slots = old.TakeClients();
  {
    std::lock_guard<std::mutex> lock(clients_lock_);
    clients_ = std::move(slots);
    for (const auto& slot : clients_) slot->ReassignTo(shared_from_this());
  }
  // What the old queue still holds is requeued by the multiplexer.
  old.queue_->Close();
}

std::vector<std::shared_ptr<MemdClient>> MemdPipeline::GracefulClose() {
  std::vector<std::shared_ptr<MemdClient>> clients;
  for (const auto& slot : TakeClients()) {
    auto client = slot->CloseAndTakeClient();
    LogDebugf("Pipeline {}/{} taking memdclient {} from client {}", Address(), Ptr(this),
              Ptr(client.get()), Ptr(slot.get()));
    if (client) clients.push_back(std::move(client));
  }
  queue_->Close();
  return clients;
}

base::Error MemdPipeline::Close() {
  bool failed = false;
  for (const auto& slot : TakeClients()) {
    auto client = slot->CloseAndTakeClient();
    if (!client) continue;
    if (auto err = client->Close()) {
      LogExf(LogError, 1, "failed to shutdown memdclient: {}", err.Message());
      failed = true;
    }
    client->CloseNotify().Recv();
  }
  queue_->Close();
  return failed ? Twin(ErrClientInternal) : base::Error();
}

void MemdPipeline::FlushFrom(MemdClient* reader) {
  if (reader != nullptr) {
    // A read task flushes through its own slot again and again: it keeps
    // it, so that its flushes do not search the slots under the pipeline's
    // lock, which every read task of the pipeline would wait for.
    thread_local std::weak_ptr<MemdPipelineClient> last_slot;
    std::shared_ptr<MemdPipelineClient> slot = last_slot.lock();
    if (!slot || !slot->Serves(this, reader)) {
      slot.reset();
      std::lock_guard<std::mutex> lock(clients_lock_);
      for (const auto& s : clients_) {
        if (s->Serves(this, reader)) {
          slot = s;
          last_slot = s;
          break;
        }
      }
    }
    if (slot) {
      if (slot->WriteInline(*reader)) return;
      // What was held for the reader's connection waits for its write loop.
      slot->KickWriter();
    }
  }
  queue_->Wake();
}

void MemdPipeline::Drain(const std::function<void(const std::shared_ptr<MemdQRequest>&)>& fn) {
  queue_->Drain(fn);
}

}  // namespace hdcore
