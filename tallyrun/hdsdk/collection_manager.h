#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "hdsdk/mgmt_frame.h"
#include "hdsdk/tracer_adapters.h"

namespace hdcore {
enum class BucketCapability : int;
enum class CapabilityStatus : int;
}  // namespace hdcore

// The scopes and collections of one bucket, through the cluster manager's
// REST interface.
namespace hdsdk {

struct CollectionHistorySettings {
  bool Enabled = false;
};

struct CollectionSpec {
  std::string Name;
  std::string ScopeName;
  std::chrono::nanoseconds MaxExpiry{0};               // whole seconds on the wire; 0 not given
  std::shared_ptr<CollectionHistorySettings> History;  // null: not given
};

struct ScopeSpec {
  std::string Name;
  std::vector<CollectionSpec> Collections;
};

struct CreateCollectionSettings {
  std::chrono::nanoseconds MaxExpiry{0};
  std::shared_ptr<CollectionHistorySettings> History;
};
using UpdateCollectionSettings = CreateCollectionSettings;

struct GetAllScopesOptions : MgmtOptions {};
struct CreateCollectionOptions : MgmtOptions {};
struct UpdateCollectionOptions : MgmtOptions {};
struct DropCollectionOptions : MgmtOptions {};
struct CreateScopeOptions : MgmtOptions {};
struct DropScopeOptions : MgmtOptions {};

// A scope listing in the current manifest form, else in the older
// name-keyed form; the older form's error when neither decodes.
base::Result<std::vector<ScopeSpec>> DecodeScopes(const std::string& json_text);

class CollectionsManagementProvider {
 public:
  virtual ~CollectionsManagementProvider() = default;
  // `settings` may be null.
  virtual base::Error CreateCollection(const std::string& scope, const std::string& collection,
                                       const CreateCollectionSettings* settings,
                                       const CreateCollectionOptions* opts) = 0;
  virtual base::Error CreateScope(const std::string& scope, const CreateScopeOptions* opts) = 0;
  virtual base::Error DropCollection(const std::string& scope, const std::string& collection,
                                     const DropCollectionOptions* opts) = 0;
  virtual base::Error DropScope(const std::string& scope, const DropScopeOptions* opts) = 0;
  virtual base::Result<std::vector<ScopeSpec>> GetAllScopes(const GetAllScopesOptions& opts) = 0;
  virtual base::Error UpdateCollection(const std::string& scope, const std::string& collection,
                                       UpdateCollectionSettings settings,
                                       const UpdateCollectionOptions* opts) = 0;
};

// Answers a bucket capability's status (the bucket agent's).
using BucketCapabilityVerifier = std::function<hdcore::CapabilityStatus(hdcore::BucketCapability)>;

// Over the bucket agent's management requests. Stateless; thread-safe.
class CollectionsManagementProviderCore : public CollectionsManagementProvider {
 public:
  CollectionsManagementProviderCore(std::shared_ptr<MgmtProvider> mgmt,
                                    BucketCapabilityVerifier feature_verifier,
                                    std::string bucket_name, std::shared_ptr<TracerWrapper> tracer)
      : mgmt_(std::move(mgmt)),
        feature_verifier_(std::move(feature_verifier)),
        bucket_name_(std::move(bucket_name)),
        tracer_(std::move(tracer)) {}

  base::Error CreateCollection(const std::string& scope, const std::string& collection,
                               const CreateCollectionSettings* settings,
                               const CreateCollectionOptions* opts) override;
  base::Error CreateScope(const std::string& scope, const CreateScopeOptions* opts) override;
  base::Error DropCollection(const std::string& scope, const std::string& collection,
                             const DropCollectionOptions* opts) override;
  base::Error DropScope(const std::string& scope, const DropScopeOptions* opts) override;
  base::Result<std::vector<ScopeSpec>> GetAllScopes(const GetAllScopesOptions& opts) override;
  base::Error UpdateCollection(const std::string& scope, const std::string& collection,
                               UpdateCollectionSettings settings,
                               const UpdateCollectionOptions* opts) override;

 private:
  // The form of a create or update; the history check asks the verifier.
  base::Result<std::string> CollectionForm(const std::string* name,
                                           const CreateCollectionSettings& settings) const;

  std::shared_ptr<MgmtProvider> mgmt_;
  BucketCapabilityVerifier feature_verifier_;
  std::string bucket_name_;
  std::shared_ptr<TracerWrapper> tracer_;
};

// From Bucket::CollectionsV2. Copyable; thread-safe; keeps a copy of the
// bucket. Every `opts` may be null.
class CollectionManagerV2 {
 public:
  explicit CollectionManagerV2(
      ProviderController<std::shared_ptr<CollectionsManagementProvider>> controller)
      : controller_(std::move(controller)) {}

  base::Result<std::vector<ScopeSpec>> GetAllScopes(
      const GetAllScopesOptions* opts = nullptr) const;
  // `settings` may be null: nothing but the name is sent.
  base::Error CreateCollection(const std::string& scope, const std::string& collection,
                               const CreateCollectionSettings* settings = nullptr,
                               const CreateCollectionOptions* opts = nullptr) const;
  base::Error UpdateCollection(const std::string& scope, const std::string& collection,
                               UpdateCollectionSettings settings,
                               const UpdateCollectionOptions* opts = nullptr) const;
  base::Error DropCollection(const std::string& scope, const std::string& collection,
                             const DropCollectionOptions* opts = nullptr) const;
  base::Error CreateScope(const std::string& scope, const CreateScopeOptions* opts = nullptr) const;
  base::Error DropScope(const std::string& scope, const DropScopeOptions* opts = nullptr) const;

 private:
  ProviderController<std::shared_ptr<CollectionsManagementProvider>> controller_;
};

// The older handle from Bucket::Collections: whole specs, forwarded to a
// CollectionManagerV2.
class CollectionManager {
 public:
  explicit CollectionManager(CollectionManagerV2 v2) : v2_(std::move(v2)) {}

  base::Result<std::vector<ScopeSpec>> GetAllScopes(
      const GetAllScopesOptions* opts = nullptr) const {
    return v2_.GetAllScopes(opts);
  }
  base::Error CreateCollection(const CollectionSpec& spec,
                               const CreateCollectionOptions* opts = nullptr) const;
  base::Error UpdateCollection(const CollectionSpec& spec,
                               const UpdateCollectionOptions* opts = nullptr) const;
  // The spec's MaxExpiry and History are not used.
  base::Error DropCollection(const CollectionSpec& spec,
                             const DropCollectionOptions* opts = nullptr) const {
    return v2_.DropCollection(spec.ScopeName, spec.Name, opts);
  }
  base::Error CreateScope(const std::string& scope,
                          const CreateScopeOptions* opts = nullptr) const {
    return v2_.CreateScope(scope, opts);
  }
  base::Error DropScope(const std::string& scope, const DropScopeOptions* opts = nullptr) const {
    return v2_.DropScope(scope, opts);
  }

 private:
  CollectionManagerV2 v2_;
};

}  // namespace hdsdk
