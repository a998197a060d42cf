#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "base/timer.h"
#include "hdsdk/collection.h"
#include "hdsdk/errors.h"
#include "hdsdk/kv_op_run.h"
#include "hdsdk/kv_provider_core.h"
#include "hdsdk/logging.h"

// Durability by counts: after the mutation, every copy of its vbucket is
// polled with observe-by-vbucket until enough copies hold it.
namespace hdsdk {

namespace {

using Clock = std::chrono::steady_clock;

enum class Seen { kReplicated, kPersisted, kLost };

// Counts the pollers still running; the wait returns only once none is.
class PollerGroup {
 public:
  void Add() {
    std::lock_guard<std::mutex> lock(mu_);
    ++running_;
  }
  void Done() {
    std::lock_guard<std::mutex> lock(mu_);
    if (--running_ == 0) idle_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    idle_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  std::mutex mu_;  // guards running_
  std::condition_variable idle_;
  int running_ = 0;
};

// What every poller of one wait shares. The waiting thread outlives every
// poller (PollerGroup), so the references stay valid.
struct WaitState {
  const Collection& collection;
  const KvProviderCore& kv;
  std::shared_ptr<RequestSpan> span;
  uint16_t vbID;
  uint64_t vbUUID;
  uint64_t seqNo;
  Clock::time_point deadline;
  std::string user;
  base::Context stop;
  std::shared_ptr<base::Channel<Seen>> seen;
  PollerGroup group;
};

// One copy's poll loop: a chain of observe requests and timer pauses, so it
// holds no thread. Each copy reports each mark at most once.
class Poller : public std::enable_shared_from_this<Poller> {
 public:
  Poller(WaitState& state, int64_t idx) : state_(state), idx_(idx) {}

  void Start() {
    state_.group.Add();
    // Ends the pause early when the wait is over.
    auto self = shared_from_this();
    stopHandle_ = state_.stop.OnDone([self] {
      bool stopped;
      {
        std::lock_guard<std::mutex> lock(self->mu_);
        stopped = self->pause_.Stop();
      }
      if (stopped) self->finish();
    });
    poll();
  }

 private:
  void poll() {
    if (state_.stop.Done()) {
      finish();
      return;
    }
    auto span =
        state_.collection.startKvOpTrace("observe_once", state_.span, state_.kv.tracer(), false);
    hdcore::ObserveVbOptions co;
    co.VbID = state_.vbID;
    co.VbUUID = state_.vbUUID;
    co.ReplicaIdx = idx_;
    co.Deadline = state_.deadline;
    co.User = state_.user;
    co.TraceContext = span->Context();
    // The reply may finish this poller, and with it the whole wait, before
    // ObserveVb returns: the shared state is not touched after the call.
    const base::Context stop = state_.stop;
    auto self = shared_from_this();
    PendingOpResult op = state_.kv.agent()->ObserveVb(
        co, [self, span](const hdcore::ObserveVbResult* res, const base::Error& err) {
          span->End();
          self->onReply(res, err);
        });
    if (!op.ok()) {
      span->End();
      onReply(nullptr, op.error());
      return;
    }
    if (*op) stop.OnDone([op = *op] { op->Cancel(); });
  }

