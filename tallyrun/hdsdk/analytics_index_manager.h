#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "hdsdk/analytics_links.h"
#include "hdsdk/mgmt_frame.h"
#include "hdsdk/tracer_adapters.h"

// What the analytics service holds: dataverses, datasets on buckets,
// indexes on datasets, links and their connections, and the pending
// mutation counts. Statements run on the analytics query path; pending
// mutations and links are management requests to the analytics service.
namespace hdsdk {

class AnalyticsProvider;

struct AnalyticsDataset {
  std::string Name;
  std::string DataverseName;
  std::string LinkName;
  std::string BucketName;
};

struct AnalyticsIndex {
  std::string Name;
  std::string DatasetName;
  std::string DataverseName;
  bool IsPrimary = false;
};

// A zero Timeout stands for the analytics timeout. Dataverse names may
// have parts separated by "/".
struct CreateAnalyticsDataverseOptions : MgmtOptions {
  bool IgnoreIfExists = false;
};
struct DropAnalyticsDataverseOptions : MgmtOptions {
  bool IgnoreIfNotExists = false;
};
struct CreateAnalyticsDatasetOptions : MgmtOptions {
  bool IgnoreIfExists = false;
  std::string Condition;  // SQL++ of the caller, with or without "WHERE"
  std::string DataverseName;
};
struct DropAnalyticsDatasetOptions : MgmtOptions {
  bool IgnoreIfNotExists = false;
  std::string DataverseName;
};
struct GetAllAnalyticsDatasetsOptions : MgmtOptions {};
struct CreateAnalyticsIndexOptions : MgmtOptions {
  bool IgnoreIfExists = false;
  std::string DataverseName;
};
struct DropAnalyticsIndexOptions : MgmtOptions {
  bool IgnoreIfNotExists = false;
  std::string DataverseName;
};
struct GetAllAnalyticsIndexesOptions : MgmtOptions {};
struct ConnectAnalyticsLinkOptions : MgmtOptions {
  std::string LinkName;  // empty: "Local"
  std::string DataverseName;
};
struct DisconnectAnalyticsLinkOptions : MgmtOptions {
  std::string LinkName;  // empty: "Local"
  std::string DataverseName;
};
struct GetPendingMutationsAnalyticsOptions : MgmtOptions {};

// Field path -> type name, both SQL++ of the caller.
using AnalyticsIndexFields = std::map<std::string, std::string>;
// Dataverse -> dataset -> count, as the service names them.
using AnalyticsPendingMutations = std::map<std::string, std::map<std::string, int64_t>>;
using AnalyticsLinks = std::vector<std::shared_ptr<AnalyticsLink>>;

class AnalyticsIndexProvider {
 public:
  virtual ~AnalyticsIndexProvider() = default;
  virtual base::Error ConnectLink(const ConnectAnalyticsLinkOptions& opts) = 0;
  virtual base::Error CreateDataset(const std::string& dataset, const std::string& bucket,
                                    const CreateAnalyticsDatasetOptions& opts) = 0;
  virtual base::Error CreateDataverse(const std::string& dataverse,
                                      const CreateAnalyticsDataverseOptions& opts) = 0;
  virtual base::Error CreateIndex(const std::string& dataset, const std::string& index,
                                  const AnalyticsIndexFields& fields,
                                  const CreateAnalyticsIndexOptions& opts) = 0;
  virtual base::Error CreateLink(const AnalyticsLink& link,
                                 const CreateAnalyticsLinkOptions& opts) = 0;
  virtual base::Error DisconnectLink(const DisconnectAnalyticsLinkOptions& opts) = 0;
  virtual base::Error DropDataset(const std::string& dataset,
                                  const DropAnalyticsDatasetOptions& opts) = 0;
  virtual base::Error DropDataverse(const std::string& dataverse,
                                    const DropAnalyticsDataverseOptions& opts) = 0;
  virtual base::Error DropIndex(const std::string& dataset, const std::string& index,
                                const DropAnalyticsIndexOptions& opts) = 0;
  virtual base::Error DropLink(const std::string& link, const std::string& dataverse,
                               const DropAnalyticsLinkOptions& opts) = 0;
  virtual base::Result<std::vector<AnalyticsDataset>> GetAllDatasets(
      const GetAllAnalyticsDatasetsOptions& opts) = 0;
  virtual base::Result<std::vector<AnalyticsIndex>> GetAllIndexes(
      const GetAllAnalyticsIndexesOptions& opts) = 0;
  virtual base::Result<AnalyticsLinks> GetLinks(const GetAnalyticsLinksOptions& opts) = 0;
  virtual base::Result<AnalyticsPendingMutations> GetPendingMutations(
      const GetPendingMutationsAnalyticsOptions& opts) = 0;
  virtual base::Error ReplaceLink(const AnalyticsLink& link,
                                  const ReplaceAnalyticsLinkOptions& opts) = 0;
};

// Statements over the analytics query provider, the rest over management
// requests to the analytics service. Stateless; thread-safe.
class AnalyticsIndexProviderCore : public AnalyticsIndexProvider {
 public:
  AnalyticsIndexProviderCore(std::shared_ptr<AnalyticsProvider> analytics,
                             std::shared_ptr<MgmtProvider> mgmt,
                             std::chrono::nanoseconds analytics_timeout,
                             std::shared_ptr<TracerWrapper> tracer)
      : analytics_(std::move(analytics)),
        mgmt_(std::move(mgmt)),
        analytics_timeout_(analytics_timeout),
        tracer_(std::move(tracer)) {}

