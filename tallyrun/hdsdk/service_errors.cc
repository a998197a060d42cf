#include "hdsdk/service_errors.h"

#include "hdsdk/json_text.h"

namespace hdsdk {
namespace {

OrderedJson DescJson(const QueryErrorDesc& d) {
  OrderedJson j = OrderedJson::object();
  j["code"] = d.Code;
  j["message"] = d.Message;
  if (d.Retry) j["retry"] = true;
  if (!d.Reason.empty()) j["reason"] = OrderedJson::parse(d.Reason);
  return j;
}

OrderedJson DescJson(const AnalyticsErrorDesc& d) {
  return OrderedJson{{"Code", d.Code}, {"Message", d.Message}};
}

OrderedJson DescJson(const ViewErrorDesc& d) {
  return OrderedJson{{"SourceNode", d.SourceNode}, {"Message", d.Message}};
}

// The shared shape of the query, analytics and view records: two naming
// fields, the service's error entries, then the request fields. The text
// form carries "error_text", the JSON form "msg".
template <typename E>
OrderedJson ServiceJson(const E& e, bool with_msg, const char* key1, const std::string& value1,
                        const char* key2, const std::string& value2) {
  OrderedJson j = OrderedJson::object();
  if (with_msg) OptMsg(j, e.InnerError);
  OptText(j, key1, value1);
  OptText(j, key2, value2);
  if (!e.Errors.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const auto& d : e.Errors) list.push_back(DescJson(d));
    j["errors"] = std::move(list);
  }
  OptText(j, "endpoint", e.Endpoint);
  OptReasons(j, e.RetryReasons);
  OptNumber(j, "retry_attempts", e.RetryAttempts);
  if (!with_msg) OptText(j, "error_text", e.ErrorText);
  OptNumber(j, "http_status_code", e.HTTPStatusCode);
  return j;
}

template <typename Desc>
OrderedJson StatementJson(const StatementError<Desc>& e, bool with_msg) {
  return ServiceJson(e, with_msg, "statement", e.Statement, "client_context_id", e.ClientContextID);
}

OrderedJson ViewJson(const ViewError& e, bool with_msg) {
  return ServiceJson(e, with_msg, "design_document_name", e.DesignDocumentName, "view_name",
                     e.ViewName);
}

OrderedJson SearchJson(const SearchError& e, bool with_msg) {
  OrderedJson j = OrderedJson::object();
  if (with_msg) OptMsg(j, e.InnerError);
  OptText(j, "index_name", e.IndexName);
  if (!e.Query.empty()) j["query"] = OrderedJson::parse(e.Query);
  j["error_text"] = e.ErrorText;
  OptText(j, "endpoint", e.Endpoint);
  OptReasons(j, e.RetryReasons);
  OptNumber(j, "retry_attempts", e.RetryAttempts);
  OptNumber(j, "http_status_code", e.HTTPStatusCode);
  return j;
}

}  // namespace

base::Result<std::string> QueryErrorDesc::MarshalJSON() const {
  return MarshalRecord([this] { return DescJson(*this); });
}

template <typename Desc>
std::string StatementError<Desc>::Message() const {
  return TextWithContext(InnerError, [this] { return StatementJson(*this, false); });
}
template <typename Desc>
base::Result<std::string> StatementError<Desc>::MarshalJSON() const {
  return MarshalRecord([this] { return StatementJson(*this, true); });
}

template class StatementError<QueryErrorDesc>;
template class StatementError<AnalyticsErrorDesc>;

std::string SearchError::Message() const {
  return TextWithContext(InnerError, [this] { return SearchJson(*this, false); });
}
base::Result<std::string> SearchError::MarshalJSON() const {
  return MarshalRecord([this] { return SearchJson(*this, true); });
}

std::string ViewError::Message() const {
  return TextWithContext(InnerError, [this] { return ViewJson(*this, false); });
}
base::Result<std::string> ViewError::MarshalJSON() const {
  return MarshalRecord([this] { return ViewJson(*this, true); });
}

}  // namespace hdsdk
