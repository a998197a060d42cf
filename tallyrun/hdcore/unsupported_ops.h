#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"

// Operations this client does not carry yet. Their option records are empty
// and their results only declared: the operations refuse at once, so no
// callback ever runs.
namespace hdcore {

struct RangeScanCreateOptions {};

struct RangeScanCreateResult;

using RangeScanCreateCallback = std::function<void(const RangeScanCreateResult*, base::Error)>;

// "<what> is not supported by this client", matching ErrFeatureNotAvailable.
base::Error NotSupportedByThisClient(std::string_view what);

}  // namespace hdcore
