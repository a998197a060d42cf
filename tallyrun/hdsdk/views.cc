#include "hdsdk/views.h"

#include <nlohmann/json.hpp>

#include "hdsdk/error_records.h"
#include "hdsdk/service_common.h"

namespace hdsdk {

using nlohmann::json;

base::Error ViewRow::Key(json* value) const { return DecodeRow(keyBytes, "view key", value); }

base::Error ViewRow::Value(json* value) const { return DecodeRow(valueBytes, "view value", value); }

bool ViewResult::Next() {
  if (!reader_) return false;
  std::optional<std::string> raw = reader_->NextRow();
  if (!raw) return false;
  row_ = ViewRow();
  json row = json::parse(*raw, nullptr, false);
  if (!row.is_object()) {
    json_err_ = base::New("failed to decode view row: not a JSON object");
    return true;
  }
  if (auto it = row.find("id"); it != row.end() && !it->is_string() && !it->is_null()) {
    json_err_ = base::New("failed to decode view row: the id is not a text");
    return true;
  }
  row_.ID = TextMember(row, "id");
  if (auto it = row.find("key"); it != row.end()) row_.keyBytes = it->dump();
  if (auto it = row.find("value"); it != row.end()) row_.valueBytes = it->dump();
  return true;
}

base::Error ViewResult::Err() {
  if (!reader_) return ResultNoLongerValid();
  if (base::Error err = ReaderErr(reader_)) return err;
  return json_err_;
}

base::Error ViewResult::Close() { return ReaderClose(reader_); }

base::Result<ViewMetaData> ViewResult::MetaData() {
  base::Result<json> d = DecodeMetaData(ReaderMetaData(reader_), "view");
  if (!d.ok()) return d.error();
  ViewMetaData md;
  md.TotalRows = MetricCount(*d, "total_rows");
  if (auto it = d->find("debug_info"); it != d->end()) md.Debug = it->dump();
  return md;
}

ViewResultRaw ViewResult::Raw() { return ViewResultRaw(std::move(reader_)); }

std::string ViewResultRaw::NextBytes() { return ReaderNextBytes(reader_); }

base::Error ViewResultRaw::Err() { return ReaderErr(reader_); }

base::Error ViewResultRaw::Close() { return ReaderClose(reader_); }

base::Result<std::string> ViewResultRaw::MetaData() { return ReaderMetaData(reader_); }

base::Result<std::unique_ptr<ViewResult>> ViewProviderCore::ViewQuery(const std::string& design_doc,
                                                                      const std::string& view,
                                                                      const ViewOptions& opts) {
  const std::string ddoc = DesignDocumentNameFor(opts.Namespace, design_doc);
  SpanScope span(*tracer_, opts.ParentSpan, "views", "views");
  span.SetAttribute("db.name", bucket_name_);
  span.SetAttribute("db.operation", ddoc + "/" + view);
  const auto deadline = DeadlineAfter(opts.Timeout, view_timeout_);
  std::shared_ptr<const hdcore::RetryStrategy> retry =
      RetryAdapterFor(opts.RetryStrategy, retry_strategy_wrapper_);
  auto values = opts.toURLValues();
  if (!values.ok()) return WrapError(values.error(), "could not parse query options");

  hdcore::ViewQueryOptions core;
  core.DesignDocumentName = ddoc;
  core.ViewType = "_view";
  core.ViewName = view;
  core.Options = std::move(*values);
  core.RetryStrategy = std::move(retry);
  core.Deadline = deadline;
  core.User = opts.Internal.User;
  core.TraceContext = span.Context();
  auto reader = provider_->ViewQuery(opts.Context, core);
  if (!reader.ok()) return MaybeEnhanceCoreErr(reader.error());
  return std::make_unique<ViewResult>(std::move(*reader));
}

}  // namespace hdsdk
