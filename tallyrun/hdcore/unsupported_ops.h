#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"

// Services this client does not carry. Their option records are empty and
// their results only declared: the operations refuse at once, so no
// callback ever runs.
namespace hdcore {

struct AnalyticsQueryOptions {};
struct SearchQueryOptions {};
struct ViewQueryOptions {};

class AnalyticsRowReader;
class SearchRowReader;
class ViewQueryRowReader;

using AnalyticsQueryCallback =
    std::function<void(std::shared_ptr<AnalyticsRowReader>, base::Error)>;
using SearchQueryCallback = std::function<void(std::shared_ptr<SearchRowReader>, base::Error)>;
using ViewQueryCallback = std::function<void(std::shared_ptr<ViewQueryRowReader>, base::Error)>;

// "<what> is not supported by this client", matching ErrFeatureNotAvailable.
base::Error NotSupportedByThisClient(std::string_view what);

}  // namespace hdcore
