#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "hdcore/retry.h"

// Error records that carry context around the core's fixed values. Each
// unwraps (base::Error causes) as noted, so base::Is still finds the value.
namespace hdcore {

// Records with a JSON form of their own.
class JsonMarshaler {
 public:
  virtual ~JsonMarshaler() = default;
  virtual base::Result<std::string> MarshalJSON() const = 0;
};

// Read and write units a request gathered.
struct ResourceUnits {
  uint32_t ReadUnits = 0;
  uint32_t WriteUnits = 0;
};

struct ErrorInternal {
  std::shared_ptr<const ResourceUnits> resource_units;  // never written to JSON
};

// A fixed value handed out by the core: same text, unwraps to it.
class NcError : public base::ErrorInfo {
 public:
  explicit NcError(base::Error inner) : InnerError(std::move(inner)) {}
  std::string Message() const override { return InnerError.Message(); }
  std::vector<base::Error> Causes() const override { return {InnerError}; }
  base::Error InnerError;
};

// A derived fixed value: its own text, unwraps to a broader value.
class DwError : public base::ErrorInfo {
 public:
  DwError(base::Error inner, std::string message)
      : InnerError(std::move(inner)), Msg(std::move(message)) {}
  std::string Message() const override { return Msg; }
  std::vector<base::Error> Causes() const override { return {InnerError}; }
  base::Error InnerError;
  std::string Msg;
};

// "message: inner".
class WrappedError : public base::ErrorInfo {
 public:
  WrappedError(std::string message, base::Error inner)
      : Msg(std::move(message)), InnerError(std::move(inner)) {}
  std::string Message() const override { return Msg + ": " + InnerError.Message(); }
  std::vector<base::Error> Causes() const override { return {InnerError}; }
  std::string Msg;
  base::Error InnerError;
};

base::Error WrapError(base::Error err, std::string message);

// A failing status without an error value of its own.
class UnknownKvStatusCodeError : public base::ErrorInfo {
 public:
  explicit UnknownKvStatusCodeError(uint16_t code) : code(code) {}
  std::string Message() const override;
  uint16_t code;
};

class SubDocumentError : public base::ErrorInfo {
 public:
  std::string Message() const override;
  std::vector<base::Error> Causes() const override { return {InnerError}; }
  base::Error InnerError;
  int Index = 0;
};

class KeyValueError : public base::ErrorInfo, public JsonMarshaler {
 public:
  std::string Message() const override;
  std::vector<base::Error> Causes() const override { return {InnerError}; }
  base::Result<std::string> MarshalJSON() const override;

  base::Error InnerError;
  uint16_t StatusCode = 0;
  std::string DocumentKey;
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
  ErrorInternal Internal;
};

class TimeoutError : public base::ErrorInfo, public JsonMarshaler {
 public:
  std::string Message() const override;
  std::vector<base::Error> Causes() const override { return {InnerError}; }
  // The compact form: "s", "i", "t" (microseconds), "rr", "ra", "r", "l", "c".
  base::Result<std::string> MarshalJSON() const override;
  // Reads the compact form; on failure the record is unchanged. Retry
  // reasons cannot be read back, so a non-empty "rr" fails.
  base::Error UnmarshalJSON(std::string_view data);

  base::Error InnerError;
  std::string OperationID;
  std::string Opaque;
  std::chrono::nanoseconds TimeObserved{0};
  std::vector<RetryReason> RetryReasons;
  uint32_t RetryAttempts = 0;
  std::string LastDispatchedTo;
  std::string LastDispatchedFrom;
  std::string LastConnectionID;
  ErrorInternal Internal;
  // Why the request could not be sent, beside the fields above, by key;
  // neither the text nor the JSON form shows it. The SDK's record takes it
  // over.
  std::map<std::string, std::string> Context;
};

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
};

struct DQLErrorDesc {
  uint32_t Code = 0;
  std::string Message;
  bool Retry = false;
  std::string Reason;  // a JSON object's text, empty for none
};

struct AnalyticsErrorDesc {
  uint32_t Code = 0;
  std::string Message;
};

struct ViewQueryErrorDesc {
  std::string SourceNode;
  std::string Message;
};

// Query and analytics failures; Desc is the service's error entry.
template <typename Desc>
class QueryError : public base::ErrorInfo, public JsonMarshaler {
 public:
  std::string Message() const override;
  std::vector<base::Error> Causes() const override { return {InnerError}; }
  base::Result<std::string> MarshalJSON() const override;

