#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/result.h"
#include "hdcore/retry.h"
#include "hdsdk/error_translation.h"
#include "hdsdk/request_tracer.h"
#include "hdsdk/result_raw.h"
#include "hdsdk/retry.h"
#include "hdsdk/tracer_adapters.h"

// What the query, analytics, search and views services share. Included by
// their sources only: it brings in the JSON library.
namespace hdsdk {

class Scope;

// A caller's JSON text as a value, or an error naming the text.
base::Result<nlohmann::json> ParseJSONText(const std::string& text);

// A row's JSON text decoded; `what` names the service in the error.
base::Error DecodeRow(const std::string& row, const char* what, nlohmann::json* out);

// Why a result has no current row: it no longer has its stream (!valid),
// or no row was read.
base::Error NoCurrentRow(bool valid);

// The current row of a result (null: none) into a target: its text as it
// came, or decoded. `valid`: the result still has its stream. The text is
// copied in line: a caller reads each row through it.
inline base::Error CurrentRow(bool valid, const std::string* row, std::string* out) {
  if (!valid || row == nullptr) return NoCurrentRow(valid);
  *out = *row;
  return base::Error();
}
base::Error CurrentRow(bool valid, const std::string* row, const char* what, nlohmann::json* out);

// The next row of `reader` as `decode` (JSON object -> Row; it may throw the
// JSON library's errors) reads it. A row that does not decode leaves *row
// empty and its failure in *json_err. False once no row is left.
template <typename Reader, typename Row, typename Decode>
bool NextDecodedRow(Reader& reader, const char* what, Row* row, base::Error* json_err,
                    Decode&& decode) {
  std::optional<std::string> raw = reader.NextRow();
  if (!raw) return false;
  *row = Row();
  nlohmann::json j = nlohmann::json::parse(*raw, nullptr, false);
  if (!j.is_object()) {
    *json_err = base::Errorf("failed to decode {} row: not a JSON object", what);
    return true;
  }
  try {
    *row = decode(j);
  } catch (const nlohmann::json::exception& e) {
    *row = Row();
    *json_err = base::Errorf("failed to decode {} row: {}", what, e.what());
  }
  return true;
}

// A metrics duration text ("12.345ms"); one that does not parse gives 0 and
// the debug line "Failed to parse query metrics <what> time: <cause>".
std::chrono::nanoseconds ParseMetricDuration(const std::string& text, const char* what);
// An object's counter; absent or not a number gives 0.
uint64_t MetricCount(const nlohmann::json& obj, const char* key);
// An object's text member; absent or not a text gives "".
std::string TextMember(const nlohmann::json& obj, const char* key);

// "default:`<bucket>`.`<scope>`".
std::string QueryContextFor(const Scope& scope);

// The request's retry strategy: the caller's, adapted, else the provider's.
std::shared_ptr<const hdcore::RetryStrategy> RetryAdapterFor(
    const std::shared_ptr<const RetryStrategy>& strategy,
    const std::shared_ptr<const hdcore::RetryStrategy>& fallback);

// Now plus `timeout`, or plus `fallback` when `timeout` is zero.
std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::nanoseconds timeout,
                                                    std::chrono::nanoseconds fallback);

// A request span, ended when the scope is left. The span may be null (a
// tracer that opens none).
class SpanScope {
 public:
  SpanScope(const TracerWrapper& tracer, const std::shared_ptr<RequestSpan>& parent,
            const std::string& operation, const std::string& service)
      : tracer_(tracer), span_(tracer.CreateSpan(parent, operation, service)) {}
  ~SpanScope() {
    if (span_) span_->End();
  }
  SpanScope(const SpanScope&) = delete;
  SpanScope& operator=(const SpanScope&) = delete;

  void SetAttribute(const std::string& key, const std::string& value) {
    if (span_) span_->SetAttribute(key, value);
  }
  RequestSpanContext Context() const { return span_ ? span_->Context() : RequestSpanContext(); }
  // The span (may be null), as the parent of the operation's own steps.
  const std::shared_ptr<RequestSpan>& span() const { return span_; }
  // The body's JSON text, encoded under a child span "request_encoding"; the
  // encoder's failure as its message.
  base::Result<std::string> Encode(const nlohmann::json& body) const;
  // Runs `encode` under a child span "request_encoding" and answers its
  // result.
  template <typename Fn>
  auto Encoding(Fn&& encode) const {
    std::shared_ptr<RequestSpan> child =
        span_ ? tracer_.CreateSpan(span_, "request_encoding", "") : nullptr;
    auto out = encode();
    if (child) child->End();
    return out;
  }

 private:
  const TracerWrapper& tracer_;
  std::shared_ptr<RequestSpan> span_;
};

// The trailing metadata as a JSON object; an error of the text unchanged.
base::Result<nlohmann::json> DecodeMetaData(const base::Result<std::string>& text,
                                            const char* what);

}  // namespace hdsdk
