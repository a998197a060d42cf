#include "hdcore/error_records.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "hdcore/errors.h"
#include "hdcore/logging.h"
#include "hdcore/memd/codes.h"

namespace hdcore {
namespace {

using Json = nlohmann::ordered_json;

Json Reasons(const std::vector<RetryReason>& reasons) {
  Json out = Json::array();
  for (const auto& r : reasons) out.push_back(r.Description());
  return out;
}

// Sets `key` unless the value is empty, zero or false.
void Opt(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
template <typename T>
void OptNum(Json& j, const char* key, T v) {
  if (v != 0) j[key] = v;
}
void OptReasons(Json& j, const std::vector<RetryReason>& reasons) {
  if (!reasons.empty()) j["retry_reasons"] = Reasons(reasons);
}
void OptMsg(Json& j, const base::Error& inner) {
  if (inner) Opt(j, "msg", inner.Message());
}

base::Result<std::string> Dump(const Json& j) {
  try {
    return j.dump();
  } catch (const std::exception& e) {
    return base::New(e.what());
  }
}

// Parses a raw JSON text held in a record (search queries, error reasons).
Json Raw(const std::string& text) { return Json::parse(text); }

// "inner | {json}" for the records whose text carries their context.
std::string WithContext(const base::Error& inner, const std::function<Json()>& build) {
  std::string json;
  try {
    json = build().dump();
  } catch (const std::exception& e) {
    LogExf(LogError, 1, "failed to serialize error to json: {}", e.what());
  }
  return inner.Message() + " | " + json;
}

Json DescsJson(const std::vector<DQLErrorDesc>& errors) {
  Json out = Json::array();
  for (const auto& e : errors) {
    Json d;
    d["code"] = e.Code;
    d["message"] = e.Message;
    if (e.Retry) d["retry"] = true;
    if (!e.Reason.empty()) d["reason"] = Raw(e.Reason);
    out.push_back(std::move(d));
  }
  return out;
}

Json DescsJson(const std::vector<AnalyticsErrorDesc>& errors) {
  Json out = Json::array();
  for (const auto& e : errors) out.push_back(Json{{"Code", e.Code}, {"Message", e.Message}});
  return out;
}

Json ViewErrors(const std::vector<ViewQueryErrorDesc>& errors) {
  Json out = Json::array();
  for (const auto& e : errors) {
    out.push_back(Json{{"SourceNode", e.SourceNode}, {"Message", e.Message}});
  }
  return out;
}

Json KeyValueJson(const KeyValueError& e, bool with_msg) {
  Json j = Json::object();
  if (with_msg) OptMsg(j, e.InnerError);
  OptNum(j, "status_code", e.StatusCode);
  Opt(j, "document_key", base::EscapeInvalidUTF8(e.DocumentKey));
  Opt(j, "bucket", e.BucketName);
  Opt(j, "scope", e.ScopeName);
  Opt(j, "collection", e.CollectionName);
  OptNum(j, "collection_id", e.CollectionID);
  Opt(j, "error_name", e.ErrorName);
  Opt(j, "error_description", e.ErrorDescription);
  OptNum(j, "opaque", e.Opaque);
  Opt(j, "context", e.Context);
  Opt(j, "ref", e.Ref);
  OptReasons(j, e.RetryReasons);
  OptNum(j, "retry_attempts", e.RetryAttempts);
  Opt(j, "last_dispatched_to", e.LastDispatchedTo);
  Opt(j, "last_dispatched_from", e.LastDispatchedFrom);
  Opt(j, "last_connection_id", e.LastConnectionID);
  return j;
}

Json HTTPJson(const HTTPError& e, bool with_msg) {
  Json j = Json::object();
  if (with_msg) OptMsg(j, e.InnerError);
  Opt(j, "unique_id", e.UniqueID);
  Opt(j, "endpoint", e.Endpoint);
  OptReasons(j, e.RetryReasons);
  OptNum(j, "retry_attempts", e.RetryAttempts);
  return j;
}

// The shared form of the query, analytics and view records: two naming
// fields, then the service's error entries and the common request fields.
template <typename E>
Json ServiceJson(const E& e, bool with_msg, const char* key1, const std::string& value1,
                 const char* key2, const std::string& value2, Json errors) {
  Json j = Json::object();
  if (with_msg) OptMsg(j, e.InnerError);
  Opt(j, key1, value1);
  Opt(j, key2, value2);
  if (!e.Errors.empty()) j["errors"] = std::move(errors);
  Opt(j, "endpoint", e.Endpoint);
  OptReasons(j, e.RetryReasons);
  OptNum(j, "retry_attempts", e.RetryAttempts);
  if (!with_msg) Opt(j, "error_text", e.ErrorText);
  OptNum(j, "status_code", e.HTTPResponseCode);
  return j;
}

template <typename E>
Json QueryJson(const E& e, bool with_msg) {
  return ServiceJson(e, with_msg, "statement", e.Statement, "client_context_id", e.ClientContextID,
                     DescsJson(e.Errors));
}

Json ViewJson(const ViewError& e, bool with_msg) {
  return ServiceJson(e, with_msg, "design_document_name", e.DesignDocumentName, "view_name",
                     e.ViewName, ViewErrors(e.Errors));
}

Json SearchJson(const SearchError& e, bool with_msg) {
  Json j = Json::object();
  if (with_msg) OptMsg(j, e.InnerError);
  Opt(j, "index_name", e.IndexName);
  if (!e.Query.empty()) j["query"] = Raw(e.Query);
  j["error_text"] = e.ErrorText;
  OptNum(j, "status_code", e.HTTPResponseCode);
  Opt(j, "endpoint", e.Endpoint);
  OptReasons(j, e.RetryReasons);
  OptNum(j, "retry_attempts", e.RetryAttempts);
  return j;
}

// An absent cause is written as null.
Json CauseJson(const base::Error& cause) {
  if (!cause) return nullptr;
  const std::string text = MarshalErrorToJSON(cause);
  if (text.empty()) return nullptr;
  return Json::parse(text);
}

Json Generic(const base::Error& err) {
  if (!err) return nullptr;
  const base::ErrorInfo* info = err.info();
  if (const auto* m = dynamic_cast<const JsonMarshaler*>(info)) {
    if (const auto* t = dynamic_cast<const TimeoutError*>(info)) {
      Json j;
      j["InnerError"] = Generic(t->InnerError);
      j["OperationID"] = t->OperationID;
      j["Opaque"] = t->Opaque;
      j["TimeObserved"] = t->TimeObserved.count();
      j["RetryReasons"] = t->RetryReasons.empty() ? Json(nullptr) : Reasons(t->RetryReasons);
      j["RetryAttempts"] = t->RetryAttempts;
      j["LastDispatchedTo"] = t->LastDispatchedTo;
      j["LastDispatchedFrom"] = t->LastDispatchedFrom;
      j["LastConnectionID"] = t->LastConnectionID;
      Json units = nullptr;
      if (const auto& ru = t->Internal.resource_units) {
        units = Json{{"ReadUnits", ru->ReadUnits}, {"WriteUnits", ru->WriteUnits}};
      }
      j["Internal"] = Json{{"ResourceUnits", units}};
      return j;
    }
    auto text = m->MarshalJSON();
    if (!text.ok()) throw std::runtime_error(text.error().Message());
    return Json::parse(*text);
  }
  if (const auto* nc = dynamic_cast<const NcError*>(info)) {
    return Json{{"InnerError", Generic(nc->InnerError)}};
  }
  if (const auto* dw = dynamic_cast<const DwError*>(info)) {
    return Json{{"InnerError", Generic(dw->InnerError)}, {"Message", dw->Msg}};
  }
  if (const auto* w = dynamic_cast<const WrappedError*>(info)) {
    return Json{{"Message", w->Msg}, {"InnerError", Generic(w->InnerError)}};
  }
  if (const auto* s = dynamic_cast<const SubDocumentError*>(info)) {
    return Json{{"InnerError", Generic(s->InnerError)}, {"Index", s->Index}};
  }
  if (const auto* u = dynamic_cast<const UnknownKvStatusCodeError*>(info)) {
    (void)u;
    return Json::object();
  }
  return Json::object();
}

}  // namespace

base::Error WrapError(base::Error err, std::string message) {
  return base::Make<WrappedError>(std::move(message), std::move(err));
}

std::string UnknownKvStatusCodeError::Message() const { return memd::StatusText(code); }

std::string SubDocumentError::Message() const {
  return fmt::format("sub-document error at index {}: {}", Index, InnerError.Message());
}

std::string KeyValueError::Message() const {
  return WithContext(InnerError, [this] { return KeyValueJson(*this, false); });
}
base::Result<std::string> KeyValueError::MarshalJSON() const {
  return Dump(KeyValueJson(*this, true));
}

std::string TimeoutError::Message() const {
  TimeoutError copy = *this;
  const std::string json = SerializeError(base::Make<TimeoutError>(std::move(copy)));
  return InnerError.Message() + " | " + json;
}

base::Result<std::string> TimeoutError::MarshalJSON() const {
  Json j = Json::object();
  Opt(j, "s", OperationID);
  Opt(j, "i", Opaque);
  OptNum(j, "t", TimeObserved.count() / 1000);
  if (!RetryReasons.empty()) j["rr"] = Reasons(RetryReasons);
  OptNum(j, "ra", RetryAttempts);
  Opt(j, "r", LastDispatchedTo);
  Opt(j, "l", LastDispatchedFrom);
  Opt(j, "c", LastConnectionID);
  return Dump(j);
}

base::Error TimeoutError::UnmarshalJSON(std::string_view data) {
  try {
    const Json j = Json::parse(data);
    if (!j.is_object()) return base::New("json: cannot unmarshal non-object into TimeoutError");
    if (j.contains("rr") && !j["rr"].is_null() && !j["rr"].empty()) {
      return base::New("json: cannot unmarshal string into a retry reason");
    }
    TimeoutError next = *this;
    next.InnerError = base::Error();
    next.OperationID = j.value("s", std::string());
    next.Opaque = j.value("i", std::string());
    next.TimeObserved = std::chrono::nanoseconds(j.value("t", int64_t{0}) * 1000);
    next.RetryReasons.clear();
    next.RetryAttempts = j.value("ra", uint32_t{0});
    next.LastDispatchedTo = j.value("r", std::string());
    next.LastDispatchedFrom = j.value("l", std::string());
    next.LastConnectionID = j.value("c", std::string());
    *this = std::move(next);
    return base::Error();
  } catch (const std::exception& e) {
    return base::New(e.what());
  }
}

std::string HTTPError::Message() const {
  return WithContext(InnerError, [this] { return HTTPJson(*this, false); });
}
base::Result<std::string> HTTPError::MarshalJSON() const { return Dump(HTTPJson(*this, true)); }

template <typename Desc>
std::string QueryError<Desc>::Message() const {
  return WithContext(InnerError, [this] { return QueryJson(*this, false); });
}

template <typename Desc>
base::Result<std::string> QueryError<Desc>::MarshalJSON() const {
  try {
    return Dump(QueryJson(*this, true));
  } catch (const std::exception& e) {
    return base::New(e.what());
  }
}

template class QueryError<DQLErrorDesc>;
template class QueryError<AnalyticsErrorDesc>;

std::string ViewError::Message() const {
  return WithContext(InnerError, [this] { return ViewJson(*this, false); });
}
base::Result<std::string> ViewError::MarshalJSON() const { return Dump(ViewJson(*this, true)); }

std::string SearchError::Message() const {
  return WithContext(InnerError, [this] { return SearchJson(*this, false); });
}
base::Result<std::string> SearchError::MarshalJSON() const {
  try {
    return Dump(SearchJson(*this, true));
  } catch (const std::exception& e) {
    return base::New(e.what());
  }
}

std::string TransactionErrorReasonString(uint8_t reason) {
  switch (reason) {
    case 1:
      return "failed";
    case 2:
      return "expired";
    case 3:
      return "commit_ambiguous";
    case 4:
      return "failed_post_commit";
  }
  return fmt::format("unknown:{}", reason);
}

std::string TransactionOperationFailedError::Message() const {
  std::string out = fmt::format(
      "transaction operation failed | shouldRetry:{}, shouldRollback:{}, shouldRaise:{}, "
      "class:{}",
      !shouldNotRetry, !shouldNotRollback, shouldRaise, errorClass);
  if (errorCause) out += " | " + errorCause.Message();
  return out;
}

base::Result<std::string> TransactionOperationFailedError::MarshalJSON() const {
  Json j;
  j["retry"] = !shouldNotRetry;
  j["rollback"] = !shouldNotRollback;
  j["raise"] = TransactionErrorReasonString(shouldRaise);
  j["cause"] = CauseJson(errorCause);
  return Dump(j);
}

std::string AggregateError::Message() const {
  std::string out = "[";
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) out += ", ";
    out += errors[i].Message();
  }
  return out + "]";
}

