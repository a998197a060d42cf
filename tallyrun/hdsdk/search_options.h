#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "hdsdk/mutation_state.h"
#include "hdsdk/request_tracer.h"
#include "hdsdk/retry.h"
#include "hdsdk/search_kinds.h"

// The options of a full-text search and the option members of its request
// body. The query itself and the vector members are added by the caller.
namespace hdsdk {

enum class SearchScanConsistency : uint32_t { Unset = 0, NotBounded = 1 };

struct SearchHighlightOptions {
  std::string Style;
  std::optional<std::vector<std::string>> Fields;
};

// Raw values are given as JSON texts.
struct SearchOptions {
  SearchScanConsistency ScanConsistency = SearchScanConsistency::Unset;
  uint32_t Limit = 0;
  uint32_t Skip = 0;
  bool Explain = false;
  std::shared_ptr<const SearchHighlightOptions> Highlight;
  std::vector<std::string> Fields;
  std::vector<std::shared_ptr<const search::Sort>> Sort;
  std::optional<std::map<std::string, std::shared_ptr<const search::Facet>>> Facets;
  std::shared_ptr<const MutationState> ConsistentWith;
  std::optional<std::map<std::string, std::string>> Raw;
  std::chrono::nanoseconds Timeout{0};
  std::shared_ptr<const hdsdk::RetryStrategy> RetryStrategy;
  bool DisableScoring = false;
  std::vector<std::string> Collections;
  std::shared_ptr<RequestSpan> ParentSpan;
  base::Context Context;
  bool IncludeLocations = false;
  struct {
    std::string User;
  } Internal;

  // The option members for a request to `index_name` (which names the
  // consistency vectors), or an invalid-arguments error.
  base::Result<nlohmann::json> toMap(const std::string& index_name) const;
};

}  // namespace hdsdk
