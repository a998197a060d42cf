#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "hdsdk/mgmt_frame.h"
#include "hdsdk/tracer_adapters.h"
#include "hdsdk/view_options.h"

// The view design documents of one bucket: get, upsert and drop on the
// views service, the listing on the cluster manager, and publishing a
// development document to production.
namespace hdsdk {

struct View {
  std::string Map;
  std::string Reduce;  // empty: no reduce function
};

struct DesignDocument {
  std::string Name;  // without the development namespace's "dev_"
  std::map<std::string, View> Views;
};

struct GetDesignDocumentOptions : MgmtOptions {};
struct GetAllDesignDocumentsOptions : MgmtOptions {};
struct UpsertDesignDocumentOptions : MgmtOptions {};
struct DropDesignDocumentOptions : MgmtOptions {};
struct PublishDesignDocumentOptions : MgmtOptions {};

class ViewIndexProvider {
 public:
  virtual ~ViewIndexProvider() = default;
  virtual base::Error DropDesignDocument(const std::string& name, DesignDocumentNamespace ns,
                                         const DropDesignDocumentOptions* opts) = 0;
  virtual base::Result<std::vector<DesignDocument>> GetAllDesignDocuments(
      DesignDocumentNamespace ns, const GetAllDesignDocumentsOptions* opts) = 0;
  virtual base::Result<DesignDocument> GetDesignDocument(const std::string& name,
                                                         DesignDocumentNamespace ns,
                                                         const GetDesignDocumentOptions* opts) = 0;
  virtual base::Error PublishDesignDocument(const std::string& name,
                                            const PublishDesignDocumentOptions* opts) = 0;
  virtual base::Error UpsertDesignDocument(DesignDocument ddoc, DesignDocumentNamespace ns,
                                           const UpsertDesignDocumentOptions* opts) = 0;
};

// Over the bucket agent's management requests. Stateless; thread-safe.
class ViewIndexProviderCore : public ViewIndexProvider {
 public:
  ViewIndexProviderCore(std::shared_ptr<MgmtProvider> mgmt, std::string bucket_name,
                        std::shared_ptr<TracerWrapper> tracer)
      : mgmt_(std::move(mgmt)), bucket_name_(std::move(bucket_name)), tracer_(std::move(tracer)) {}

  base::Error DropDesignDocument(const std::string& name, DesignDocumentNamespace ns,
                                 const DropDesignDocumentOptions* opts) override;
  base::Result<std::vector<DesignDocument>> GetAllDesignDocuments(
      DesignDocumentNamespace ns, const GetAllDesignDocumentsOptions* opts) override;
  base::Result<DesignDocument> GetDesignDocument(const std::string& name,
                                                 DesignDocumentNamespace ns,
                                                 const GetDesignDocumentOptions* opts) override;
  base::Error PublishDesignDocument(const std::string& name,
                                    const PublishDesignDocumentOptions* opts) override;
  base::Error UpsertDesignDocument(DesignDocument ddoc, DesignDocumentNamespace ns,
                                   const UpsertDesignDocumentOptions* opts) override;

 private:
  // The steps that publishing shares, each under a span of its own.
  base::Result<DesignDocument> getDesignDocument(const std::string& name,
                                                 DesignDocumentNamespace ns,
                                                 const MgmtOptions& opts);
  base::Error upsertDesignDocument(const DesignDocument& ddoc, DesignDocumentNamespace ns,
                                   const MgmtOptions& opts);

  std::shared_ptr<MgmtProvider> mgmt_;
  std::string bucket_name_;
  std::shared_ptr<TracerWrapper> tracer_;
};

// From Bucket::ViewIndexes. Copyable; thread-safe; keeps a copy of the
// bucket. Every `opts` may be null. An empty name is refused as an invalid
// argument before anything is sent.
class ViewIndexManager {
 public:
  explicit ViewIndexManager(ProviderController<std::shared_ptr<ViewIndexProvider>> controller)
      : controller_(std::move(controller)) {}

  base::Result<DesignDocument> GetDesignDocument(
      const std::string& name, DesignDocumentNamespace ns,
      const GetDesignDocumentOptions* opts = nullptr) const;
  base::Result<std::vector<DesignDocument>> GetAllDesignDocuments(
      DesignDocumentNamespace ns, const GetAllDesignDocumentsOptions* opts = nullptr) const;
  // Succeeds on 201 alone.
  base::Error UpsertDesignDocument(const DesignDocument& ddoc, DesignDocumentNamespace ns,
                                   const UpsertDesignDocumentOptions* opts = nullptr) const;
  base::Error DropDesignDocument(const std::string& name, DesignDocumentNamespace ns,
                                 const DropDesignDocumentOptions* opts = nullptr) const;
  // Reads dev_<name> and writes it as <name>; not atomic.
  base::Error PublishDesignDocument(const std::string& name,
                                    const PublishDesignDocumentOptions* opts = nullptr) const;

 private:
  ProviderController<std::shared_ptr<ViewIndexProvider>> controller_;
};

}  // namespace hdsdk