bool AggregateError::Is(const base::Error& target) const {
  for (const auto& e : errors) {
    if (base::Is(e, target)) return true;
  }
  return false;
}

base::Result<std::string> AggregateError::MarshalJSON() const {
  Json j = Json::array();
  for (const auto& e : errors) j.push_back(CauseJson(e));
  return Dump(j);
}

std::string WriteWriteConflictError::Message() const {
  std::string out = fmt::format("write write conflict | bucket:{}, scope:{}, collection:{}, key:{}",
                                BucketName, ScopeName, CollectionName, DocumentKey);
  if (Source) out += " | " + Source.Message();
  return out;
}
std::vector<base::Error> WriteWriteConflictError::Causes() const {
  if (!Source) return {};
  return {Source};
}
bool WriteWriteConflictError::Is(const base::Error& target) const {
  return target == ErrWriteWriteConflict;
}
base::Result<std::string> WriteWriteConflictError::MarshalJSON() const {
  Json j;
  j["msg"] = "write write conflict";
  j["cause"] = CauseJson(Source);
  j["bucket"] = BucketName;
  j["scope"] = ScopeName;
  j["collection"] = CollectionName;
  j["document_key"] = base::EscapeInvalidUTF8(DocumentKey);
  return Dump(j);
}

std::string BasicRetypedError::Message() const {
  std::string out = ErrType.Message();
  if (Source) out += " | " + Source.Message();
  return out;
}
std::vector<base::Error> BasicRetypedError::Causes() const {
  if (!Source) return {};
  return {Source};
}
bool BasicRetypedError::Is(const base::Error& target) const { return base::Is(ErrType, target); }
base::Result<std::string> BasicRetypedError::MarshalJSON() const {
  Json j;
  j["msg"] = ErrType.Message();
  j["cause"] = CauseJson(Source);
  return Dump(j);
}

