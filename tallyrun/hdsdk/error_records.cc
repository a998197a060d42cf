#include "hdsdk/error_records.h"

#include "base/text.h"
#include "hdcore/http_request.h"
#include "hdsdk/json_text.h"
#include "hdsdk/logging.h"

namespace hdsdk {
namespace {

OrderedJson GenericJson(const GenericError& e, bool with_msg) {
  OrderedJson j = OrderedJson::object();
  if (with_msg) OptMsg(j, e.InnerError);
  if (!e.Context.empty()) {
    // std::map iterates in ascending byte order of the keys.
    OrderedJson ctx = OrderedJson::object();
    for (const auto& [key, value] : e.Context) ctx[key] = OrderedJson::parse(value);
    j["context"] = std::move(ctx);
  }
  return j;
}

OrderedJson HTTPJson(const HTTPError& e, bool with_msg) {
  OrderedJson j = OrderedJson::object();
  if (with_msg) OptMsg(j, e.InnerError);
  OptText(j, "unique_id", e.UniqueID);
  OptText(j, "endpoint", e.Endpoint);
  OptReasons(j, e.RetryReasons);
  OptNumber(j, "retry_attempts", e.RetryAttempts);
  OptText(j, "error_text", e.ErrorText);
  OptNumber(j, "status_code", e.StatusCode);
  return j;
}

OrderedJson KeyValueJson(const KeyValueError& e, bool with_msg) {
  OrderedJson j = OrderedJson::object();
  if (with_msg) OptMsg(j, e.InnerError);
  OptNumber(j, "status_code", e.StatusCode);
  // The key's bytes as they are, escaped where they are not UTF-8, so that
  // a search for the key finds the record.
  OptText(j, "document_id", base::EscapeInvalidUTF8(e.DocumentID));
  OptText(j, "bucket", e.BucketName);
  OptText(j, "scope", e.ScopeName);
  OptText(j, "collection", e.CollectionName);
  OptNumber(j, "collection_id", e.CollectionID);
  OptText(j, "error_name", e.ErrorName);
  OptText(j, "error_description", e.ErrorDescription);
  OptNumber(j, "opaque", e.Opaque);
  OptText(j, "context", e.Context);
  OptText(j, "ref", e.Ref);
  OptReasons(j, e.RetryReasons);
  OptNumber(j, "retry_attempts", e.RetryAttempts);
  OptText(j, "last_dispatched_to", e.LastDispatchedTo);
  OptText(j, "last_dispatched_from", e.LastDispatchedFrom);
  OptText(j, "last_connection_id", e.LastConnectionID);
  return j;
}

OrderedJson TimeoutJson(const TimeoutError& e, bool with_msg) {
  OrderedJson j = OrderedJson::object();
  if (with_msg) OptMsg(j, e.InnerError);
  OptText(j, "operation_id", e.OperationID);
  OptText(j, "opaque", e.Opaque);
  OptNumber(j, "time_observed", static_cast<uint64_t>(e.TimeObserved.count() / 1000));
  OptReasons(j, e.RetryReasons);
  OptNumber(j, "retry_attempts", e.RetryAttempts);
  OptText(j, "last_dispatched_to", e.LastDispatchedTo);
  OptText(j, "last_dispatched_from", e.LastDispatchedFrom);
  OptText(j, "last_connection_id", e.LastConnectionID);
  return j;
}

}  // namespace

base::Error MakeInvalidArgumentsError(std::string message) {
  return base::Make<InvalidArgumentsError>(std::move(message));
}

std::string GenericError::Message() const {
  return TextWithContext(InnerError, [this] { return GenericJson(*this, false); });
}
base::Result<std::string> GenericError::MarshalJSON() const {
  return MarshalRecord([this] { return GenericJson(*this, true); });
}

std::string HTTPError::Message() const {
  return TextWithContext(InnerError, [this] { return HTTPJson(*this, false); });
}
base::Result<std::string> HTTPError::MarshalJSON() const {
  return MarshalRecord([this] { return HTTPJson(*this, true); });
}

std::string KeyValueError::Message() const {
  return TextWithContext(InnerError, [this] { return KeyValueJson(*this, false); });
}
base::Result<std::string> KeyValueError::MarshalJSON() const {
  return MarshalRecord([this] { return KeyValueJson(*this, true); });
}

std::string TimeoutError::Message() const {
  return TextWithContext(InnerError, [this] { return TimeoutJson(*this, false); });
}
base::Result<std::string> TimeoutError::MarshalJSON() const {
  return MarshalRecord([this] { return TimeoutJson(*this, true); });
}

base::Error MakeGenericHTTPError(base::Error err, const hdcore::HTTPRequest* req,
                                 const hdcore::HTTPResponse* resp) {
  if (!err) {
    LogExf(LogError, 1, "makeGenericHTTPError got an empty error");
    err = base::New("unknown error");
  }
  HTTPError out;
  out.InnerError = std::move(err);
  if (req != nullptr) out.UniqueID = req->UniqueID;
  if (resp != nullptr) {
    out.Endpoint = resp->Endpoint;
    out.StatusCode = static_cast<uint32_t>(resp->StatusCode);
  }
  return base::Make<HTTPError>(std::move(out));
}

}  // namespace hdsdk
