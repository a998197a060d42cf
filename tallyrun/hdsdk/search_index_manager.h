#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "hdcore/search_query_component.h"
#include "hdsdk/mgmt_frame.h"
#include "hdsdk/tracer_adapters.h"

// Full-text search index definitions of the cluster or of one scope: list,
// read, write and drop them, analyze a document, count what an index holds,
// and the ingest, query and plan-freeze controls.
namespace hdsdk {

class Scope;

// The parameter objects are JSON texts, passed between the caller and the
// service unchanged; an empty text is an absent object (null).
struct SearchIndex {
  std::string UUID;  // from reads; sent as held
  std::string Name;
  std::string SourceName;
  std::string Type;
  std::string Params;  // the mapping under "mapping"
  std::string SourceUUID;
  std::string SourceParams;
  std::string SourceType;
  std::string PlanParams;

  // All nine keys, an empty text as "" and an absent object as null; a
  // parameter text that is no JSON object fails.
  base::Result<std::string> MarshalJSON() const;
  // Missing keys leave their fields empty; other keys are ignored.
  base::Error UnmarshalJSON(const std::string& json_text);
};

struct GetAllSearchIndexOptions : MgmtOptions {};
struct GetSearchIndexOptions : MgmtOptions {};
struct UpsertSearchIndexOptions : MgmtOptions {};
struct DropSearchIndexOptions : MgmtOptions {};
struct AnalyzeDocumentOptions : MgmtOptions {};
struct GetIndexedDocumentsCountOptions : MgmtOptions {};
struct PauseIngestSearchIndexOptions : MgmtOptions {};
struct ResumeIngestSearchIndexOptions : MgmtOptions {};
struct AllowQueryingSearchIndexOptions : MgmtOptions {};
struct DisallowQueryingSearchIndexOptions : MgmtOptions {};
struct FreezePlanSearchIndexOptions : MgmtOptions {};
struct UnfreezePlanSearchIndexOptions : MgmtOptions {};

// Every operation takes the scope first: null for the cluster's indexes.
// Documents and analysis results are JSON texts.
class SearchIndexProvider {
 public:
  virtual ~SearchIndexProvider() = default;
  virtual base::Result<std::vector<SearchIndex>> GetAllIndexes(
      const Scope* scope, const GetAllSearchIndexOptions& opts) = 0;
  virtual base::Result<SearchIndex> GetIndex(const Scope* scope, const std::string& name,
                                             const GetSearchIndexOptions& opts) = 0;
  virtual base::Error UpsertIndex(const Scope* scope, SearchIndex index,
                                  const UpsertSearchIndexOptions& opts) = 0;
  virtual base::Error DropIndex(const Scope* scope, const std::string& name,
                                const DropSearchIndexOptions& opts) = 0;
  virtual base::Result<std::vector<std::string>> AnalyzeDocument(
      const Scope* scope, const std::string& name, const std::string& document_json,
      const AnalyzeDocumentOptions& opts) = 0;
  virtual base::Result<uint64_t> GetIndexedDocumentsCount(
      const Scope* scope, const std::string& name, const GetIndexedDocumentsCountOptions& opts) = 0;
  virtual base::Error PauseIngest(const Scope* scope, const std::string& name,
                                  const PauseIngestSearchIndexOptions& opts) = 0;
  virtual base::Error ResumeIngest(const Scope* scope, const std::string& name,
                                   const ResumeIngestSearchIndexOptions& opts) = 0;
  virtual base::Error AllowQuerying(const Scope* scope, const std::string& name,
                                    const AllowQueryingSearchIndexOptions& opts) = 0;
  virtual base::Error DisallowQuerying(const Scope* scope, const std::string& name,
                                       const DisallowQueryingSearchIndexOptions& opts) = 0;
  virtual base::Error FreezePlan(const Scope* scope, const std::string& name,
                                 const FreezePlanSearchIndexOptions& opts) = 0;
  virtual base::Error UnfreezePlan(const Scope* scope, const std::string& name,
                                   const UnfreezePlanSearchIndexOptions& opts) = 0;
};

// The search service's answer on a capability of the connected cluster.
using SearchCapabilityVerifier = std::function<hdcore::CapabilityStatus(hdcore::SearchCapability)>;

// The refusal of a definition with vector fields when the cluster's search
// service lacks vector search; none otherwise. The mapping is walked
// without recursion, to any depth.
base::Error ValidateIndexVectorMappings(const SearchIndex& index,
                                        const SearchCapabilityVerifier& verifier);

// Over the search service's management requests. Stateless; thread-safe.
class SearchIndexProviderCore : public SearchIndexProvider {
 public:
  SearchIndexProviderCore(std::shared_ptr<MgmtProvider> mgmt, SearchCapabilityVerifier caps,
                          std::shared_ptr<TracerWrapper> tracer)
      : mgmt_(std::move(mgmt)), caps_(std::move(caps)), tracer_(std::move(tracer)) {}

