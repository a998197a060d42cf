#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "hdsdk/mgmt_frame.h"
#include "hdsdk/request_tracer.h"
#include "hdsdk/retry.h"
#include "hdsdk/tracer_adapters.h"

// The SQL++ index managers: create, drop, list, build deferred and watch
// the query service's indexes, each as SQL++ statements.
namespace hdsdk {

class Collection;
class QueryProvider;

using QueryIndexType = std::string;  // "gsi" or "views"

struct QueryIndex {
  std::string Name;
  bool IsPrimary = false;
  QueryIndexType Type;
  std::string State;
  std::string Keyspace;
  std::string Namespace;
  std::vector<std::string> IndexKey;
  std::string Condition;
  std::string Partition;
  std::string CollectionName;
  std::string ScopeName;
  std::string BucketName;
};

// The fields every index operation but the watch takes. Timeout zero: the
// cluster's management timeout. ScopeName and CollectionName narrow the
// cluster-level manager to one collection.
struct QueryIndexCommonOptions {
  std::chrono::nanoseconds Timeout{0};
  std::shared_ptr<const hdsdk::RetryStrategy> RetryStrategy;
  std::shared_ptr<RequestSpan> ParentSpan;
  std::string ScopeName;
  std::string CollectionName;
  base::Context Context;
};

struct CreateQueryIndexOptions : QueryIndexCommonOptions {
  bool IgnoreIfExists = false;
  bool Deferred = false;
  int NumReplicas = 0;
};

struct CreatePrimaryQueryIndexOptions : QueryIndexCommonOptions {
  bool IgnoreIfExists = false;
  bool Deferred = false;
  std::string CustomName;
  int NumReplicas = 0;
};

struct DropQueryIndexOptions : QueryIndexCommonOptions {
  bool IgnoreIfNotExists = false;
};

struct DropPrimaryQueryIndexOptions : QueryIndexCommonOptions {
  bool IgnoreIfNotExists = false;
  std::string CustomName;
};

struct GetAllQueryIndexesOptions : QueryIndexCommonOptions {};
struct BuildDeferredQueryIndexOptions : QueryIndexCommonOptions {};

// The watch's own timeout is an argument.
struct WatchQueryIndexOptions {
  bool WatchPrimary = false;
  std::shared_ptr<const hdsdk::RetryStrategy> RetryStrategy;
  std::shared_ptr<RequestSpan> ParentSpan;
  std::string ScopeName;
  std::string CollectionName;
  base::Context Context;
};

// Every operation takes the collection (null at the cluster level) and the
// bucket name (empty at the collection level).
class QueryIndexProvider {
 public:
  virtual ~QueryIndexProvider() = default;
  virtual base::Result<std::vector<std::string>> BuildDeferredIndexes(
      const Collection* c, const std::string& bucket,
      const BuildDeferredQueryIndexOptions& opts) = 0;
  virtual base::Error CreateIndex(const Collection* c, const std::string& bucket,
                                  const std::string& index_name,
                                  const std::vector<std::string>& keys,
                                  const CreateQueryIndexOptions& opts) = 0;
  virtual base::Error CreatePrimaryIndex(const Collection* c, const std::string& bucket,
                                         const CreatePrimaryQueryIndexOptions& opts) = 0;
  virtual base::Error DropIndex(const Collection* c, const std::string& bucket,
                                const std::string& index_name,
                                const DropQueryIndexOptions& opts) = 0;
  virtual base::Error DropPrimaryIndex(const Collection* c, const std::string& bucket,
                                       const DropPrimaryQueryIndexOptions& opts) = 0;
  virtual base::Result<std::vector<QueryIndex>> GetAllIndexes(
      const Collection* c, const std::string& bucket, const GetAllQueryIndexesOptions& opts) = 0;
  virtual base::Error WatchIndexes(const Collection* c, const std::string& bucket,
                                   const std::vector<std::string>& names,
                                   std::chrono::nanoseconds timeout,
                                   const WatchQueryIndexOptions& opts) = 0;
};

// The time source of WatchIndexes; tests inject their own.
struct IndexWatchClock {
  std::function<std::chrono::steady_clock::time_point()> now;  // empty: steady_clock
  std::function<void(std::chrono::nanoseconds)> sleep;         // empty: this thread sleeps
};

// Runs the statements through the query provider. Stateless; thread-safe.
class QueryIndexProviderCore : public QueryIndexProvider {
 public:
  QueryIndexProviderCore(std::shared_ptr<QueryProvider> query,
                         std::chrono::nanoseconds management_timeout,
                         std::shared_ptr<TracerWrapper> tracer, IndexWatchClock clock = {});

