#include "hdsdk/error_records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "hdcore/capture_logger_testutil.h"
#include "hdcore/error_records.h"
#include "hdcore/errors.h"
#include "hdcore/http_request.h"
#include "hdcore/string_body.h"
#include "hdsdk/error_translation.h"
#include "hdsdk/errors.h"
#include "hdsdk/logging.h"
#include "hdsdk/mgmt_errors.h"
#include "hdsdk/service_errors.h"

namespace hdsdk {
namespace {

using namespace std::chrono_literals;

// The JSON part of a record's text.
std::string JsonPart(const base::Error& err, const base::Error& inner) {
  const std::string text = err.Message();
  const std::string lead = inner.Message() + " | ";
  EXPECT_EQ(text.rfind(lead, 0), 0u) << text;
  return text.substr(lead.size());
}

TEST(ErrorRecords, KeyValueTextIsInnerTextThenTheSetFields) {
  KeyValueError kv;
  kv.InnerError = ErrDocumentNotFound;
  kv.DocumentID = "doc";
  kv.BucketName = "b";
  base::Error err = base::Make<KeyValueError>(kv);
  EXPECT_EQ(err.Message(), R"(document not found | {"document_id":"doc","bucket":"b"})");
  EXPECT_TRUE(base::Is(err, ErrDocumentNotFound));
  EXPECT_EQ(*kv.MarshalJSON(), R"({"msg":"document not found","document_id":"doc","bucket":"b"})");
}

TEST(ErrorRecords, KeyValueKeysFollowTheFieldOrder) {
  KeyValueError kv;
  kv.InnerError = ErrTemporaryFailure;
  kv.StatusCode = 0x86;
  kv.DocumentID = "k";
  kv.BucketName = "b";
  kv.ScopeName = "s";
  kv.CollectionName = "c";
  kv.CollectionID = 8;
  kv.ErrorName = "ETMPFAIL";
  kv.ErrorDescription = "busy";
  kv.Opaque = 7;
  kv.Context = "ctx";
  kv.Ref = "r";
  kv.RetryReasons = {KVTemporaryFailureRetryReason};
  kv.RetryAttempts = 3;
  kv.LastDispatchedTo = "to";
  kv.LastDispatchedFrom = "from";
  kv.LastConnectionID = "id";
  EXPECT_EQ(
      JsonPart(base::Make<KeyValueError>(kv), ErrTemporaryFailure),
      R"({"status_code":134,"document_id":"k","bucket":"b","scope":"s","collection":"c",)"
      R"("collection_id":8,"error_name":"ETMPFAIL","error_description":"busy","opaque":7,)"
      R"("context":"ctx","ref":"r","retry_reasons":["KV_TEMPORARY_FAILURE"],"retry_attempts":3,)"
      R"("last_dispatched_to":"to","last_dispatched_from":"from","last_connection_id":"id"})");
}

TEST(ErrorRecords, TextsEscapeHtmlCharacters) {
  HTTPError h;
  h.InnerError = ErrServiceNotAvailable;
  h.Endpoint = "<a&b>";
  h.ErrorText = "x<y";
  h.StatusCode = 503;
  EXPECT_EQ(JsonPart(base::Make<HTTPError>(h), ErrServiceNotAvailable),
            R"({"endpoint":"\u003ca\u0026b\u003e","error_text":"x\u003cy","status_code":503})");
  EXPECT_EQ(nlohmann::json::parse(*h.MarshalJSON())["endpoint"], "<a&b>");
}

TEST(ErrorRecords, TimeoutWritesMicroseconds) {
  TimeoutError t;
  t.InnerError = ErrUnambiguousTimeout;
  t.OperationID = "Get";
  t.Opaque = "12";
  t.TimeObserved = 1500us + 999ns;
  t.RetryReasons = {KVLockedRetryReason, NotReadyRetryReason};
  t.RetryAttempts = 2;
  t.LastDispatchedTo = "10.0.0.1:11210";
  base::Error err = base::Make<TimeoutError>(t);
  EXPECT_EQ(err.Message(),
            R"(unambiguous timeout | {"operation_id":"Get","opaque":"12","time_observed":1500,)"
            R"("retry_reasons":["KV_LOCKED","NOT_READY"],"retry_attempts":2,)"
            R"("last_dispatched_to":"10.0.0.1:11210"})");
  EXPECT_TRUE(base::Is(err, ErrTimeout));
  EXPECT_EQ(t.MarshalJSON()->rfind(R"({"msg":"unambiguous timeout","operation_id":"Get",)", 0), 0u);
}

TEST(ErrorRecords, GenericContextKeysAscendAndBadContextDegradesTheText) {
  GenericError g;
  g.InnerError = ErrRequestCanceled;
  g.Context = {{"zeta", "1"}, {"Alpha", R"("x")"}, {"beta", "[true]"}};
  EXPECT_EQ(base::Make<GenericError>(g).Message(),
            R"(request canceled | {"context":{"Alpha":"x","beta":[true],"zeta":1}})");
  g.Context.clear();
  EXPECT_EQ(base::Make<GenericError>(g).Message(), "request canceled | {}");

  hdcore::CaptureLogger log(SetLogger);
  g.Context = {{"bad", "{not json"}};
  EXPECT_EQ(base::Make<GenericError>(g).Message(), "request canceled | ");
  EXPECT_TRUE(log.Has(LogError, "failed to serialize error to json: "));
  EXPECT_FALSE(g.MarshalJSON().ok());
}

TEST(ErrorRecords, InvalidArgumentsMatchesTheValue) {
  base::Error err = MakeInvalidArgumentsError("bad timeout");
  EXPECT_EQ(err.Message(), "invalid arguments: bad timeout");
  EXPECT_TRUE(base::Is(err, ErrInvalidArgument));
}

TEST(ErrorRecords, GenericHTTPErrorFromCoreRequestAndResponse) {
  hdcore::HTTPRequest req;
  req.UniqueID = "u-1";
  hdcore::HTTPResponse resp;
  resp.Endpoint = "http://n1:8091";
  resp.StatusCode = 500;
  base::Error err = MakeGenericHTTPError(ErrInternalServerFailure, &req, &resp);
  const auto* h = base::As<HTTPError>(err);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->UniqueID, "u-1");
  EXPECT_EQ(h->Endpoint, "http://n1:8091");
  EXPECT_EQ(h->StatusCode, 500u);

