#include "capi/capi_config.h"

#include <cstring>
#include <limits>
#include <stdexcept>

#include "capi/capi_internal.h"
#include "kvmeta/larch_db_stats.h"
#include "kvmeta/meta_fields.h"

namespace larch::capi {

namespace {

bool IsOne(uint8_t flag) { return flag == 1; }

// Seconds beyond the engine's milliseconds stay the longest interval
// instead of wrapping into a short or negative one.
int64_t Milliseconds(uint64_t seconds) {
  constexpr uint64_t kLargest = std::numeric_limits<int64_t>::max() / 1000;
  return seconds > kLargest ? std::numeric_limits<int64_t>::max()
                            : static_cast<int64_t>(seconds * 1000);
}

const char* CompressionName(uint32_t algo) {
  switch (algo) {
    case 0:
      return "Snappy";
    case 1:
      return "LZ4";
    case 2:
      return "Zstd";
    default:
      throw std::invalid_argument("Unknown compression algo");
  }
}

uint32_t CompressionId(const std::string& name) {
  if (name == "Snappy") return 0;
  if (name == "LZ4") return 1;
  if (name == "Zstd") return 2;
  throw std::invalid_argument("Unknown compression algo:" + name);
}

}  // namespace

std::unique_ptr<UserStats> MakeDbStats() { return std::make_unique<kvmeta::LarchDbStats>(); }

Larch::Config ConfigFromC(const std::string& path, const CConfig* c) {
  Larch::Config cfg;
  cfg.Path = path;
  cfg.LogLevel = "info";
  cfg.InstanceName = path;
  cfg.GetSeqnoFromMeta = kvmeta::DataRecovery::SeqnoFromMeta;
  cfg.MakeUserStats = MakeDbStats;
  if (c == nullptr) return cfg;
  cfg.DataCompressionAlgo = CompressionName(c->DataCompressionAlgo);
  cfg.MaxKVStores = c->MaxKVStores;
  cfg.EnableSeqTreeOption = c->TreeFlag != 0;
  cfg.LSDFragmentationRatio = c->LSDFragmentationRatio;
  cfg.EnableAutoCheckpointing = IsOne(c->EnableAutoCheckpointing);
  cfg.CheckpointCreationThreshold = c->CheckpointCreationThreshold;
  cfg.CheckpointCreationInterval = Milliseconds(c->CheckpointCreationInterval);
  cfg.MinCheckpointCreationInterval = Milliseconds(c->MinCheckpointCreationInterval);
  cfg.MinCheckpointOverheadSizeThreshold = c->MinCheckpointOverheadSizeThreshold;
  cfg.StatsRefreshInterval = Milliseconds(c->StatsRefreshInterval);
  cfg.MaxCheckpoints = c->MaxCheckpoints;
  cfg.MaxWriteCacheSize = c->MaxWriteCacheSize;
  cfg.EnableWAL = IsOne(c->EnableWAL);
  cfg.EnableWriteCacheCapacityCheck = IsOne(c->EnableWriteCacheCheck);
  cfg.UseCompression = IsOne(c->UseCompression);
  cfg.NumFlushers = c->NumFlushers;
  cfg.NumCompactors = c->NumCompactors;
  cfg.MemoryQuota = c->MemoryQuota;
  cfg.WriteCacheRatio = c->WriteCacheRatio;
  cfg.EnableBlockCache = IsOne(c->EnableBlockCache);
  cfg.MinBlockCacheSize = c->MinBlockCacheSize;
  cfg.EnableDirectIO = c->EnableDirectIO != 0;
  cfg.EnableDirectIOWrite = c->EnableDirectIOWrite != 0;
  cfg.TreeTemplateSize = c->TreeSize;
  cfg.IOQueueDepth = c->IOQueueDepth;
  cfg.EnableKeyPrefixMode = IsOne(c->EnableKeyPrefixMode);
  cfg.EnableUpdateStatusForSet = IsOne(c->EnableUpdateStatusForSet) && !cfg.EnableKeyPrefixMode;
  cfg.EnableMetaForDocumentStore = IsOne(c->EnableMetaForDocumentStore);
  cfg.LSMMinCompactSize = c->LSMMinCompactSize;
  cfg.LSMNumMemtables = c->LSMNumMemtables;
  cfg.LSMMaxSSTableSize = c->LSMMaxSSTableSize;
  cfg.LSMLSDMaxSSTableSize = c->LSMLSDMaxSSTableSize;
  cfg.KeyTreeBlockSize = c->KeyTreeBlockSize;
  cfg.SeqTreeBlockSize = c->SeqTreeBlockSize;
  cfg.LSMNumLevels = static_cast<int32_t>(c->LSMNumLevels);
  cfg.LSDNumLevels = static_cast<int32_t>(c->LSDNumLevels);
  cfg.KeyPrefixSize = c->KeyPrefixSize;
  return cfg;
}

}  // namespace larch::capi

