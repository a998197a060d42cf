#include "hdcore/kvcp_config_fetcher.h"

#include "base/channel.h"
#include "hdcore/errors.h"
#include "hdcore/memd/wire.h"
#include "hdcore/memd_request.h"

namespace hdcore {

namespace {

struct FetchOutcome {
  std::string value;
  base::Error err;
};

}  // namespace

base::Result<std::string> KvcpPipelineConfigFetcher::GetClusterConfig(ConfigPipeline& pipeline,
                                                                      int64_t rev_id,
                                                                      int64_t rev_epoch,
                                                                      const base::Context& cancel) {
  auto req = std::make_shared<MemdQRequest>();
  req->Packet.Magic = memd::CmdMagicReq;
  req->Packet.Command = memd::CmdGetClusterConfig;
  if (rev_id > 0 && pipeline.SupportsFeature(memd::FeatureClusterMapKnownVersion)) {
    uint8_t extras[16];
    memd::StoreBE64(extras, static_cast<uint64_t>(rev_epoch));
    memd::StoreBE64(extras + 8, static_cast<uint64_t>(rev_id));
    req->Packet.Extras = memd::Bytes(std::string(reinterpret_cast<const char*>(extras), 16));
  }
  req->RetryStrategy = std::make_shared<FailFastRetryStrategy>();
  auto done = std::make_shared<base::Channel<FetchOutcome>>(1);
  req->Callback = [done](const MemdQResponse* resp, MemdQRequest*, const base::Error& err) {
    FetchOutcome out;
    if (resp && resp->Packet) out.value = std::string(resp->Packet->Value.view());
    out.err = err;
    done->Send(std::move(out));
  };
  if (base::Error err = pipeline.SendRequest(req)) return err;

  auto [wait, stop_wait] = base::WithTimeout(cancel, request_timeout_);
  std::optional<FetchOutcome> got = done->Recv(wait);
  const bool cancelled = !got && cancel.Done();
  stop_wait();
  if (!got) {
    // The callback runs exactly once, also after a cancellation, so this
    // wait ends.
    req->cancelWithCallback(cancelled ? Twin(ErrRequestCanceled) : Twin(ErrUnambiguousTimeout));
    got = done->Recv();
    if (cancelled && got) got->value.clear();
  }
  if (!got) return Twin(ErrClientInternal);
  if (got->err) return got->err;
  return std::move(got->value);
}

std::unique_ptr<KvcpPipelineConfigFetcher> newKVCPConfigFetcher(
    std::chrono::nanoseconds request_timeout) {
  return std::make_unique<KvcpPipelineConfigFetcher>(request_timeout);
}

}  // namespace hdcore
