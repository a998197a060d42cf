#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "hdsdk/cluster.h"
#include "hdsdk/collection.h"
#include "hdsdk/kv_provider.h"
#include "hdsdk/query.h"
#include "hdsdk/view_options.h"

namespace hdsdk {

class AnalyticsProvider;
class CollectionManager;
class CollectionManagerV2;
class CollectionsManagementProvider;
class QueryIndexProvider;
class Scope;
class ScopeEventingFunctionManager;
class ScopeSearchIndexManager;
class SearchProvider;
class ViewIndexManager;
class ViewIndexProvider;
class ViewProvider;
class ViewResult;
class InternalBucket;

// The bucket features an application may ask about.
enum class Capability : int {
  DurableWrites = 1,
  CreateAsDeleted = 2,
  ReplaceBodyWithXattr = 3,
};

// A bucket of the cluster: cheap, no network of its own; operations reach the
// cluster through the connection manager and report a failed open first.
// Scopes, collections, managers and the internal view keep their own copy
// of the handle, so they may outlive it.
class Bucket {
 public:
  Bucket(std::string name, std::shared_ptr<ConnectionManager> mgr, base::Error bootstrap_error,
         CollectionSettings settings)
      : name_(std::move(name)),
        mgr_(std::move(mgr)),
        bootstrap_error_(std::move(bootstrap_error)),
        settings_(std::move(settings)) {
    keyspace_.bucketName = name_;
  }

  const std::string& Name() const { return name_; }
  std::unique_ptr<hdsdk::Scope> Scope(const std::string& name) const;
  std::unique_ptr<hdsdk::Scope> DefaultScope() const { return Scope("_default"); }
  // The default collection of the default scope.
  std::unique_ptr<hdsdk::Collection> DefaultCollection() const;
  // The collection of that name in the default scope.
  std::unique_ptr<hdsdk::Collection> Collection(const std::string& name) const;
  // What the SDK's own tools reach through the bucket.
  InternalBucket Internal() const;
  // The bucket's core agent, or why there is none.
  base::Result<std::shared_ptr<hdcore::Agent>> IORouter() const;

  // The bucket's endpoints probed; runs even when the open failed. `opts`
  // may be null.
  base::Result<PingResult> Ping(const PingOptions* opts) const;
  // As Cluster::WaitUntilReady, for this bucket's connections.
  base::Error WaitUntilReady(std::chrono::nanoseconds timeout,
                             const WaitUntilReadyOptions* opts) const;
  // A view of a design document (in the options' namespace). `opts` may be
  // null.
  base::Result<std::unique_ptr<ViewResult>> ViewQuery(const std::string& design_doc,
                                                      const std::string& view,
                                                      const ViewOptions* opts) const;

  // Management of the bucket's scopes and collections and of its view
  // design documents; each manager keeps a copy of the bucket.
  CollectionManagerV2 CollectionsV2() const;
  CollectionManager Collections() const;
  ViewIndexManager ViewIndexes() const;

  const base::Error& bootstrapError() const { return bootstrap_error_; }
  base::Result<std::shared_ptr<QueryProvider>> getQueryProvider() const;
  base::Result<std::shared_ptr<AnalyticsProvider>> getAnalyticsProvider() const;
  base::Result<std::shared_ptr<SearchProvider>> getSearchProvider() const;
  base::Result<std::shared_ptr<ViewProvider>> getViewProvider() const;
  // These answer the bucket's bootstrap error first.
  base::Result<std::shared_ptr<CollectionsManagementProvider>> getCollectionsManagementProvider()
      const;
  base::Result<std::shared_ptr<ViewIndexProvider>> getViewIndexProvider() const;
  base::Result<std::shared_ptr<QueryIndexProvider>> getQueryIndexProvider() const;
  // The bootstrap error, or the connection manager's provider.
  base::Result<std::shared_ptr<KvProvider>> getKvProvider() const;
  base::Result<KvCapabilityVerifier> getKvCapabilitiesProvider() const;
  const CollectionSettings& collectionSettings() const { return settings_; }
  ConnectionManager& connectionManager() const { return *mgr_; }
  // For what must keep the connection manager, such as a manager handle.
  const std::shared_ptr<ConnectionManager>& sharedConnectionManager() const { return mgr_; }
  const Keyspace& keyspace() const { return keyspace_; }

 private:
  std::string name_;
  std::shared_ptr<ConnectionManager> mgr_;
  base::Error bootstrap_error_;
  CollectionSettings settings_;
  Keyspace keyspace_;
};

class InternalBucket {
 public:
  explicit InternalBucket(const hdsdk::Bucket& bucket) : bucket_(bucket) {}

  // The bucket's core agent, or why there is none.
  base::Result<std::shared_ptr<hdcore::Agent>> IORouter() const { return bucket_.IORouter(); }
  // Whether the bucket supports `cap`: unknown (with the error) when its
  // capabilities cannot be had; a capability the SDK does not know is
  // unsupported, without asking.
  hdcore::CapabilityStatus CapabilityStatus(Capability cap, base::Error* err) const;

 private:
  const hdsdk::Bucket bucket_;  // a copy: the view may outlive the bucket
};

class Scope {
 public:
  Scope(const hdsdk::Bucket& bucket, std::string name)
      : bucket_(std::make_shared<const hdsdk::Bucket>(bucket)), name_(std::move(name)) {
    keyspace_ = bucket.keyspace();
    keyspace_.scopeName = name_;
  }

  const std::string& Name() const { return name_; }
  const std::string& BucketName() const { return bucket_->Name(); }
  // The collection may outlive the scope.
  std::unique_ptr<hdsdk::Collection> Collection(const std::string& name) const;
  // The statement runs with the scope as its query context. `opts` may be
  // null.
  base::Result<std::unique_ptr<QueryResult>> Query(const std::string& statement,
                                                   const QueryOptions* opts) const;
  // As Cluster::AnalyticsQuery, with the scope as the query context.
  base::Result<std::unique_ptr<AnalyticsResult>> AnalyticsQuery(const std::string& statement,
                                                                const AnalyticsOptions* opts) const;
  // As Cluster::Search, of an index of this scope.
  base::Result<std::unique_ptr<SearchResult>> Search(const std::string& index_name,
                                                     const SearchRequest& request,
                                                     const SearchOptions* opts) const;
  // The full-text search indexes of this scope; the manager keeps a copy of
  // the scope.
  ScopeSearchIndexManager SearchIndexes() const;
  // The eventing functions of this scope; likewise.
  ScopeEventingFunctionManager EventingFunctions() const;

 private:
  std::shared_ptr<const hdsdk::Bucket> bucket_;  // shared: the scope may outlive the bucket
  std::string name_;
  Keyspace keyspace_;
};

}  // namespace hdsdk