  hdcore::CaptureLogger log(SetLogger);
  base::Error none = MakeGenericHTTPError(base::Error(), nullptr, nullptr);
  EXPECT_EQ(none.Message(), "unknown error | {}");
  EXPECT_TRUE(log.Has(LogError, "makeGenericHTTPError got an empty error"));
}

class FailingBody : public hdcore::ReadCloser {
 public:
  base::Result<size_t> Read(char*, size_t) override { return base::New("connection reset"); }
  base::Error Close() override { return base::Error(); }
};

TEST(ErrorRecords, ManagementBadStatusCarriesTheBody) {
  MgmtRequest req;
  req.UniqueID = "mgmt-1";
  base::Error bare = MakeMgmtBadStatusError("failed to get bucket", &req, nullptr);
  const auto* h = base::As<HTTPError>(bare);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->InnerError.Message(), "failed to get bucket");
  EXPECT_EQ(h->ErrorText, "");
  EXPECT_EQ(h->Endpoint, "");
  EXPECT_EQ(h->StatusCode, 0u);
  EXPECT_EQ(h->UniqueID, "mgmt-1");

  MgmtResponse resp;
  resp.Endpoint = "http://n1:8091";
  resp.StatusCode = 500;
  resp.Body = std::make_shared<hdcore::StringBody>("internal <oops>");
  base::Error err = MakeMgmtBadStatusError("failed to get bucket", &req, &resp);
  EXPECT_EQ(err.Message(),
            R"(failed to get bucket | {"unique_id":"mgmt-1","endpoint":"http://n1:8091",)"
            R"("error_text":"internal \u003coops\u003e","status_code":500})");

  hdcore::CaptureLogger log(SetLogger);
  resp.Body = std::make_shared<FailingBody>();
  h = nullptr;
  base::Error unread = MakeMgmtBadStatusError("failed", nullptr, &resp);
  h = base::As<HTTPError>(unread);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->ErrorText, "");
  EXPECT_EQ(h->StatusCode, 500u);
  EXPECT_TRUE(log.Has(LogDebug, "failed to read http body: connection reset"));

  base::Error none = MakeGenericMgmtError(base::Error(), nullptr, nullptr, "text");
  EXPECT_EQ(none.Message(), R"(unknown error | {"error_text":"text"})");
  EXPECT_TRUE(log.Has(LogError, "makeGenericMgmtError got an empty error"));
}

