#include "hdcore/stats_component.h"

#include <atomic>
#include <mutex>

#include "hdcore/errors.h"
#include "hdcore/kv_mux_state.h"
#include "hdcore/logging.h"
#include "hdcore/memd_request_deadline.h"

namespace hdcore {

namespace {

// The servers' streams of one Stats call; the last one to finish delivers.
struct StatsGather {
  std::mutex lock;  // guards result
  StatsResult result;
  size_t expected = 0;
  std::atomic<size_t> finished{0};
  std::shared_ptr<OpTelemetryHandler> handler;
  StatsCallback cb;

  void Finished() {
    if (finished.fetch_add(1) + 1 != expected) return;
    handler->Finish();
    StatsResult out;
    {
      std::lock_guard<std::mutex> guard(lock);
      out = std::move(result);
    }
    cb(&out, base::Error());
  }
};

}  // namespace

std::shared_ptr<StatsComponent> newStatsComponent(
    KvDispatcher* kv_mux, TracerComponent* tracer,
    std::shared_ptr<const RetryStrategy> default_retry_strategy) {
  return std::make_shared<StatsComponent>(kv_mux, tracer, std::move(default_retry_strategy));
}

base::Result<std::shared_ptr<PendingOp>> StatsComponent::Stats(const StatsOptions& opts,
                                                               StatsCallback cb) {
  std::shared_ptr<OpTelemetryHandler> handler =
      tracer->StartTelemeteryHandler("kv", "Stats", opts.TraceContext);
  auto fail = [&](const base::Error& err) {
    handler->Finish();
    return base::Result<std::shared_ptr<PendingOp>>(err);
  };
  auto snap = kvMux->GetPipelineSnapshot();
  if (!snap.ok()) return fail(snap.error());

  std::vector<std::string> addresses;
  if (opts.Target.has_value()) {
    const auto* target = std::any_cast<VBucketIDStatsTarget>(&opts.Target);
    if (target == nullptr) return fail(Twin(ErrInvalidArgument));
    auto server = snap.value()->NodeByVbucket(target->VbID, 0);
    if (!server.ok()) return fail(server.error());
    addresses.push_back(snap.value()->PipelineAt(server.value())->Address());
  } else {
    snap.value()->Iterate(0, [&](ConfigPipeline& pipe) {
      addresses.push_back(pipe.Address());
      return false;
    });
  }

  auto gather = std::make_shared<StatsGather>();
  gather->expected = addresses.size();
  gather->handler = handler;
  gather->cb = std::move(cb);
  // Not kept in `gather`: the op holds the requests, whose callbacks hold it.
  auto op = std::make_shared<MultiPendingOp>();
  op->isIdempotent = true;
  if (addresses.empty()) {
    // No server to ask: the callback still runs once.
    handler->Finish();
    StatsResult empty;
    gather->cb(&empty, base::Error());
    return std::shared_ptr<PendingOp>(op);
  }

  for (const std::string& address : addresses) {
    auto req = std::make_shared<MemdQRequest>();
    req->Packet.Magic = memd::CmdMagicReq;
    req->Packet.Command = memd::CmdStat;
    req->Packet.Key = memd::Bytes(opts.Key);
    if (!opts.User.empty()) {
      req->Packet.UserImpersonation = memd::UserImpersonationFrame{memd::Bytes(opts.User)};
    }
    req->Persistent = true;  // one reply per statistic, then the terminator
    req->RetryStrategy = opts.RetryStrategy ? opts.RetryStrategy : defaultRetryStrategy;
    req->RootTraceContext = handler->RootContext();
    req->Callback = [gather, address](const MemdQResponse* resp, MemdQRequest* r,
                                      const base::Error& err) {
      bool finished = false;
      {
        std::lock_guard<std::mutex> guard(gather->lock);
        SingleServerStats& entry = gather->result.Servers[address];
        if (err) {
          if (entry.Error) {
            LogDebugf("Got additional error for stats: {}: {}", address, err.Message());
          } else {
            entry.Error = err;
          }
          finished = true;
        } else if (resp && resp->Packet) {
          const memd::Packet& p = *resp->Packet;
          if (!p.Key.empty() || !p.Value.empty()) {
            entry.StatsKeys.push_back(p.Key);
            entry.StatsChunks.push_back(p.Value);
            entry.Stats[p.Key.str()] += p.Value.view();
          } else {
            // The terminator: the stream is over.
            finished = r->internalCancel(base::Error());
          }
        }
      }
      if (finished) gather->Finished();
    };
    auto sent = kvMux->DispatchDirectToAddress(req, address);
    if (!sent.ok()) {
      {
        std::lock_guard<std::mutex> guard(gather->lock);
        gather->result.Servers[address].Error = sent.error();
      }
      gather->Finished();
      continue;
    }
    ArmRequestDeadline(req, opts.Deadline, "Stats", ErrAmbiguousTimeout);
    op->AddOp(req);
  }
  return std::shared_ptr<PendingOp>(op);
}

}  // namespace hdcore