  base::Result<std::vector<std::string>> BuildDeferredIndexes(
      const Collection* c, const std::string& bucket,
      const BuildDeferredQueryIndexOptions& opts) override;
  base::Error CreateIndex(const Collection* c, const std::string& bucket,
                          const std::string& index_name, const std::vector<std::string>& keys,
                          const CreateQueryIndexOptions& opts) override;
  base::Error CreatePrimaryIndex(const Collection* c, const std::string& bucket,
                                 const CreatePrimaryQueryIndexOptions& opts) override;
  base::Error DropIndex(const Collection* c, const std::string& bucket,
                        const std::string& index_name, const DropQueryIndexOptions& opts) override;
  base::Error DropPrimaryIndex(const Collection* c, const std::string& bucket,
                               const DropPrimaryQueryIndexOptions& opts) override;
  base::Result<std::vector<QueryIndex>> GetAllIndexes(
      const Collection* c, const std::string& bucket,
      const GetAllQueryIndexesOptions& opts) override;
  base::Error WatchIndexes(const Collection* c, const std::string& bucket,
                           const std::vector<std::string>& names, std::chrono::nanoseconds timeout,
                           const WatchQueryIndexOptions& opts) override;

 private:
  struct Statement;
  // Runs one statement and answers its rows as raw JSON texts.
  base::Result<std::vector<std::string>> Run(const Statement& st, const Collection* c);

  std::shared_ptr<QueryProvider> query_;
  std::chrono::nanoseconds management_timeout_;
  std::shared_ptr<TracerWrapper> tracer_;
  IndexWatchClock clock_;
};

// From Cluster::QueryIndexes. Copyable; thread-safe; keeps what it uses. Every `opts` may be null.
class QueryIndexManager {
 public:
  explicit QueryIndexManager(ProviderController<std::shared_ptr<QueryIndexProvider>> controller)
      : controller_(std::move(controller)) {}

  base::Error CreateIndex(const std::string& bucket, const std::string& index_name,
                          const std::vector<std::string>& keys,
                          const CreateQueryIndexOptions* opts = nullptr) const;
  base::Error CreatePrimaryIndex(const std::string& bucket,
                                 const CreatePrimaryQueryIndexOptions* opts = nullptr) const;
  base::Error DropIndex(const std::string& bucket, const std::string& index_name,
                        const DropQueryIndexOptions* opts = nullptr) const;
  base::Error DropPrimaryIndex(const std::string& bucket,
                               const DropPrimaryQueryIndexOptions* opts = nullptr) const;
  base::Result<std::vector<QueryIndex>> GetAllIndexes(
      const std::string& bucket, const GetAllQueryIndexesOptions* opts = nullptr) const;
  base::Result<std::vector<std::string>> BuildDeferredIndexes(
      const std::string& bucket, const BuildDeferredQueryIndexOptions* opts = nullptr) const;
  // Success once every named index is online; "unambiguous timeout" when
  // `timeout` runs out first (at once for one of zero or below).
  base::Error WatchIndexes(const std::string& bucket, const std::vector<std::string>& names,
                           std::chrono::nanoseconds timeout,
                           const WatchQueryIndexOptions* opts = nullptr) const;

 private:
  ProviderController<std::shared_ptr<QueryIndexProvider>> controller_;
};

// From Collection::QueryIndexes: the indexes of that collection, of which it
// keeps a copy; options may not name a scope or collection.
class CollectionQueryIndexManager {
 public:
  CollectionQueryIndexManager(ProviderController<std::shared_ptr<QueryIndexProvider>> controller,
                              std::shared_ptr<const Collection> c)
      : controller_(std::move(controller)), c_(std::move(c)) {}

  base::Error CreateIndex(const std::string& index_name, const std::vector<std::string>& keys,
                          const CreateQueryIndexOptions* opts = nullptr) const;
  base::Error CreatePrimaryIndex(const CreatePrimaryQueryIndexOptions* opts = nullptr) const;
  base::Error DropIndex(const std::string& index_name,
                        const DropQueryIndexOptions* opts = nullptr) const;
  base::Error DropPrimaryIndex(const DropPrimaryQueryIndexOptions* opts = nullptr) const;
  base::Result<std::vector<QueryIndex>> GetAllIndexes(
      const GetAllQueryIndexesOptions* opts = nullptr) const;
  base::Result<std::vector<std::string>> BuildDeferredIndexes(
      const BuildDeferredQueryIndexOptions* opts = nullptr) const;
  base::Error WatchIndexes(const std::vector<std::string>& names, std::chrono::nanoseconds timeout,
                           const WatchQueryIndexOptions* opts = nullptr) const;

 private:
  ProviderController<std::shared_ptr<QueryIndexProvider>> controller_;
  std::shared_ptr<const Collection> c_;
};

}  // namespace hdsdk
