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
struct StatsOptions {};
struct ObserveOptions {};
struct ObserveVbOptions {};
struct LookupInOptions {};
struct MutateInOptions {};
struct RangeScanCreateOptions {};
struct GetCollectionManifestOptions {};
struct GetAllCollectionManifestsOptions {};

class AnalyticsRowReader;
class SearchRowReader;
class ViewQueryRowReader;
struct StatsResult;
struct ObserveResult;
struct ObserveVbResult;
struct LookupInResult;
struct MutateInResult;
struct RangeScanCreateResult;
struct GetCollectionManifestResult;
struct GetAllCollectionManifestsResult;

using AnalyticsQueryCallback =
    std::function<void(std::shared_ptr<AnalyticsRowReader>, base::Error)>;
using SearchQueryCallback = std::function<void(std::shared_ptr<SearchRowReader>, base::Error)>;
using ViewQueryCallback = std::function<void(std::shared_ptr<ViewQueryRowReader>, base::Error)>;
using StatsCallback = std::function<void(const StatsResult*, base::Error)>;
using ObserveCallback = std::function<void(const ObserveResult*, base::Error)>;
using ObserveVbCallback = std::function<void(const ObserveVbResult*, base::Error)>;
using LookupInCallback = std::function<void(const LookupInResult*, base::Error)>;
using MutateInCallback = std::function<void(const MutateInResult*, base::Error)>;
using RangeScanCreateCallback = std::function<void(const RangeScanCreateResult*, base::Error)>;
using GetCollectionManifestCallback =
    std::function<void(const GetCollectionManifestResult*, base::Error)>;
using GetAllCollectionManifestsCallback =
    std::function<void(const GetAllCollectionManifestsResult*, base::Error)>;

// "<what> is not supported by this client", matching ErrFeatureNotAvailable.
base::Error NotSupportedByThisClient(std::string_view what);

}  // namespace hdcore