std::string ForwardCompatError::Message() const {
  return fmt::format("forward compatibility error | bucket:{}, scope:{}, collection:{}, key:{}",
                     BucketName, ScopeName, CollectionName, DocumentKey);
}
std::vector<base::Error> ForwardCompatError::Causes() const {
  return {ErrForwardCompatibilityFailure};
}
base::Result<std::string> ForwardCompatError::MarshalJSON() const {
  Json j = Json::object();
  Opt(j, "bucket", BucketName);
  Opt(j, "scope", ScopeName);
  Opt(j, "collection", CollectionName);
  Opt(j, "document_key", base::EscapeInvalidUTF8(DocumentKey));
  j["msg"] = "forward compatibility error";
  return Dump(j);
}

std::string MarshalErrorToJSON(const base::Error& err) {
  if (const auto* m = dynamic_cast<const JsonMarshaler*>(err.info())) {
    auto out = m->MarshalJSON();
    if (out.ok()) return *out;
  }
  try {
    return Json(err.Message()).dump();
  } catch (const std::exception& e) {
    LogExf(LogWarn, 1, "Failed to marshal error: {}", e.what());
    return "";
  }
}

std::string SerializeError(const base::Error& err) {
  try {
    return Generic(err).dump();
  } catch (const std::exception& e) {
    LogExf(LogError, 1, "failed to serialize error to json: {}", e.what());
    return "";
  }
}

}  // namespace hdcore
