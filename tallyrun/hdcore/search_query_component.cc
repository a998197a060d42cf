#include "hdcore/search_query_component.h"

#include <mutex>

namespace hdcore {

std::shared_ptr<SearchQueryComponent> SearchQueryComponent::New(ConfigManager* cfg_mgr) {
  std::shared_ptr<SearchQueryComponent> c(new SearchQueryComponent());
  cfg_mgr->AddConfigWatcher(c.get());
  return c;
}

SearchQueryComponent::SearchQueryComponent()
    : caps_{{SearchCapability::ScopedSearchIndex, CapabilityStatus::Unknown},
            {SearchCapability::VectorSearch, CapabilityStatus::Unknown}} {}

void SearchQueryComponent::OnNewRouteConfig(const RouteConfig& cfg) {
  auto status = [&cfg](const char* name) {
    return cfg.ContainsClusterCapability(1, "search", name) ? CapabilityStatus::Supported
                                                            : CapabilityStatus::Unsupported;
  };
  CapabilityStatus vector = status("vectorSearch");
  CapabilityStatus scoped = status("scopedSearchIndex");
  std::unique_lock<std::shared_mutex> lock(caps_lock_);
  caps_[SearchCapability::VectorSearch] = vector;
  caps_[SearchCapability::ScopedSearchIndex] = scoped;
}

CapabilityStatus SearchQueryComponent::capabilityStatus(SearchCapability cap) const {
  std::shared_lock<std::shared_mutex> lock(caps_lock_);
  auto it = caps_.find(cap);
  return it == caps_.end() ? CapabilityStatus::Unsupported : it->second;
}

}  // namespace hdcore
