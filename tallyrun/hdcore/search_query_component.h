#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>

#include "hdcore/config_manager.h"
#include "hdcore/kv_mux_state.h"
#include "hdcore/route_config_watcher.h"

namespace hdcore {

enum class SearchCapability : uint32_t { ScopedSearchIndex = 0, VectorSearch = 1 };

// The search service's side of an agent. It follows the cluster's search
// capabilities from each route configuration; the search request itself is
// not carried by this client (the agents refuse it).
class SearchQueryComponent : public RouteConfigWatcher {
 public:
  // Registers the component with `cfg_mgr`, which must outlive it or drop
  // it first.
  static std::shared_ptr<SearchQueryComponent> New(ConfigManager* cfg_mgr);

  void OnNewRouteConfig(const RouteConfig& cfg) override;
  // Unknown until the first configuration; a capability never set reads as
  // unsupported.
  CapabilityStatus capabilityStatus(SearchCapability cap) const;

 private:
  SearchQueryComponent();

  mutable std::shared_mutex caps_lock_;  // guards caps_
  std::map<SearchCapability, CapabilityStatus> caps_;
};

}  // namespace hdcore