TEST(ServiceErrors, KeysOfTheFourServiceRecords) {
  QueryError q;
  q.InnerError = ErrPlanningFailure;
  q.Statement = "SELECT 1";
  q.Errors = {{4000, "no plan", true, R"({"k":1})"}};
  q.ErrorText = "body";
  q.HTTPStatusCode = 500;
  EXPECT_EQ(JsonPart(base::Make<QueryError>(q), ErrPlanningFailure),
            R"({"statement":"SELECT 1","errors":[{"code":4000,"message":"no plan","retry":true,)"
            R"("reason":{"k":1}}],"error_text":"body","http_status_code":500})");
  EXPECT_EQ(*q.MarshalJSON(),
            R"({"msg":"planning failure","statement":"SELECT 1","errors":[{"code":4000,)"
            R"("message":"no plan","retry":true,"reason":{"k":1}}],"http_status_code":500})");

  AnalyticsError a;
  a.InnerError = ErrJobQueueFull;
  a.Errors = {{23007, "full"}};
  EXPECT_EQ(JsonPart(base::Make<AnalyticsError>(a), ErrJobQueueFull),
            R"({"errors":[{"Code":23007,"Message":"full"}]})");

  SearchError s;
  s.InnerError = ErrIndexNotFound;
  s.IndexName = "ix";
  EXPECT_EQ(JsonPart(base::Make<SearchError>(s), ErrIndexNotFound),
            R"({"index_name":"ix","error_text":""})");

  ViewError v;
  v.InnerError = ErrViewNotFound;
  v.ViewName = "by_name";
  v.Errors = {{"n1", "missing"}};
  EXPECT_EQ(JsonPart(base::Make<ViewError>(v), ErrViewNotFound),
            R"({"view_name":"by_name","errors":[{"SourceNode":"n1","Message":"missing"}]})");
}

TEST(CoreErrorTranslation, NoErrorAndPlainErrorsPassUnchanged) {
  EXPECT_FALSE(MaybeEnhanceCoreErr(base::Error()));
  base::Error plain = base::New("plain");
  EXPECT_TRUE(MaybeEnhanceCoreErr(plain) == plain);
  hdcore::KeyValueError kv;
  kv.InnerError = hdcore::ErrDocumentNotFound;
  base::Error wrapped = hdcore::WrapError(base::Make<hdcore::KeyValueError>(kv), "ctx");
  EXPECT_TRUE(MaybeEnhanceCoreErr(wrapped) == wrapped);
}

TEST(CoreErrorTranslation, KeyValueRecordCopiesEveryField) {
  hdcore::KeyValueError c;
  c.InnerError = hdcore::Twin(hdcore::ErrDocumentLocked);
  c.StatusCode = 0x09;
  c.DocumentKey = "key";
  c.BucketName = "b";
  c.ScopeName = "s";
  c.CollectionName = "c";
  c.CollectionID = 9;
  c.ErrorName = "LOCKED";
  c.ErrorDescription = "locked";
  c.Opaque = 5;
  c.Context = "cx";
  c.Ref = "rf";
  c.RetryReasons = {hdcore::KVLockedRetryReason};
  c.RetryAttempts = 4;
  c.LastDispatchedTo = "to";
  c.LastDispatchedFrom = "from";
  c.LastConnectionID = "conn";
  base::Error err = MaybeEnhanceCoreErr(base::Make<hdcore::KeyValueError>(c));
  const auto* e = base::As<KeyValueError>(err);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->InnerError == c.InnerError);
  EXPECT_TRUE(base::Is(err, ErrDocumentLocked));
  EXPECT_EQ(e->DocumentID, "key");
  EXPECT_EQ(e->StatusCode, 0x09);
  EXPECT_EQ(e->CollectionID, 9u);
  EXPECT_EQ(e->ErrorName, "LOCKED");
  EXPECT_EQ(e->Opaque, 5u);
  EXPECT_EQ(e->Ref, "rf");
  EXPECT_EQ(e->RetryReasons, std::vector<RetryReason>{KVLockedRetryReason});
  EXPECT_EQ(e->RetryAttempts, 4u);
  EXPECT_EQ(e->LastConnectionID, "conn");
}

