#pragma once

#include "hdcore/route_config.h"

namespace hdcore {

// Receives every configuration the agent's configuration manager accepts,
// on the manager's task, from its registration on.
class RouteConfigWatcher {
 public:
  virtual ~RouteConfigWatcher() = default;
  virtual void OnNewRouteConfig(const RouteConfig& cfg) = 0;
};

}  // namespace hdcore
