#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "base/result.h"
#include "hdcore/view_query_component.h"
#include "hdsdk/provider_wrappers.h"
#include "hdsdk/result_raw.h"
#include "hdsdk/tracer_adapters.h"
#include "hdsdk/view_options.h"

// The SDK's map-reduce views of a bucket: the provider that turns the
// options into the request, and the streaming result.
namespace hdsdk {

struct ViewRow {
  std::string ID;
  std::string keyBytes;    // the row's key as JSON text
  std::string valueBytes;  // the row's value as JSON text

  base::Error Key(nlohmann::json* value) const;
  base::Error Value(nlohmann::json* value) const;
};

struct ViewMetaData {
  uint64_t TotalRows = 0;
  std::string Debug;  // JSON text, empty when absent
};

using ViewResultRaw = ResultRaw<hdcore::ViewQueryRowReader>;

// Used by one task at a time. A row that does not decode leaves the current
// row empty; Err reports the last such failure after the stream ends.
class ViewResult {
 public:
  explicit ViewResult(std::shared_ptr<hdcore::ViewQueryRowReader> reader)
      : reader_(std::move(reader)) {}

  bool Next();
  // A copy of the current row.
  ViewRow Row() const { return reader_ ? row_ : ViewRow(); }
  base::Error Err();
  base::Error Close();
  base::Result<ViewMetaData> MetaData();
  // Hands the stream over; this result then answers "result object is no
  // longer valid".
  ViewResultRaw Raw();

 private:
  std::shared_ptr<hdcore::ViewQueryRowReader> reader_;
  ViewRow row_;
  base::Error json_err_;
};

class ViewProvider {
 public:
  virtual ~ViewProvider() = default;
  virtual base::Result<std::unique_ptr<ViewResult>> ViewQuery(const std::string& design_doc,
                                                              const std::string& view,
                                                              const ViewOptions& opts) = 0;
};

// Over one bucket's agent.
class ViewProviderCore : public ViewProvider {
 public:
  ViewProviderCore(std::shared_ptr<ViewProviderCoreProvider> provider, std::string bucket_name,
                   std::shared_ptr<const hdcore::RetryStrategy> retry_strategy_wrapper,
                   std::chrono::nanoseconds view_timeout, std::shared_ptr<TracerWrapper> tracer)
      : provider_(std::move(provider)),
        bucket_name_(std::move(bucket_name)),
        retry_strategy_wrapper_(std::move(retry_strategy_wrapper)),
        view_timeout_(view_timeout),
        tracer_(std::move(tracer)) {}

  // Options that cannot be sent fail as "could not parse query options"
  // before anything is sent.
  base::Result<std::unique_ptr<ViewResult>> ViewQuery(const std::string& design_doc,
                                                      const std::string& view,
                                                      const ViewOptions& opts) override;

 private:
  std::shared_ptr<ViewProviderCoreProvider> provider_;
  std::string bucket_name_;
  std::shared_ptr<const hdcore::RetryStrategy> retry_strategy_wrapper_;
  std::chrono::nanoseconds view_timeout_;
  std::shared_ptr<TracerWrapper> tracer_;
};

}  // namespace hdsdk
