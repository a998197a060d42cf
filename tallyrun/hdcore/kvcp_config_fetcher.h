#pragma once

#include <chrono>
#include <memory>

#include "hdcore/config_manager.h"

namespace hdcore {

// Asks one KV server for the cluster configuration with
// CMD_GETCLUSTERCONFIG, bounded by a timeout and a cancel signal.
class KvcpPipelineConfigFetcher : public KvcpConfigFetcher {
 public:
  explicit KvcpPipelineConfigFetcher(std::chrono::nanoseconds request_timeout)
      : request_timeout_(request_timeout) {}

  // The reply's value, empty when the server had nothing newer than the
  // known revision to send.
  base::Result<std::string> GetClusterConfig(ConfigPipeline& pipeline, int64_t rev_id,
                                             int64_t rev_epoch,
                                             const base::Context& cancel) override;

 private:
  const std::chrono::nanoseconds request_timeout_;
};

std::unique_ptr<KvcpPipelineConfigFetcher> newKVCPConfigFetcher(
    std::chrono::nanoseconds request_timeout);

}  // namespace hdcore