  base::Result<std::vector<SearchIndex>> GetAllIndexes(
      const Scope* scope, const GetAllSearchIndexOptions& opts) override;
  base::Result<SearchIndex> GetIndex(const Scope* scope, const std::string& name,
                                     const GetSearchIndexOptions& opts) override;
  base::Error UpsertIndex(const Scope* scope, SearchIndex index,
                          const UpsertSearchIndexOptions& opts) override;
  base::Error DropIndex(const Scope* scope, const std::string& name,
                        const DropSearchIndexOptions& opts) override;
  base::Result<std::vector<std::string>> AnalyzeDocument(
      const Scope* scope, const std::string& name, const std::string& document_json,
      const AnalyzeDocumentOptions& opts) override;
  base::Result<uint64_t> GetIndexedDocumentsCount(
      const Scope* scope, const std::string& name,
      const GetIndexedDocumentsCountOptions& opts) override;
  base::Error PauseIngest(const Scope* scope, const std::string& name,
                          const PauseIngestSearchIndexOptions& opts) override;
  base::Error ResumeIngest(const Scope* scope, const std::string& name,
                           const ResumeIngestSearchIndexOptions& opts) override;
  base::Error AllowQuerying(const Scope* scope, const std::string& name,
                            const AllowQueryingSearchIndexOptions& opts) override;
  base::Error DisallowQuerying(const Scope* scope, const std::string& name,
                               const DisallowQueryingSearchIndexOptions& opts) override;
  base::Error FreezePlan(const Scope* scope, const std::string& name,
                         const FreezePlanSearchIndexOptions& opts) override;
  base::Error UnfreezePlan(const Scope* scope, const std::string& name,
                           const UnfreezePlanSearchIndexOptions& opts) override;

 private:
  struct Op;
  // Sends one request of `op` for the index `name`; `on_success` reads the
  // body of a 200 answer.
  base::Error run(const Scope* scope, const Op& op, const std::string& name,
                  const MgmtOptions& opts, const std::string* body,
                  const std::function<base::Error(const std::string&)>& on_success);
  base::Error control(const Scope* scope, const char* op_name, const char* what,
                      const std::string& name, const MgmtOptions& opts);

  std::shared_ptr<MgmtProvider> mgmt_;
  SearchCapabilityVerifier caps_;
  std::shared_ptr<TracerWrapper> tracer_;
};

// The twelve operations of both handles: `scope` null for the cluster's
// indexes. DisallowQuerying, FreezePlan and UnfreezePlan take the options
// types given here, copied into their own. Copyable; thread-safe; it keeps
// what it uses, so it may outlive the handles it came from. Every `opts` may be null. An empty
// index name (or type, for an upsert) is refused as an invalid argument
// before anything is sent.
template <typename DisallowOptions, typename FreezeOptions, typename UnfreezeOptions>
class BasicSearchIndexManager {
 public:
  BasicSearchIndexManager(ProviderController<std::shared_ptr<SearchIndexProvider>> controller,
                          std::shared_ptr<const Scope> scope)
      : controller_(std::move(controller)), scope_(std::move(scope)) {}

  base::Result<std::vector<SearchIndex>> GetAllIndexes(
      const GetAllSearchIndexOptions* opts = nullptr) const;
  base::Result<SearchIndex> GetIndex(const std::string& name,
                                     const GetSearchIndexOptions* opts = nullptr) const;
  base::Error UpsertIndex(const SearchIndex& index,
                          const UpsertSearchIndexOptions* opts = nullptr) const;
  base::Error DropIndex(const std::string& name,
                        const DropSearchIndexOptions* opts = nullptr) const;
  base::Result<std::vector<std::string>> AnalyzeDocument(
      const std::string& name, const std::string& document_json,
      const AnalyzeDocumentOptions* opts = nullptr) const;
  base::Result<uint64_t> GetIndexedDocumentsCount(
      const std::string& name, const GetIndexedDocumentsCountOptions* opts = nullptr) const;
  base::Error PauseIngest(const std::string& name,
                          const PauseIngestSearchIndexOptions* opts = nullptr) const;
  base::Error ResumeIngest(const std::string& name,
                           const ResumeIngestSearchIndexOptions* opts = nullptr) const;
  base::Error AllowQuerying(const std::string& name,
                            const AllowQueryingSearchIndexOptions* opts = nullptr) const;
  base::Error DisallowQuerying(const std::string& name,
                               const DisallowOptions* opts = nullptr) const;
  base::Error FreezePlan(const std::string& name, const FreezeOptions* opts = nullptr) const;
  base::Error UnfreezePlan(const std::string& name, const UnfreezeOptions* opts = nullptr) const;

 private:
  ProviderController<std::shared_ptr<SearchIndexProvider>> controller_;
  std::shared_ptr<const Scope> scope_;  // null: the cluster's
};

// From Cluster::SearchIndexes.
class SearchIndexManager : public BasicSearchIndexManager<AllowQueryingSearchIndexOptions,
                                                          AllowQueryingSearchIndexOptions,
                                                          AllowQueryingSearchIndexOptions> {
 public:
  explicit SearchIndexManager(ProviderController<std::shared_ptr<SearchIndexProvider>> controller)
      : BasicSearchIndexManager(std::move(controller), nullptr) {}
};

// From Scope::SearchIndexes: the scope's indexes.
class ScopeSearchIndexManager
    : public BasicSearchIndexManager<DisallowQueryingSearchIndexOptions,
                                     FreezePlanSearchIndexOptions, UnfreezePlanSearchIndexOptions> {
 public:
  using BasicSearchIndexManager::BasicSearchIndexManager;
};

}  // namespace hdsdk
