#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "hdsdk/error_records.h"

// The error records of the query, analytics, search and view services. Each
// reads "<inner text> | <JSON of the other fields>" and unwraps to its
// InnerError; MarshalJSON adds "msg" and leaves out "error_text" (search
// keeps it).
namespace hdsdk {

struct QueryErrorDesc {
  uint32_t Code = 0;
  std::string Message;
  bool Retry = false;
  std::string Reason;  // a JSON object's text, empty for none
  // "code", "message", "retry" (when true), "reason" (when set).
  base::Result<std::string> MarshalJSON() const;
};

struct AnalyticsErrorDesc {
  uint32_t Code = 0;
  std::string Message;
};

// Query and analytics failures; Desc is the service's error entry. Keys:
// "statement", "client_context_id", "errors", "endpoint", "retry_reasons",
// "retry_attempts", "error_text", "http_status_code". Query entries write
// "code", "message", "retry", "reason"; analytics entries "Code", "Message".
template <typename Desc>
class StatementError : public base::ErrorInfo, public JsonMarshaler {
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
  int HTTPStatusCode = 0;
};

using QueryError = StatementError<QueryErrorDesc>;
using AnalyticsError = StatementError<AnalyticsErrorDesc>;
extern template class StatementError<QueryErrorDesc>;
extern template class StatementError<AnalyticsErrorDesc>;

// Keys: "index_name", "query", "error_text" (always), "endpoint",
// "retry_reasons", "retry_attempts", "http_status_code".
class SearchError : public base::ErrorInfo, public JsonMarshaler {
 public:
  std::string Message() const override;
  std::vector<base::Error> Causes() const override { return {InnerError}; }
  base::Result<std::string> MarshalJSON() const override;

  base::Error InnerError;
  std::string Query;  // a JSON value's text, empty for none
  std::string Endpoint;
  std::vector<RetryReason> RetryReasons;
  uint32_t RetryAttempts = 0;
  std::string ErrorText;
  std::string IndexName;
  int HTTPStatusCode = 0;
};

struct ViewErrorDesc {
  std::string SourceNode;
  std::string Message;
};

// Keys: "design_document_name", "view_name", "errors" (entries "SourceNode"
// and "Message"), "endpoint", "retry_reasons", "retry_attempts",
// "error_text", "http_status_code".
class ViewError : public base::ErrorInfo, public JsonMarshaler {
 public:
  std::string Message() const override;
  std::vector<base::Error> Causes() const override { return {InnerError}; }
  base::Result<std::string> MarshalJSON() const override;

  base::Error InnerError;
  std::string DesignDocumentName;
  std::string ViewName;
  std::vector<ViewErrorDesc> Errors;
  std::string Endpoint;
  std::vector<RetryReason> RetryReasons;
  uint32_t RetryAttempts = 0;
  std::string ErrorText;
  int HTTPStatusCode = 0;
};

}  // namespace hdsdk