  base::Error InnerError;
  std::string Statement;
  std::string ClientContextID;
  std::vector<Desc> Errors;
  std::string Endpoint;
  std::vector<RetryReason> RetryReasons;
  uint32_t RetryAttempts = 0;
  std::string ErrorText;
  int HTTPResponseCode = 0;
};

using DQLError = QueryError<DQLErrorDesc>;
using AnalyticsError = QueryError<AnalyticsErrorDesc>;
extern template class QueryError<DQLErrorDesc>;
extern template class QueryError<AnalyticsErrorDesc>;

class ViewError : public base::ErrorInfo, public JsonMarshaler {
 public:
  std::string Message() const override;
  std::vector<base::Error> Causes() const override { return {InnerError}; }
  base::Result<std::string> MarshalJSON() const override;

  base::Error InnerError;
  std::string DesignDocumentName;
  std::string ViewName;
  std::vector<ViewQueryErrorDesc> Errors;
  std::string Endpoint;
  std::vector<RetryReason> RetryReasons;
  uint32_t RetryAttempts = 0;
  std::string ErrorText;
  int HTTPResponseCode = 0;
};

class SearchError : public base::ErrorInfo, public JsonMarshaler {
 public:
  std::string Message() const override;
  std::vector<base::Error> Causes() const override { return {InnerError}; }
  base::Result<std::string> MarshalJSON() const override;

  base::Error InnerError;
  std::string IndexName;
  std::string Query;  // a JSON value's text, empty for none
  std::string ErrorText;
  int HTTPResponseCode = 0;
  std::string Endpoint;
  std::vector<RetryReason> RetryReasons;
  uint32_t RetryAttempts = 0;
};

// Raised by transaction attempts. Its cause is deliberately not a base::Is
// cause: it is reached only through InternalUnwrap.
class TransactionOperationFailedError : public base::ErrorInfo, public JsonMarshaler {
 public:
  std::string Message() const override;
  base::Result<std::string> MarshalJSON() const override;
  bool Retry() const { return !shouldNotRetry; }
  bool Rollback() const { return !shouldNotRollback; }
  uint8_t ToRaise() const { return shouldRaise; }
  uint8_t ErrorClass() const { return errorClass; }
  const base::Error& InternalUnwrap() const { return errorCause; }

  bool shouldNotRetry = false;
  bool shouldNotRollback = false;
  base::Error errorCause;
  uint8_t shouldRaise = 0;
  uint8_t errorClass = 0;
};

// "failed", "expired", "commit_ambiguous", "failed_post_commit".
std::string TransactionErrorReasonString(uint8_t reason);

// Several errors; matches any member's kind but unwraps to none of them.
class AggregateError : public base::ErrorInfo, public JsonMarshaler {
 public:
  explicit AggregateError(std::vector<base::Error> errors) : errors(std::move(errors)) {}
  std::string Message() const override;
  bool Is(const base::Error& target) const override;
  base::Result<std::string> MarshalJSON() const override;
  std::vector<base::Error> errors;
};

class WriteWriteConflictError : public base::ErrorInfo, public JsonMarshaler {
 public:
  std::string Message() const override;
  std::vector<base::Error> Causes() const override;
  bool Is(const base::Error& target) const override;
  base::Result<std::string> MarshalJSON() const override;
  std::string BucketName;
  std::string ScopeName;
  std::string CollectionName;
  std::string DocumentKey;
  base::Error Source;
};

class BasicRetypedError : public base::ErrorInfo, public JsonMarshaler {
 public:
  std::string Message() const override;
  std::vector<base::Error> Causes() const override;
  bool Is(const base::Error& target) const override;
  base::Result<std::string> MarshalJSON() const override;
  base::Error ErrType;
  base::Error Source;
};

class ForwardCompatError : public base::ErrorInfo, public JsonMarshaler {
 public:
  std::string Message() const override;
  std::vector<base::Error> Causes() const override;
  base::Result<std::string> MarshalJSON() const override;
  std::string BucketName;
  std::string ScopeName;
  std::string CollectionName;
  std::string DocumentKey;
};

class ClassifiedError : public base::ErrorInfo {
 public:
  std::string Message() const override { return Source.Message(); }
  std::vector<base::Error> Causes() const override { return {Source}; }
  base::Error Source;
  uint8_t Class = 0;
};

// The error's own JSON form when it has one that succeeds, else its text as
// a JSON string; "" when even that fails.
std::string MarshalErrorToJSON(const base::Error& err);
// The generic JSON form: records as objects of their fields, plain values as
// {}, records with a JSON form of their own through it.
std::string SerializeError(const base::Error& err);

}  // namespace hdcore
