#include "hdsdk/views.h"

#include <nlohmann/json.hpp>

#include "hdsdk/error_records.h"
#include "hdsdk/service_common.h"

namespace hdsdk {

using nlohmann::json;

base::Error ViewRow::Key(json* value) const { return DecodeRow(keyBytes, "view key", value); }

base::Error ViewRow::Value(json* value) const { return DecodeRow(valueBytes, "view value", value); }

bool ViewResult::Next() {
  return reader_ && NextDecodedRow(*reader_, "view", &row_, &json_err_, [](const json& j) {
           ViewRow row;
           row.ID = j.value("id", std::string());
           if (auto it = j.find("key"); it != j.end()) row.keyBytes = it->dump();
           if (auto it = j.find("value"); it != j.end()) row.valueBytes = it->dump();
           return row;
         });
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
