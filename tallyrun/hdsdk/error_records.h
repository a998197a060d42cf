#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "hdcore/error_records.h"
#include "hdsdk/errors.h"

namespace hdcore {
struct HTTPRequest;
struct HTTPResponse;
}  // namespace hdcore

// The SDK's general error records. Each unwraps (base::Error causes) to its
// InnerError, so base::Is still finds the error value inside. The records
// with a JSON form read "<inner text> | <JSON of the other fields>"; their
// JSON leaves out empty fields and escapes <, > and & in texts.
namespace hdsdk {

// Records with a JSON form of their own, as the core has them.
using JsonMarshaler = hdcore::JsonMarshaler;

// "message: inner".
using WrappedError = hdcore::WrappedError;
using hdcore::WrapError;

// "invalid arguments: <message>"; always matches ErrInvalidArgument.
class InvalidArgumentsError : public base::ErrorInfo {
 public:
  explicit InvalidArgumentsError(std::string message) : message(std::move(message)) {}
  std::string Message() const override { return "invalid arguments: " + message; }
  std::vector<base::Error> Causes() const override { return {ErrInvalidArgument}; }
  std::string message;
};

base::Error MakeInvalidArgumentsError(std::string message);

// An error with free-form context. JSON: "msg", "context".
class GenericError : public base::ErrorInfo, public JsonMarshaler {
 public:
  std::string Message() const override;
  std::vector<base::Error> Causes() const override { return {InnerError}; }
  base::Result<std::string> MarshalJSON() const override;

  base::Error InnerError;
  // Key to a JSON value's text; written in ascending key order.
  std::map<std::string, std::string> Context;
};

// A failed request to one of the cluster's HTTP services. JSON: "msg",
// "unique_id", "endpoint", "retry_reasons", "retry_attempts", "error_text",
// "status_code".
class HTTPError : public base::ErrorInfo, public JsonMarshaler {
 public:
  std::string Message() const override;
  std::vector<base::Error> Causes() const override { return {InnerError}; }
  base::Result<std::string> MarshalJSON() const override;

  base::Error InnerError;
  std::string UniqueID;
  std::string Endpoint;
  std::vector<RetryReason> RetryReasons;
  uint32_t RetryAttempts = 0;
  std::string ErrorText;  // the response body of a failed management request
  uint32_t StatusCode = 0;
};

// A failed key-value operation. JSON: "msg", "status_code", "document_id",
// "bucket", "scope", "collection", "collection_id", "error_name",
// "error_description", "opaque", "context", "ref", "retry_reasons",
// "retry_attempts", "last_dispatched_to", "last_dispatched_from",
// "last_connection_id".
class KeyValueError : public base::ErrorInfo, public JsonMarshaler {
 public:
  std::string Message() const override;
  std::vector<base::Error> Causes() const override { return {InnerError}; }
  base::Result<std::string> MarshalJSON() const override;

  base::Error InnerError;
  uint16_t StatusCode = 0;
  std::string DocumentID;
  std::string BucketName;
  std::string ScopeName;
  std::string CollectionName;
  uint32_t CollectionID = 0;
  std::string ErrorName;
  std::string ErrorDescription;
  uint32_t Opaque = 0;
  std::string Context;
  std::string Ref;
  std::vector<RetryReason> RetryReasons;
  uint32_t RetryAttempts = 0;
  std::string LastDispatchedTo;
  std::string LastDispatchedFrom;
  std::string LastConnectionID;
};

// An operation that ran out of time. JSON: "msg", "operation_id", "opaque",
// "time_observed" (whole microseconds), "retry_reasons", "retry_attempts",
// "last_dispatched_to", "last_dispatched_from", "last_connection_id".
class TimeoutError : public base::ErrorInfo, public JsonMarshaler {
 public:
  std::string Message() const override;
  std::vector<base::Error> Causes() const override { return {InnerError}; }
  base::Result<std::string> MarshalJSON() const override;

  base::Error InnerError;  // ErrTimeout, ErrAmbiguousTimeout or ErrUnambiguousTimeout
  std::string OperationID;
  std::string Opaque;  // decimal text
  std::chrono::nanoseconds TimeObserved{0};
  std::vector<RetryReason> RetryReasons;
  uint32_t RetryAttempts = 0;
  std::string LastDispatchedTo;
  std::string LastDispatchedFrom;
  std::string LastConnectionID;
  // Why the operation could not be sent, beside the fields above; neither
  // the text nor the JSON form shows it. kLastConnectionError: the last
  // failure to connect (a refused port, a TLS verification, the server's
  // refusal) while the operation waited for a connection.
  std::map<std::string, std::string> Context;
  static constexpr const char* kLastConnectionError = "last_connection_error";
};

// The HTTPError of a core HTTP request that failed; `req` and `resp` may be
// null. A missing error becomes "unknown error", with an error-level log.
base::Error MakeGenericHTTPError(base::Error err, const hdcore::HTTPRequest* req,
                                 const hdcore::HTTPResponse* resp);

}  // namespace hdsdk