using namespace larch::capi;

extern "C" CConfig* TKV_DefaultConfig(CConfig* config) {
  if (config == nullptr) return nullptr;
  return QuietCall("TKV_DefaultConfig", config, [&] {
    std::memset(config, 0, sizeof(*config));
    const larch::Larch::Config cfg = ConfigFromC("", nullptr);
    config->MaxKVStores = cfg.MaxKVStores;
    config->TreeFlag = cfg.EnableSeqTreeOption;
    config->DataCompressionAlgo = CompressionId(cfg.DataCompressionAlgo);
    config->LSDFragmentationRatio = cfg.LSDFragmentationRatio;
    config->EnableAutoCheckpointing = cfg.EnableAutoCheckpointing;
    config->CheckpointCreationThreshold = cfg.CheckpointCreationThreshold;
    config->CheckpointCreationInterval =
        static_cast<uint64_t>(cfg.CheckpointCreationInterval) / 1000;
    config->MinCheckpointCreationInterval =
        static_cast<uint64_t>(cfg.MinCheckpointCreationInterval) / 1000;
    config->MinCheckpointOverheadSizeThreshold = cfg.MinCheckpointOverheadSizeThreshold;
    config->StatsRefreshInterval = static_cast<uint64_t>(cfg.StatsRefreshInterval) / 1000;
    config->MaxCheckpoints = cfg.MaxCheckpoints;
    config->MaxWriteCacheSize = cfg.MaxWriteCacheSize;
    config->EnableWAL = cfg.EnableWAL;
    config->EnableWriteCacheCheck = cfg.EnableWriteCacheCapacityCheck;
    config->UseCompression = cfg.UseCompression;
    config->NumFlushers = cfg.NumFlushers;
    config->NumCompactors = cfg.NumCompactors;
    config->MemoryQuota = cfg.MemoryQuota;
    config->WriteCacheRatio = cfg.WriteCacheRatio;
    config->EnableBlockCache = cfg.EnableBlockCache;
    config->MinBlockCacheSize = cfg.MinBlockCacheSize;
    config->EnableDirectIO = cfg.EnableDirectIO;
    config->EnableDirectIOWrite = cfg.EnableDirectIOWrite;
    config->TreeSize = cfg.TreeTemplateSize;
    config->IOQueueDepth = cfg.IOQueueDepth;
    config->EnableUpdateStatusForSet = cfg.EnableUpdateStatusForSet;
    config->EnableMetaForDocumentStore = cfg.EnableMetaForDocumentStore;
    config->LSMMinCompactSize = cfg.LSMMinCompactSize;
    config->LSMNumMemtables = cfg.LSMNumMemtables;
    config->LSMMaxSSTableSize = cfg.LSMMaxSSTableSize;
    config->LSMLSDMaxSSTableSize = cfg.LSMLSDMaxSSTableSize;
    config->KeyTreeBlockSize = cfg.KeyTreeBlockSize;
    config->SeqTreeBlockSize = cfg.SeqTreeBlockSize;
    config->LSMNumLevels = static_cast<uint32_t>(cfg.LSMNumLevels);
    config->LSDNumLevels = static_cast<uint32_t>(cfg.LSDNumLevels);
    config->EnableKeyPrefixMode = cfg.EnableKeyPrefixMode;
    config->KeyPrefixSize = cfg.KeyPrefixSize;
    return config;
  });
}
