#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "hdsdk/request_tracer.h"
#include "hdsdk/retry.h"

// The options of a view query and the URL parameters they become.
namespace hdsdk {

enum class ViewScanConsistency : int {
  Unset = 0,
  NotBounded = 1,
  RequestPlus = 2,
  UpdateAfter = 3
};
enum class ViewOrdering : int { Unset = 0, Ascending = 1, Descending = 2 };
enum class ViewErrorMode : int { Unset = 0, Continue = 1, Stop = 2 };
enum class DesignDocumentNamespace : int { Production = 0, Development = 1 };

// Keys are given as JSON texts.
struct ViewOptions {
  ViewScanConsistency ScanConsistency = ViewScanConsistency::Unset;
  uint32_t Skip = 0;
  uint32_t Limit = 0;
  ViewOrdering Order = ViewOrdering::Unset;
  bool Reduce = false;
  bool Group = false;
  uint32_t GroupLevel = 0;
  std::optional<std::string> Key;
  std::vector<std::string> Keys;
  std::optional<std::string> StartKey;
  std::optional<std::string> EndKey;
  bool InclusiveEnd = false;
  std::string StartKeyDocID;
  std::string EndKeyDocID;
  ViewErrorMode OnError = ViewErrorMode::Unset;
  bool Debug = false;
  std::shared_ptr<RequestSpan> ParentSpan;
  std::map<std::string, std::string> Raw;
  DesignDocumentNamespace Namespace = DesignDocumentNamespace::Production;
  std::chrono::nanoseconds Timeout{0};
  std::shared_ptr<const hdsdk::RetryStrategy> RetryStrategy;
  base::Context Context;
  struct {
    std::string User;
  } Internal;

  // One value per parameter, or an invalid-arguments error.
  base::Result<std::map<std::string, std::vector<std::string>>> toURLValues() const;
};

// A JSON text as the view service reads keys: compact, "<", ">" and "&"
// kept, ending in a line feed.
base::Result<std::string> ViewKeyJSON(const std::string& json_text);

// The design document's name in the chosen namespace: "dev_" added for
// development, taken off for production.
std::string DesignDocumentNameFor(DesignDocumentNamespace ns, const std::string& name);

}  // namespace hdsdk
