#include "hdcore/stats_component.h"

#include "hdcore/errors.h"
#include "hdcore/kv_mux_state.h"
#include "hdcore/logging.h"
#include "hdcore/memd_request_deadline.h"
#include "hdcore/server_fan_out.h"

namespace hdcore {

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

  // Not kept by the fan-out: the op holds the requests, whose callbacks
  // hold the fan-out.
  auto op = std::make_shared<MultiPendingOp>();
  op->isIdempotent = true;
  auto fan = std::make_shared<ServerFanOut<StatsResult>>(addresses.size(), handler, std::move(cb));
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
    req->Callback = [fan, address](const MemdQResponse* resp, MemdQRequest* r,
                                   const base::Error& err) {
      const bool finished = fan->Update([&](StatsResult& result) {
        SingleServerStats& entry = result.Servers[address];
        if (err) {
          if (entry.Error) {
            // Counted once already.
            LogDebugf("Got additional error for stats: {}: {}", address, err.Message());
            return false;
          }
          entry.Error = err;
          return true;
        }
        if (resp && resp->Packet) {
          const memd::Packet& p = *resp->Packet;
          if (!p.Key.empty() || !p.Value.empty()) {
            entry.StatsKeys.push_back(p.Key);
            entry.StatsChunks.push_back(p.Value);
            entry.Stats[p.Key.str()] += p.Value.view();
            return false;
          }
          // The terminator: the stream is over, unless it ended already.
          return r->internalCancel(base::Error());
        }
        return false;
      });
      if (finished) fan->Finished();
    };
    auto sent = kvMux->DispatchDirectToAddress(req, address);
    if (!sent.ok()) {
      fan->Update([&](StatsResult& result) { result.Servers[address].Error = sent.error(); });
      fan->Finished();
      continue;
    }
    ArmRequestDeadline(req, opts.Deadline, "Stats", ErrAmbiguousTimeout);
    op->AddOp(req);
  }
  return std::shared_ptr<PendingOp>(op);
}

}  // namespace hdcore