  base::Error ConnectLink(const ConnectAnalyticsLinkOptions& opts) override;
  base::Error CreateDataset(const std::string& dataset, const std::string& bucket,
                            const CreateAnalyticsDatasetOptions& opts) override;
  base::Error CreateDataverse(const std::string& dataverse,
                              const CreateAnalyticsDataverseOptions& opts) override;
  base::Error CreateIndex(const std::string& dataset, const std::string& index,
                          const AnalyticsIndexFields& fields,
                          const CreateAnalyticsIndexOptions& opts) override;
  base::Error CreateLink(const AnalyticsLink& link,
                         const CreateAnalyticsLinkOptions& opts) override;
  base::Error DisconnectLink(const DisconnectAnalyticsLinkOptions& opts) override;
  base::Error DropDataset(const std::string& dataset,
                          const DropAnalyticsDatasetOptions& opts) override;
  base::Error DropDataverse(const std::string& dataverse,
                            const DropAnalyticsDataverseOptions& opts) override;
  base::Error DropIndex(const std::string& dataset, const std::string& index,
                        const DropAnalyticsIndexOptions& opts) override;
  base::Error DropLink(const std::string& link, const std::string& dataverse,
                       const DropAnalyticsLinkOptions& opts) override;
  base::Result<std::vector<AnalyticsDataset>> GetAllDatasets(
      const GetAllAnalyticsDatasetsOptions& opts) override;
  base::Result<std::vector<AnalyticsIndex>> GetAllIndexes(
      const GetAllAnalyticsIndexesOptions& opts) override;
  base::Result<AnalyticsLinks> GetLinks(const GetAnalyticsLinksOptions& opts) override;
  base::Result<AnalyticsPendingMutations> GetPendingMutations(
      const GetPendingMutationsAnalyticsOptions& opts) override;
  base::Error ReplaceLink(const AnalyticsLink& link,
                          const ReplaceAnalyticsLinkOptions& opts) override;

 private:
  // Runs `statement` under the span `op` and answers its rows' JSON texts.
  base::Result<std::vector<std::string>> runStatement(const char* op, const std::string& statement,
                                                      bool statement_attribute,
                                                      bool client_context_id,
                                                      const MgmtOptions& opts);
  // CreateLink and ReplaceLink.
  base::Error writeLink(const char* op, const char* method, const AnalyticsLink& link,
                        const MgmtOptions& opts);
  // `opts` with a zero timeout replaced by the analytics timeout.
  MgmtOptions withTimeout(const MgmtOptions& opts) const;

  std::shared_ptr<AnalyticsProvider> analytics_;
  std::shared_ptr<MgmtProvider> mgmt_;
  std::chrono::nanoseconds analytics_timeout_;
  std::shared_ptr<TracerWrapper> tracer_;
};

// From Cluster::AnalyticsIndexes. Copyable; thread-safe; keeps what it
// uses. Every `opts` may be null (zero options).
class AnalyticsIndexManager {
 public:
  explicit AnalyticsIndexManager(
      ProviderController<std::shared_ptr<AnalyticsIndexProvider>> controller)
      : controller_(std::move(controller)) {}

  base::Error CreateDataverse(const std::string& dataverse,
                              const CreateAnalyticsDataverseOptions* opts = nullptr) const;
  base::Error DropDataverse(const std::string& dataverse,
                            const DropAnalyticsDataverseOptions* opts = nullptr) const;
  base::Error CreateDataset(const std::string& dataset, const std::string& bucket,
                            const CreateAnalyticsDatasetOptions* opts = nullptr) const;
  base::Error DropDataset(const std::string& dataset,
                          const DropAnalyticsDatasetOptions* opts = nullptr) const;
  base::Result<std::vector<AnalyticsDataset>> GetAllDatasets(
      const GetAllAnalyticsDatasetsOptions* opts = nullptr) const;
  base::Error CreateIndex(const std::string& dataset, const std::string& index,
                          const AnalyticsIndexFields& fields,
                          const CreateAnalyticsIndexOptions* opts = nullptr) const;
  base::Error DropIndex(const std::string& dataset, const std::string& index,
                        const DropAnalyticsIndexOptions* opts = nullptr) const;
  base::Result<std::vector<AnalyticsIndex>> GetAllIndexes(
      const GetAllAnalyticsIndexesOptions* opts = nullptr) const;
  base::Error ConnectLink(const ConnectAnalyticsLinkOptions* opts = nullptr) const;
  base::Error DisconnectLink(const DisconnectAnalyticsLinkOptions* opts = nullptr) const;
  base::Result<AnalyticsPendingMutations> GetPendingMutations(
      const GetPendingMutationsAnalyticsOptions* opts = nullptr) const;

  base::Error CreateLink(const AnalyticsLink& link,
                         const CreateAnalyticsLinkOptions* opts = nullptr) const;
  base::Error ReplaceLink(const AnalyticsLink& link,
                          const ReplaceAnalyticsLinkOptions* opts = nullptr) const;
  // Neither name is checked.
  base::Error DropLink(const std::string& link, const std::string& dataverse,
                       const DropAnalyticsLinkOptions* opts = nullptr) const;
  base::Result<AnalyticsLinks> GetLinks(const GetAnalyticsLinksOptions* opts = nullptr) const;

 private:
  ProviderController<std::shared_ptr<AnalyticsIndexProvider>> controller_;
};

}  // namespace hdsdk
