#include "hdsdk/error_translation.h"

#include "hdcore/error_records.h"
#include "hdsdk/error_records.h"
#include "hdsdk/errors.h"
#include "hdsdk/retry.h"
#include "hdsdk/service_errors.h"

namespace hdsdk {
namespace {

// Code of the query service for a statement that must run under a scope.
constexpr uint32_t kScopeRequiredCode = 1197;

// The request fields every service record shares.
template <typename Sdk, typename Core>
void CopyServiceFields(const Core& c, Sdk& e) {
  e.InnerError = c.InnerError;
  e.Endpoint = c.Endpoint;
  e.RetryReasons = TranslateCoreRetryReasons(c.RetryReasons);
  e.RetryAttempts = c.RetryAttempts;
  e.ErrorText = c.ErrorText;
  e.HTTPStatusCode = c.HTTPResponseCode;
}

base::Error FromKeyValue(const hdcore::KeyValueError& c) {
  KeyValueError e;
  e.InnerError = c.InnerError;
  e.StatusCode = c.StatusCode;
  e.DocumentID = c.DocumentKey;
  e.BucketName = c.BucketName;
  e.ScopeName = c.ScopeName;
  e.CollectionName = c.CollectionName;
  e.CollectionID = c.CollectionID;
  e.ErrorName = c.ErrorName;
  e.ErrorDescription = c.ErrorDescription;
  e.Opaque = c.Opaque;
  e.Context = c.Context;
  e.Ref = c.Ref;
  e.RetryReasons = TranslateCoreRetryReasons(c.RetryReasons);
  e.RetryAttempts = c.RetryAttempts;
  e.LastDispatchedTo = c.LastDispatchedTo;
  e.LastDispatchedFrom = c.LastDispatchedFrom;
  e.LastConnectionID = c.LastConnectionID;
  return base::Make<KeyValueError>(std::move(e));
}

base::Error FromView(const hdcore::ViewError& c) {
  ViewError e;
  CopyServiceFields(c, e);
  e.DesignDocumentName = c.DesignDocumentName;
  e.ViewName = c.ViewName;
  for (const auto& d : c.Errors) e.Errors.push_back({d.SourceNode, d.Message});
  return base::Make<ViewError>(std::move(e));
}

base::Error FromDQL(const hdcore::DQLError& c) {
  QueryError e;
  CopyServiceFields(c, e);
  if (base::Is(c.InnerError, ErrFeatureNotAvailable) && !c.Errors.empty() &&
      c.Errors.front().Code == kScopeRequiredCode) {
    e.InnerError = WrapError(ErrFeatureNotAvailable,
                             "this server requires that scope.Query() is used rather than "
                             "cluster.Query(), if this is a transaction then pass a Scope within "
                             "TransactionQueryOptions");
  }
  e.Statement = c.Statement;
  e.ClientContextID = c.ClientContextID;
  for (const auto& d : c.Errors) e.Errors.push_back({d.Code, d.Message, d.Retry, d.Reason});
  return base::Make<QueryError>(std::move(e));
}

base::Error FromAnalytics(const hdcore::AnalyticsError& c) {
  AnalyticsError e;
  CopyServiceFields(c, e);
  e.Statement = c.Statement;
  e.ClientContextID = c.ClientContextID;
  for (const auto& d : c.Errors) e.Errors.push_back({d.Code, d.Message});
  return base::Make<AnalyticsError>(std::move(e));
}

base::Error FromSearch(const hdcore::SearchError& c) {
  SearchError e;
  CopyServiceFields(c, e);
  e.IndexName = c.IndexName;
  e.Query = c.Query;
  return base::Make<SearchError>(std::move(e));
}

base::Error FromHTTP(const hdcore::HTTPError& c) {
  HTTPError e;
  e.InnerError = c.InnerError;
  e.UniqueID = c.UniqueID;
  e.Endpoint = c.Endpoint;
  e.RetryReasons = TranslateCoreRetryReasons(c.RetryReasons);
  e.RetryAttempts = c.RetryAttempts;
  return base::Make<HTTPError>(std::move(e));
}

base::Error FromTimeout(const hdcore::TimeoutError& c) {
  TimeoutError e;
  e.InnerError = c.InnerError;
  e.OperationID = c.OperationID;
  e.Opaque = c.Opaque;
  e.TimeObserved = c.TimeObserved;
  e.RetryReasons = TranslateCoreRetryReasons(c.RetryReasons);
  e.RetryAttempts = c.RetryAttempts;
  e.LastDispatchedTo = c.LastDispatchedTo;
  e.LastDispatchedFrom = c.LastDispatchedFrom;
  e.LastConnectionID = c.LastConnectionID;
  e.Context = c.Context;
  return base::Make<TimeoutError>(std::move(e));
}

}  // namespace

base::Error MaybeEnhanceCoreErr(const base::Error& err) {
  const base::ErrorInfo* info = err.info();
  if (info == nullptr) return err;
  if (const auto* c = dynamic_cast<const hdcore::KeyValueError*>(info)) return FromKeyValue(*c);
  if (const auto* c = dynamic_cast<const hdcore::ViewError*>(info)) return FromView(*c);
  if (const auto* c = dynamic_cast<const hdcore::DQLError*>(info)) return FromDQL(*c);
  if (const auto* c = dynamic_cast<const hdcore::AnalyticsError*>(info)) return FromAnalytics(*c);
  if (const auto* c = dynamic_cast<const hdcore::SearchError*>(info)) return FromSearch(*c);
  if (const auto* c = dynamic_cast<const hdcore::HTTPError*>(info)) return FromHTTP(*c);
  if (const auto* c = dynamic_cast<const hdcore::TimeoutError*>(info)) return FromTimeout(*c);
  return err;
}

namespace {

// `t` with `why` added, unless it was sent or already says why.
template <typename Record>
base::Error AddConnectionFailure(const Record& t, const base::Error& why) {
  if (!t.LastDispatchedTo.empty() || t.Context.count(TimeoutError::kLastConnectionError) != 0) {
    return base::Error();
  }
  Record out = t;
  out.Context[TimeoutError::kLastConnectionError] = why.Message();
  return base::Make<Record>(std::move(out));
}

}  // namespace

base::Error WithLastConnectionFailure(const base::Error& err, const base::Error& why) {
  if (!err || !why) return err;
  base::Error out;
  if (const auto* t = dynamic_cast<const TimeoutError*>(err.info())) {
    out = AddConnectionFailure(*t, why);
  } else if (const auto* c = dynamic_cast<const hdcore::TimeoutError*>(err.info())) {
    out = AddConnectionFailure(*c, why);
  }
  return out ? out : err;
}

}  // namespace hdsdk