  void onReply(const hdcore::ObserveVbResult* res, const base::Error& err) {
    if (err || res == nullptr) {
      const base::Error e = internal::Translate(err ? err : base::New("no result"));
      LogExf(LogDebug, 1, "ObserveOnce failed unexpected: {}", e.Message());
      finish();
      return;
    }
    // A failover whose old branch ended before the mutation dropped it: mutation
    // lost, where waiting on would report durability of data that is gone.
    if (res->DidFailover && res->OldVbUUID == state_.vbUUID && res->LastSeqNo < state_.seqNo) {
      state_.seen->TrySend(Seen::kLost);
      finish();
      return;
    }
    // Only the replicas count for ReplicateTo (counting the active copy would
    // report a replica that does not hold the mutation); every copy counts
    // for PersistTo.
    if (idx_ > 0 && !replicated_ && res->CurrentSeqNo >= state_.seqNo) {
      replicated_ = true;
      state_.seen->TrySend(Seen::kReplicated);
    }
    if (!persisted_ && res->PersistSeqNo >= state_.seqNo) {
      persisted_ = true;
      state_.seen->TrySend(Seen::kPersisted);
    }
    if (persisted_ && (replicated_ || idx_ == 0)) {
      finish();
      return;
    }
    // 10 us, 20 us, ... doubling up to 100 ms.
    const auto pause = std::min<Clock::duration>(
        std::chrono::microseconds(10) * (1LL << std::min(n_, 20)), std::chrono::milliseconds(100));
    ++n_;
    auto self = shared_from_this();
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Once the wait is over no pause is armed, so finish() is not missed.
      if (!state_.stop.Done()) {
        pause_ = base::Timer::AfterFunc(pause, [self] { self->poll(); });
        return;
      }
    }
    finish();
  }

  void finish() {
    if (finished_.exchange(true)) return;
    state_.stop.RemoveOnDone(stopHandle_);
    {
      // The pause's function holds this poller.
      std::lock_guard<std::mutex> lock(mu_);
      pause_ = base::Timer();
    }
    state_.group.Done();
  }

  WaitState& state_;
  const int64_t idx_;
  int n_ = 0;
  bool replicated_ = false;
  bool persisted_ = false;
  std::mutex mu_;  // guards pause_
  base::Timer pause_;
  uint64_t stopHandle_ = 0;
  std::atomic<bool> finished_{false};
};

}  // namespace

base::Error KvProviderCore::waitForDurability(const base::Context& ctx, const Collection& c,
                                              const std::shared_ptr<RequestSpan>& parent,
                                              const std::string& key, uint32_t replicate_to,
                                              const hdcore::MutationToken& token,
                                              uint32_t persist_to, Clock::time_point deadline,
                                              const base::Context& cancel,
                                              const std::string& user) const {
  auto span = c.startKvOpTrace("observe", parent, *tracer_, false);
  struct EndSpan {
    std::shared_ptr<RequestSpan>& s;
    ~EndSpan() { s->End(); }
  } end_span{span};
  auto snapshot = WaitForConfigSnapshot(ctx, deadline);
  if (!snapshot.ok()) return snapshot.error();
  auto replicas = snapshot->NumReplicas();
  if (!replicas.ok()) return replicas.error();
  const uint32_t n = static_cast<uint32_t>(*replicas);
  if (n < replicate_to || persist_to > n + 1) return ErrDurabilityImpossible;

  auto [stop, stop_all] = base::WithCancel(base::Context::Background());
  WaitState state{c,
                  *this,
                  span,
                  token.VbID,
                  token.VbUUID,
                  token.SeqNo,
                  deadline,
                  user,
                  stop,
                  std::make_shared<base::Channel<Seen>>(2 * (n + 1) + 1),
                  {}};
  for (uint32_t i = 0; i <= n; ++i) std::make_shared<Poller>(state, i)->Start();

  auto [until, done_waiting] = base::WithDeadline(cancel, deadline);
  base::Error result;
  uint32_t replicated = 0;
  uint32_t persisted = 0;
  while (replicated < replicate_to || persisted < persist_to) {
    std::optional<Seen> seen = state.seen->Recv(until);
    if (!seen) {
      result = cancel.Done() ? ErrRequestCanceled : ErrAmbiguousTimeout;
      break;
    }
    if (*seen == Seen::kLost) {
      result = ErrMutationLost;
      break;
    }
    if (*seen == Seen::kReplicated) ++replicated;
    if (*seen == Seen::kPersisted) ++persisted;
  }
  done_waiting();
  stop_all();
  state.group.Wait();
  return result;
}

}  // namespace hdsdk
