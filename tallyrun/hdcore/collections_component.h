#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/error.h"
#include "base/result.h"
#include "base/timer.h"
#include "hdcore/config_manager.h"
#include "hdcore/kv_dispatcher.h"
#include "hdcore/memd/bytes.h"
#include "hdcore/memd_op_queue.h"
#include "hdcore/memd_request.h"
#include "hdcore/pending_op.h"
#include "hdcore/retry.h"
#include "hdcore/route_config_watcher.h"
#include "hdcore/tracer_component.h"
#include "hdcore/tracing.h"

// Collection-id resolution of one agent. Every KV command goes through
// Dispatch, which sends it at once when it needs no id (default collection,
// or an id already set) and otherwise parks it until GET_COLLECTION_ID has
// answered, then stamps the id and sends it:
//
//   auto cids = newCollectionIDManager(max_queue, retry, &dispatcher, &tracer, &cfg_mgr);
//   auto op = cids->Dispatch(req);  // req->ScopeName / CollectionName set
//   ...
//   cids->Close();  // before the dispatcher goes away
namespace hdcore {

struct GetCollectionIDResult {
  uint64_t ManifestID = 0;
  uint32_t CollectionID = 0;
  struct {
    std::optional<ResourceUnitResult> ResourceUnits;  // none when the server reported none
  } Internal;
};

struct GetCollectionManifestResult {
  memd::Bytes Manifest;  // the reply's JSON document
  struct {
    std::optional<ResourceUnitResult> ResourceUnits;
  } Internal;
};

// One server's answer; Manifest is empty when it failed.
struct SingleServerManifestResult {
  memd::Bytes Manifest;
  base::Error Error;
};

struct GetAllCollectionManifestsResult {
  std::map<std::string, SingleServerManifestResult> Manifests;  // by pipeline address
};

using GetCollectionManifestCallback =
    std::function<void(const GetCollectionManifestResult* result, const base::Error& err)>;
// Always called with the map: servers fail one by one.
using GetAllCollectionManifestsCallback =
    std::function<void(const GetAllCollectionManifestsResult* result, const base::Error& err)>;

// Exactly one of the two is set.
using GetCollectionIDCallback =
    std::function<void(const GetCollectionIDResult* result, const base::Error& err)>;

class CollectionIDCache;

class CollectionsComponent : public RouteConfigWatcher,
                             public std::enable_shared_from_this<CollectionsComponent> {
 public:
  // Use newCollectionIDManager.
  CollectionsComponent(int max_queue_size, std::shared_ptr<const RetryStrategy> default_retry,
                       KvDispatcher* dispatcher, TracerComponent* tracer, ConfigManager* cfg_mgr);
  ~CollectionsComponent() override;

  // The entry of every collection-scoped KV request. On success the pending
  // op is the request and its callback runs once; on error it never runs.
  base::Result<std::shared_ptr<PendingOp>> Dispatch(const std::shared_ptr<MemdQRequest>& req);

  // Acts on the first configuration only: releases or fails the requests
  // that waited for it.
  void OnNewRouteConfig(const RouteConfig& cfg) override;

  // The multiplexer's post-completion handler: takes over requests whose
  // collection or scope the server did not know, to resolve them again.
  std::pair<bool, base::Error> handleOpRoutingResp(const MemdQResponse* resp, MemdQRequest* req,
                                                   const base::Error& err);

  // Resolves (and caches) the id of scope.collection; empty names mean
  // "_default". A null retry strategy means the component's default; a zero
  // deadline means none; an empty user means no impersonation.
  base::Result<std::shared_ptr<PendingOp>> GetCollectionID(
      const std::string& scope_name, const std::string& collection_name, GetCollectionIDCallback cb,
      std::shared_ptr<const RetryStrategy> retry_strategy, const RequestSpanContext& trace_context,
      std::chrono::steady_clock::time_point deadline, const std::string& user);

  // The manifest of the active server of vbucket 0, as JSON. Same
  // conventions as GetCollectionID.
  base::Result<std::shared_ptr<PendingOp>> GetCollectionManifest(
      GetCollectionManifestCallback cb, const RequestSpanContext& trace_context,
      std::shared_ptr<const RetryStrategy> retry_strategy,
      std::chrono::steady_clock::time_point deadline, const std::string& user);
  // Every KV server's manifest, each with its own outcome; "connection shut
  // down" when there is no routing state.
  base::Result<std::shared_ptr<PendingOp>> GetAllCollectionManifests(
      GetAllCollectionManifestsCallback cb, const RequestSpanContext& trace_context,
      std::shared_ptr<const RetryStrategy> retry_strategy,
      std::chrono::steady_clock::time_point deadline, const std::string& user);

  // Stops watching configurations and fails requests waiting for a retry
  // with "connection shut down". Idempotent.
  void Close();

 private:
  friend class CollectionIDCache;

  bool handleCollectionUnknown(const std::shared_ptr<MemdQRequest>& req);
  void requeue(const std::shared_ptr<MemdQRequest>& req);
  std::shared_ptr<CollectionIDCache> upsert(const std::string& scope, const std::string& collection,
                                            uint32_t id);
  std::shared_ptr<CollectionIDCache> getAndMaybeInsert(const std::string& scope,
                                                       const std::string& collection, uint32_t id);
  void remove(const std::string& scope, const std::string& collection);
  std::shared_ptr<MemdQRequest> ManifestRequest(const RequestSpanContext& root,
                                                std::shared_ptr<const RetryStrategy> retry,
                                                const std::string& user) const;
  std::shared_ptr<CollectionIDCache> newCache(const std::string& scope,
                                              const std::string& collection);
  // Once only: the component may outlive the manager after Close.
  void StopWatching();

  const int max_queue_size_;
  const std::shared_ptr<const RetryStrategy> default_retry_strategy_;
  KvDispatcher* const dispatcher_;  // not owned
  TracerComponent* const tracer_;   // not owned
  ConfigManager* const cfg_mgr_;    // not owned
  std::atomic<bool> watching_{true};

  std::mutex map_lock_;  // guards id_map_
  std::unordered_map<std::string, std::shared_ptr<CollectionIDCache>> id_map_;

  std::mutex pending_op_lock_;                     // guards pending_op_queue_
  std::shared_ptr<MemdOpQueue> pending_op_queue_;  // null once the first config was handled

  std::mutex retry_lock_;  // guards retries_, next_retry_, closed_
  std::unordered_map<uint64_t, std::pair<base::Timer, std::shared_ptr<MemdQRequest>>> retries_;
  uint64_t next_retry_ = 0;
  bool closed_ = false;
};

// Registers the component as a configuration watcher of `cfg_mgr` and as
// the post-completion error handler of `dispatcher`. `max_queue_size` below
// 1 leaves its queues unbounded. The pointers must outlive the component
// (call Close first).
std::shared_ptr<CollectionsComponent> newCollectionIDManager(
    int max_queue_size, std::shared_ptr<const RetryStrategy> default_retry_strategy,
    KvDispatcher* dispatcher, TracerComponent* tracer, ConfigManager* cfg_mgr);

// Stamps a resolved collection id into a request: into the JSON body for a
// range-scan creation, into the packet's collection id otherwise.
base::Error setRequestCid(MemdQRequest& req, uint32_t collection_id);

}  // namespace hdcore
