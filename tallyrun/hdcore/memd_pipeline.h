#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/result.h"
#include "hdcore/config_manager.h"
#include "hdcore/memd_client.h"
#include "hdcore/memd_op_queue.h"
#include "hdcore/memd_read_batch.h"
#include "hdcore/task_group.h"

namespace hdcore {

// What a connection slot is doing.
enum class EndpointState : uint32_t {
  Disconnected = 1,
  Connecting = 2,
  Connected = 3,
  Disconnecting = 4,
};

// Dials and bootstraps one connection; gives up once `cancel` ends.
using MemdGetClientFn =
    std::function<base::Result<std::shared_ptr<MemdClient>>(const base::Context& cancel)>;

class MemdPipeline;

// Counts the live connections of the slots one pipeline created. Slots keep
// reporting to it after moving to another pipeline, so every connect is
// matched by its disconnect on the same counter.
class PipelineConnCounter {
 public:
  PipelineConnCounter(std::function<void()> on_first, std::function<void()> on_last)
      : on_first_(std::move(on_first)), on_last_(std::move(on_last)) {}
  void Connected();
  void Disconnected();
  uint32_t Count() const { return count_.load(); }

 private:
  const std::function<void()> on_first_;
  const std::function<void()> on_last_;
  std::atomic<uint32_t> count_{0};
};

// One pooled connection slot: obtains a connection through its pipeline's
// factory and feeds it that pipeline's queue until the connection dies or is
// taken, then starts over.
class MemdPipelineClient : public std::enable_shared_from_this<MemdPipelineClient> {
 public:
  MemdPipelineClient(std::shared_ptr<MemdPipeline> parent,
                     std::shared_ptr<PipelineConnCounter> counter);
  ~MemdPipelineClient();

  // Starts the slot's task.
  void Start();
  // Detaches the slot and waits until its task has ended; the live
  // connection, if any, goes to the caller. Not from the slot's own task.
  std::shared_ptr<MemdClient> CloseAndTakeClient();
  void ReassignTo(std::shared_ptr<MemdPipeline> parent);

  EndpointState State() const { return static_cast<EndpointState>(state_.load()); }
  base::Error Error() const;
  bool SupportsFeature(memd::HelloFeature feature) const;
  std::shared_ptr<MemdClient> Client() const;
  // True while the slot belongs to `parent` and its connection is `client`.
  bool Serves(const MemdPipeline* parent, const MemdClient* client) const;
  const std::string& Address() const { return address_; }
  // From `reader`'s read task: writes what the queue holds on the slot's
  // connection without waiting for the peer, when that connection is
  // `reader` and no write is under way. False when it did not: the caller
  // wakes a write task instead. Failures go to the write task.
  bool WriteInline(MemdClient& reader);
  // Wakes the write loop for what is held for the slot's connection.
  void KickWriter();

 private:
  void SetState(EndpointState s) { state_.store(static_cast<uint32_t>(s)); }
  void Run();
  void IoLoop(const std::shared_ptr<MemdClient>& client);
  void WatchClient(const std::shared_ptr<MemdClient>& client);
  // Ends the requests `client` did not take; the connection is closed
  // unless it already was.
  void FailSends(MemdClient& client, const MemdClient::SendFailures& failed);
  MemdClient::SendFailures TakeHandedOver();

  const std::string address_;
  const std::shared_ptr<PipelineConnCounter> counter_;

  // Held from taking requests off the queue until they are written, so a
  // connection's requests go out in queue order; the write loop waits for
  // it, WriteInline only tries it.
  std::mutex write_turn_;
  mutable std::mutex lock_;  // guards parent_, client_, consumer_, connect_error_, handed_over_
  std::shared_ptr<MemdPipeline> parent_;
  std::shared_ptr<MemdClient> client_;
  std::shared_ptr<MemdOpConsumer> consumer_;
  base::Error connect_error_;
  // What WriteInline could not send, for the write loop to end.
  MemdClient::SendFailures handed_over_;

  base::Channel<bool> closed_sig_{1};  // closed when Run has ended
  base::Context client_taken_;
  base::CancelFunc take_client_;
  base::Context cancel_dial_;
  base::CancelFunc cancel_dial_fn_;
  std::atomic<uint32_t> state_{static_cast<uint32_t>(EndpointState::Disconnected)};
  // Run, which holds the slot: its end may destroy the slot.
  TaskGroup tasks_;
};

// One KV server of one routing state: its queue and its connection slots.
class MemdPipeline : public ConfigPipeline,
                     public MemdFlushTarget,
                     public std::enable_shared_from_this<MemdPipeline> {
 public:
  struct Props {
    std::string Address;  // host:port, no scheme
    bool IsSeedNode = false;
    std::string ServerGroup;
    std::string NodeUUID;
    std::string CanonicalAddress;
    int MaxClients = 0;
    int MaxItems = 0;
    MemdGetClientFn GetClientFn;
    std::function<void()> OnConnected;     // the first slot connected
    std::function<void()> OnDisconnected;  // the last slot lost its connection
  };

  static std::shared_ptr<MemdPipeline> New(Props props);
  // Holds requests that cannot be routed yet: a queue and no slots.
  static std::shared_ptr<MemdPipeline> NewDead(int max_items);

  std::string Address() const override { return props_.Address; }
  bool SupportsFeature(memd::HelloFeature feature) const override;
  bool IsSeedNode() const { return props_.IsSeedNode; }
  const std::string& ServerGroup() const { return props_.ServerGroup; }
  const std::string& NodeUUID() const { return props_.NodeUUID; }
  const std::string& CanonicalAddress() const { return props_.CanonicalAddress; }
  int MaxClients() const { return props_.MaxClients; }
  std::vector<std::shared_ptr<MemdPipelineClient>> Clients() const;
  MemdOpQueue& Queue() const { return *queue_; }

  void StartClients();
  base::Error SendRequest(const std::shared_ptr<MemdQRequest>& req) override;
  std::vector<ClientError> ClientErrors() const override;
  base::Error RequeueRequest(const std::shared_ptr<MemdQRequest>& req);
  // Moves the old pipeline's slots here when it serves the same address;
  // otherwise closes it and fails what it still queued.
  void Takeover(MemdPipeline& old);
  // Detaches every slot and hands their live connections to the caller.
  std::vector<std::shared_ptr<MemdClient>> GracefulClose();
  base::Error Close();
  // On a closed queue; `fn` runs under the queue's lock.
  void Drain(const std::function<void(const std::shared_ptr<MemdQRequest>&)>& fn);

  base::Result<std::shared_ptr<MemdClient>> GetClient(const base::Context& cancel) const;

  // Requests sent from a read task wait for its flush (MemdReadBatch).
  void FlushFrom(MemdClient* reader) override;
  std::shared_ptr<MemdFlushTarget> FlushTargetRef() override { return shared_from_this(); }

 private:
  explicit MemdPipeline(Props props);
  base::Error Push(const std::shared_ptr<MemdQRequest>& req, int limit);
  std::vector<std::shared_ptr<MemdPipelineClient>> TakeClients();

  const Props props_;
  const std::shared_ptr<MemdOpQueue> queue_;
  const std::shared_ptr<PipelineConnCounter> counter_;

  mutable std::mutex clients_lock_;  // guards clients_
  std::vector<std::shared_ptr<MemdPipelineClient>> clients_;
};

}  // namespace hdcore
