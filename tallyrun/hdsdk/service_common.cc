#include "hdsdk/service_common.h"

#include <fmt/format.h>

#include "base/deadline.h"
#include "base/json_encode.h"
#include "base/text.h"
#include "hdsdk/bucket.h"
#include "hdsdk/errors.h"
#include "hdsdk/logging.h"

namespace hdsdk {

using nlohmann::json;

base::Error ResultNoLongerValid() { return base::New("result object is no longer valid"); }

base::Error NoCurrentRow(bool valid) { return valid ? ErrNoResult : ResultNoLongerValid(); }

base::Error CurrentRow(bool valid, const std::string* row, const char* what, json* out) {
  if (!valid || row == nullptr) return NoCurrentRow(valid);
  return DecodeRow(*row, what, out);
}

base::Result<json> ParseJSONText(const std::string& text) {
  json v = json::parse(text, nullptr, false);
  if (v.is_discarded()) return base::Errorf("invalid JSON value {}", base::Quote(text));
  return v;
}

base::Error DecodeRow(const std::string& row, const char* what, json* out) {
  json v = json::parse(row, nullptr, false);
  if (v.is_discarded()) return base::Errorf("failed to decode {} row", what);
  *out = std::move(v);
  return base::Error();
}

std::chrono::nanoseconds ParseMetricDuration(const std::string& text, const char* what) {
  auto d = base::ParseDuration(text);
  if (!d.ok()) {
    LogExf(LogDebug, 1, "Failed to parse query metrics {} time: {}", what, d.error().Message());
    return std::chrono::nanoseconds(0);
  }
  return *d;
}

uint64_t MetricCount(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0;
  return it->is_number_unsigned() ? it->get<uint64_t>()
                                  : static_cast<uint64_t>(std::max<double>(0, it->get<double>()));
}

std::string TextMember(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

base::Result<json> DecodeMetaData(const base::Result<std::string>& text, const char* what) {
  if (!text.ok()) return text.error();
  json d = json::parse(*text, nullptr, false);
  if (d.is_discarded() || !d.is_object()) return base::Errorf("failed to decode {} metadata", what);
  return d;
}

std::string QueryContextFor(const Scope& scope) {
  return fmt::format("default:`{}`.`{}`", scope.BucketName(), scope.Name());
}

std::shared_ptr<const hdcore::RetryStrategy> RetryAdapterFor(
    const std::shared_ptr<const RetryStrategy>& strategy,
    const std::shared_ptr<const hdcore::RetryStrategy>& fallback) {
  if (strategy) return std::make_shared<CoreRetryStrategyWrapper>(strategy);
  return fallback;
}

std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::nanoseconds timeout,
                                                    std::chrono::nanoseconds fallback) {
  const auto t = timeout.count() != 0 ? timeout : fallback;
  return base::DeadlineAfter(t);
}

base::Result<std::string> SpanScope::Encode(const json& body) const {
  return Encoding([&body] { return base::EncodeJSON(body); });
}

}  // namespace hdsdk
