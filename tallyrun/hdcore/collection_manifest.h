#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// A bucket's collection manifest as the data service and the cluster
// manager describe it in JSON; uids are hexadecimal text there:
//
//   Manifest m;
//   if (base::Error err = m.UnmarshalJSON(reply_value)) ...
namespace hdcore {

struct ManifestCollection {
  uint32_t UID = 0;
  std::string Name;
  int32_t MaxTTL = 0;           // seconds
  std::optional<bool> History;  // none: not stated

  // On error the record is unchanged.
  base::Error UnmarshalJSON(std::string_view data);
};

struct ManifestScope {
  uint32_t UID = 0;
  std::string Name;
  std::vector<ManifestCollection> Collections;

  base::Error UnmarshalJSON(std::string_view data);
};

struct Manifest {
  uint64_t UID = 0;
  std::vector<ManifestScope> Scopes;

  base::Error UnmarshalJSON(std::string_view data);
};

}  // namespace hdcore
