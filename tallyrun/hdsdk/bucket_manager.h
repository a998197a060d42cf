#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/result.h"
#include "hdsdk/collection_options.h"
#include "hdsdk/mgmt_frame.h"
#include "hdsdk/tracer_adapters.h"

// The bucket manager: reads, lists, creates, updates, flushes and drops
// buckets through the cluster manager's REST interface.
namespace hdsdk {

// Texts; the provider passes any text through where it does not check it.
using BucketType = std::string;  // "tessary", "ephemeral", "memcached"
using EvictionPolicyType = std::string;
using CompressionMode = std::string;
using StorageBackend = std::string;
using ConflictResolutionType = std::string;
inline constexpr char BucketTypeTessary[] = "tessary";
inline constexpr char BucketTypeEphemeral[] = "ephemeral";
inline constexpr char BucketTypeMemcached[] = "memcached";

// 0 not set, 1 enabled, 2 disabled.
using HistoryRetentionCollectionDefault = uint8_t;
inline constexpr HistoryRetentionCollectionDefault HistoryRetentionCollectionDefaultUnset = 0;
inline constexpr HistoryRetentionCollectionDefault HistoryRetentionCollectionDefaultEnabled = 1;
inline constexpr HistoryRetentionCollectionDefault HistoryRetentionCollectionDefaultDisabled = 2;

// Empty texts and zero numbers are not sent.
struct BucketSettings {
  std::string Name;
  bool FlushEnabled = false;
  bool ReplicaIndexDisabled = false;
  uint64_t RAMQuotaMB = 0;
  uint32_t NumReplicas = 0;
  hdsdk::BucketType BucketType;
  EvictionPolicyType EvictionPolicy;
  std::chrono::nanoseconds MaxTTL{0};
  std::chrono::nanoseconds MaxExpiry{0};  // the same server setting as MaxTTL
  hdsdk::CompressionMode CompressionMode;
  DurabilityLevel MinimumDurabilityLevel = 0;  // 0 and 1 are not sent
  hdsdk::StorageBackend StorageBackend;
  uint16_t NumVBuckets = 0;
  hdsdk::HistoryRetentionCollectionDefault HistoryRetentionCollectionDefault = 0;
  uint64_t HistoryRetentionBytes = 0;
  std::chrono::nanoseconds HistoryRetentionDuration{0};
};

struct CreateBucketSettings {
  BucketSettings Settings;
  hdsdk::ConflictResolutionType ConflictResolutionType;
};

struct GetBucketOptions : MgmtOptions {};
struct GetAllBucketsOptions : MgmtOptions {};
struct CreateBucketOptions : MgmtOptions {};
struct UpdateBucketOptions : MgmtOptions {};
struct DropBucketOptions : MgmtOptions {};
struct FlushBucketOptions : MgmtOptions {};

// One server bucket record (JSON text) as settings.
base::Result<BucketSettings> DecodeBucketSettings(const std::string& json_text);
// The form of CreateBucket (`conflict_resolution` non-null) or UpdateBucket,
// or the invalid-arguments error of the first failed check.
base::Result<std::string> EncodeBucketForm(const BucketSettings& settings,
                                           const ConflictResolutionType* conflict_resolution);

class BucketManagementProvider {
 public:
  virtual ~BucketManagementProvider() = default;
  virtual base::Error CreateBucket(CreateBucketSettings settings,
                                   const CreateBucketOptions& opts) = 0;
  virtual base::Error DropBucket(const std::string& name, const DropBucketOptions& opts) = 0;
  virtual base::Error FlushBucket(const std::string& name, const FlushBucketOptions& opts) = 0;
  virtual base::Result<std::map<std::string, BucketSettings>> GetAllBuckets(
      const GetAllBucketsOptions& opts) = 0;
  virtual base::Result<BucketSettings> GetBucket(const std::string& name,
                                                 const GetBucketOptions& opts) = 0;
  virtual base::Error UpdateBucket(BucketSettings settings, const UpdateBucketOptions& opts) = 0;
};

// Over the cluster's management service. Stateless; thread-safe.
class BucketManagementProviderCore : public BucketManagementProvider {
 public:
  BucketManagementProviderCore(std::shared_ptr<MgmtProvider> mgmt,
                               std::shared_ptr<TracerWrapper> tracer)
      : mgmt_(std::move(mgmt)), tracer_(std::move(tracer)) {}

  base::Error CreateBucket(CreateBucketSettings settings, const CreateBucketOptions& opts) override;
  base::Error DropBucket(const std::string& name, const DropBucketOptions& opts) override;
  base::Error FlushBucket(const std::string& name, const FlushBucketOptions& opts) override;
  base::Result<std::map<std::string, BucketSettings>> GetAllBuckets(
      const GetAllBucketsOptions& opts) override;
  base::Result<BucketSettings> GetBucket(const std::string& name,
                                         const GetBucketOptions& opts) override;
  base::Error UpdateBucket(BucketSettings settings, const UpdateBucketOptions& opts) override;

 private:
  std::shared_ptr<MgmtProvider> mgmt_;
  std::shared_ptr<TracerWrapper> tracer_;
};

// From Cluster::Buckets. Copyable; thread-safe; keeps what it uses. Every `opts` may be null. A
// name that would leave an empty path segment is refused as an invalid argument before anything is
// sent.
class BucketManager {
 public:
  explicit BucketManager(ProviderController<std::shared_ptr<BucketManagementProvider>> controller)
      : controller_(std::move(controller)) {}

  base::Result<BucketSettings> GetBucket(const std::string& name,
                                         const GetBucketOptions* opts = nullptr) const;
  base::Result<std::map<std::string, BucketSettings>> GetAllBuckets(
      const GetAllBucketsOptions* opts = nullptr) const;
  base::Error CreateBucket(const CreateBucketSettings& settings,
                           const CreateBucketOptions* opts = nullptr) const;
  base::Error UpdateBucket(const BucketSettings& settings,
                           const UpdateBucketOptions* opts = nullptr) const;
  base::Error DropBucket(const std::string& name, const DropBucketOptions* opts = nullptr) const;
  base::Error FlushBucket(const std::string& name, const FlushBucketOptions* opts = nullptr) const;

 private:
  ProviderController<std::shared_ptr<BucketManagementProvider>> controller_;
};

}  // namespace hdsdk