TEST(CoreErrorTranslation, ServiceHttpAndTimeoutRecords) {
  hdcore::ViewError v;
  v.InnerError = hdcore::ErrViewNotFound;
  v.ViewName = "vw";
  v.Errors = {{"n", "m"}};
  v.HTTPResponseCode = 404;
  base::Error sv_err = MaybeEnhanceCoreErr(base::Make<hdcore::ViewError>(v));
  const auto* sv = base::As<ViewError>(sv_err);
  ASSERT_NE(sv, nullptr);
  EXPECT_EQ(sv->Errors.size(), 1u);
  EXPECT_EQ(sv->Errors[0].SourceNode, "n");
  EXPECT_EQ(sv->HTTPStatusCode, 404);

  hdcore::AnalyticsError a;
  a.InnerError = hdcore::ErrDatasetNotFound;
  a.Statement = "st";
  a.Errors = {{24045, "no ds"}};
  base::Error sa_err = MaybeEnhanceCoreErr(base::Make<hdcore::AnalyticsError>(a));
  const auto* sa = base::As<AnalyticsError>(sa_err);
  ASSERT_NE(sa, nullptr);
  EXPECT_EQ(sa->Errors[0].Code, 24045u);
  EXPECT_EQ(sa->Statement, "st");

  hdcore::SearchError s;
  s.InnerError = hdcore::ErrIndexNotFound;
  s.IndexName = "ix";
  s.Query = R"({"match":"x"})";
  s.ErrorText = "no index";
  s.HTTPResponseCode = 400;
  base::Error ss_err = MaybeEnhanceCoreErr(base::Make<hdcore::SearchError>(s));
  const auto* ss = base::As<SearchError>(ss_err);
  ASSERT_NE(ss, nullptr);
  EXPECT_EQ(ss->Query, s.Query);
  EXPECT_EQ(ss->ErrorText, "no index");
  EXPECT_EQ(ss->HTTPStatusCode, 400);

  hdcore::HTTPError h;
  h.InnerError = hdcore::ErrServiceNotAvailable;
  h.UniqueID = "u";
  h.Endpoint = "e";
  h.RetryAttempts = 1;
  base::Error sh_err = MaybeEnhanceCoreErr(base::Make<hdcore::HTTPError>(h));
  const auto* sh = base::As<HTTPError>(sh_err);
  ASSERT_NE(sh, nullptr);
  EXPECT_EQ(sh->UniqueID, "u");
  EXPECT_EQ(sh->ErrorText, "");
  EXPECT_EQ(sh->StatusCode, 0u);

  hdcore::TimeoutError t;
  t.InnerError = hdcore::Twin(hdcore::ErrAmbiguousTimeout);
  t.OperationID = "Set";
  t.Opaque = "3";
  t.TimeObserved = 2s;
  t.RetryReasons = {hdcore::KVTemporaryFailureRetryReason};
  t.RetryAttempts = 6;
  t.LastDispatchedFrom = "from";
  base::Error te = MaybeEnhanceCoreErr(base::Make<hdcore::TimeoutError>(t));
  const auto* st = base::As<TimeoutError>(te);
  ASSERT_NE(st, nullptr);
  EXPECT_TRUE(base::Is(te, ErrAmbiguousTimeout));
  EXPECT_EQ(st->TimeObserved, 2s);
  EXPECT_EQ(st->RetryAttempts, 6u);
  EXPECT_EQ(st->LastDispatchedFrom, "from");
  EXPECT_EQ(st->RetryReasons, std::vector<RetryReason>{KVTemporaryFailureRetryReason});
}

TEST(CoreErrorTranslation, QueryNeedingAScopeGetsTheScopeMessage) {
  const std::string scope_msg =
      "this server requires that scope.Query() is used rather than cluster.Query(), if this is a "
      "transaction then pass a Scope within TransactionQueryOptions";
  struct Case {
    std::vector<hdcore::DQLErrorDesc> errors;
    bool scope_message;
  };
  const Case cases[] = {
      {{{1197, "needs scope", false, ""}, {5000, "other", false, ""}}, true},
      {{{1196, "near miss", false, ""}}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    hdcore::DQLError d;
    d.InnerError = hdcore::Twin(hdcore::ErrFeatureNotAvailable);
    d.Statement = "SELECT 1";
    d.Errors = c.errors;
    base::Error err = MaybeEnhanceCoreErr(base::Make<hdcore::DQLError>(d));
    const auto* q = base::As<QueryError>(err);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->Errors.size(), c.errors.size());
    EXPECT_TRUE(base::Is(err, ErrFeatureNotAvailable));
    if (c.scope_message) {
      EXPECT_EQ(err.Message().rfind(scope_msg + ": feature is not available | ", 0), 0u)
          << err.Message();
    } else {
      EXPECT_TRUE(q->InnerError == d.InnerError);
    }
  }
}

}  // namespace
}  // namespace hdsdk
