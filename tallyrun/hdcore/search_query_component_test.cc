#include "hdcore/search_query_component.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace hdcore {
namespace {

class WatcherList : public ConfigManager {
 public:
  void AddConfigWatcher(RouteConfigWatcher* w) override { watchers.push_back(w); }
  void RemoveConfigWatcher(RouteConfigWatcher* w) override {
    watchers.erase(std::remove(watchers.begin(), watchers.end(), w), watchers.end());
  }
  std::vector<RouteConfigWatcher*> watchers;
};

TEST(SearchQueryComponent, UndeterminedUntilTheFirstConfigurationAndRegistered) {
  WatcherList mgr;
  auto search = SearchQueryComponent::New(&mgr, nullptr, nullptr);
  ASSERT_EQ(mgr.watchers, std::vector<RouteConfigWatcher*>{search.get()});
  EXPECT_EQ(search->capabilityStatus(SearchCapability::VectorSearch), CapabilityStatus::Unknown);
  EXPECT_EQ(search->capabilityStatus(SearchCapability::ScopedSearchIndex),
            CapabilityStatus::Unknown);
  EXPECT_EQ(search->capabilityStatus(static_cast<SearchCapability>(7)),
            CapabilityStatus::Unsupported);
}

TEST(SearchQueryComponent, CapabilitiesFromEachConfiguration) {
  using Caps = std::map<std::string, std::vector<std::string>>;
  constexpr auto kYes = CapabilityStatus::Supported;
  constexpr auto kNo = CapabilityStatus::Unsupported;
  struct Case {
    const char* name;
    std::vector<int64_t> ver;
    Caps caps;
    CapabilityStatus vector, scoped;
  };
  const std::vector<Case> cases = {
      {"no capabilities", {}, {}, kNo, kNo},
      {"list without a version", {}, {{"search", {"vectorSearch", "scopedSearchIndex"}}}, kNo, kNo},
      {"version 2", {2, 0}, {{"search", {"vectorSearch", "scopedSearchIndex"}}}, kNo, kNo},
      {"version 1, no search list", {1, 0}, {{"n1ql", {"vectorSearch"}}}, kNo, kNo},
      {"both", {1, 0}, {{"search", {"scopedSearchIndex", "vectorSearch"}}}, kYes, kYes},
      {"vector only", {1}, {{"search", {"vectorSearch"}}}, kYes, kNo},
      {"scoped only", {1, 0}, {{"search", {"scopedSearchIndex"}}}, kNo, kYes},
      {"names are exact", {1, 0}, {{"search", {"VectorSearch", "scopedsearchindex"}}}, kNo, kNo},
  };
  for (const Case& c : cases) {
    WatcherList mgr;
    auto search = SearchQueryComponent::New(&mgr, nullptr, nullptr);
    RouteConfig cfg;
    cfg.clusterCapabilitiesVer = c.ver;
    cfg.clusterCapabilities = c.caps;
    search->OnNewRouteConfig(cfg);
    EXPECT_EQ(search->capabilityStatus(SearchCapability::VectorSearch), c.vector) << c.name;
    EXPECT_EQ(search->capabilityStatus(SearchCapability::ScopedSearchIndex), c.scoped) << c.name;
  }
}

TEST(SearchQueryComponent, ALaterConfigurationReplacesTheStatus) {
  WatcherList mgr;
  auto search = SearchQueryComponent::New(&mgr, nullptr, nullptr);
  RouteConfig with;
  with.clusterCapabilitiesVer = {1, 0};
  with.clusterCapabilities = {{"search", {"vectorSearch", "scopedSearchIndex"}}};
  search->OnNewRouteConfig(with);
  EXPECT_EQ(search->capabilityStatus(SearchCapability::VectorSearch), CapabilityStatus::Supported);
  search->OnNewRouteConfig(RouteConfig{});
  EXPECT_EQ(search->capabilityStatus(SearchCapability::VectorSearch),
            CapabilityStatus::Unsupported);
  EXPECT_EQ(search->capabilityStatus(SearchCapability::ScopedSearchIndex),
            CapabilityStatus::Unsupported);
}

}  // namespace
}  // namespace hdcore
