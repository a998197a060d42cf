#include "hdcore/errors.h"

#include <gtest/gtest.h>

#include "hdcore/error_records.h"
#include "hdcore/kv_request_info.h"

namespace hdcore {
namespace {

TEST(ErrorsTest, TimeoutsMatchTimeoutButNotTheOtherWay) {
  for (const base::Error* e : {&ErrAmbiguousTimeout, &ErrUnambiguousTimeout}) {
    EXPECT_TRUE(base::Is(*e, ErrTimeout));
    EXPECT_TRUE(base::Is(Twin(*e), ErrTimeout));
    EXPECT_TRUE(base::Is(Twin(*e), *e));
    EXPECT_FALSE(base::Is(ErrTimeout, *e));
  }
  EXPECT_EQ(ErrUnambiguousTimeout.Message(), "unambiguous timeout");
  EXPECT_TRUE(base::Is(ErrCommitNotAllowed, ErrPreviousOperationFailed));
}

TEST(ErrorsTest, TwinHasTextAndKindButNotIdentity) {
  const base::Error& twin = Twin(ErrDocumentNotFound);
  EXPECT_EQ(twin.Message(), "document not found");
  EXPECT_TRUE(base::Is(twin, ErrDocumentNotFound));
  EXPECT_FALSE(twin == ErrDocumentNotFound);
  EXPECT_TRUE(Twin(ErrDocumentNotFound) == twin) << "one twin per value";
  // Wrapping keeps the kind.
  EXPECT_TRUE(base::Is(base::Wrap(twin, "get failed"), ErrDocumentNotFound));
  EXPECT_TRUE(base::Is(WrapError(twin, "outer"), ErrDocumentNotFound));
  // Values without a twin are handed out as they are.
  EXPECT_TRUE(Twin(ErrPipelineFull) == ErrPipelineFull);
  EXPECT_TRUE(Twin(ErrWriteWriteConflict) == ErrWriteWriteConflict);
  EXPECT_TRUE(Twin(ErrCommitNotAllowed) == ErrCommitNotAllowed);
  // Same text, different value.
  EXPECT_FALSE(base::Is(base::New("document not found"), ErrDocumentNotFound));
}

TEST(ErrorsTest, AuthenticationFailureText) {
  EXPECT_EQ(ErrAuthenticationFailure.Message(),
            "authentication failure - possible reasons - incorrect authentication configuration, "
            "bucket doesn\u2019t exist or bucket may be hibernated");
}

TEST(ErrorsTest, StatusErrorValues) {
  int count = 0;
  for (int s = 0; s < 0x10000; ++s) {
    if (KvStatusError(static_cast<uint16_t>(s))) ++count;
  }
  EXPECT_EQ(count, 62);
  EXPECT_EQ(KvStatusError(0x01).Message(), "key not found");
  EXPECT_EQ(KvStatusError(0xa4).Message(), "unknown kv status code (164)");
  EXPECT_EQ(KvStatusError(0x30).Message(), "unknown kv status code (48)");
  EXPECT_FALSE(KvStatusError(0x00));
  EXPECT_FALSE(KvStatusError(0x99));
  EXPECT_EQ(UnknownKvStatusCodeError(0x99).Message(), "unknown kv status code (153)");
}

TEST(ErrorRecordsTest, TransactionErrorDoesNotUnwrapItsCause) {
  TransactionOperationFailedError e;
  e.errorCause = ErrDocumentNotFound;
  e.shouldRaise = 1;
  e.errorClass = 3;
  const base::Error err = base::Make<TransactionOperationFailedError>(e);
  EXPECT_FALSE(base::Is(err, ErrDocumentNotFound));
  EXPECT_EQ(err.Message(),
            "transaction operation failed | shouldRetry:true, shouldRollback:true, shouldRaise:1, "
            "class:3 | document not found");
  EXPECT_EQ(*e.MarshalJSON(),
            R"({"retry":true,"rollback":true,"raise":"failed","cause":"document not found"})");
}

TEST(ErrorRecordsTest, AggregateMatchesMembers) {
  const base::Error agg =
      base::Make<AggregateError>(std::vector<base::Error>{Twin(ErrTimeout), ErrDocumentExists});
  EXPECT_TRUE(base::Is(agg, ErrTimeout));
  EXPECT_TRUE(base::Is(agg, ErrDocumentExists));
  EXPECT_FALSE(base::Is(agg, ErrBusy));
  EXPECT_EQ(agg.Message(), "[operation has timed out, document exists]");
  const base::Error empty = base::Make<AggregateError>(std::vector<base::Error>{});
  EXPECT_EQ(empty.Message(), "[]");
  EXPECT_FALSE(base::Is(empty, ErrTimeout));
}

TEST(ErrorRecordsTest, WriteWriteConflict) {
  WriteWriteConflictError e;
  e.BucketName = "b";
  e.ScopeName = "s";
  e.CollectionName = "c";
  e.DocumentKey = "k";
  const base::Error err = base::Make<WriteWriteConflictError>(e);
  EXPECT_EQ(err.Message(), "write write conflict | bucket:b, scope:s, collection:c, key:k");
  EXPECT_TRUE(base::Is(err, ErrWriteWriteConflict));
  e.Source = Twin(ErrCasMismatch);
  const base::Error with_source = base::Make<WriteWriteConflictError>(e);
  EXPECT_TRUE(base::Is(with_source, ErrCasMismatch));
  EXPECT_EQ(with_source.Message(),
            "write write conflict | bucket:b, scope:s, collection:c, key:k | cas mismatch");
}

TEST(ErrorRecordsTest, RetypedAndForwardCompat) {
  BasicRetypedError r;
  r.ErrType = ErrAttemptExpired;
  r.Source = ErrTimeout;
  const base::Error err = base::Make<BasicRetypedError>(r);
  EXPECT_TRUE(base::Is(err, ErrAttemptExpired));
  EXPECT_TRUE(base::Is(err, ErrTimeout));
  EXPECT_EQ(err.Message(), "attempt expired | operation has timed out");
  ForwardCompatError f;
  f.BucketName = "b";
  EXPECT_TRUE(base::Is(base::Make<ForwardCompatError>(f), ErrForwardCompatibilityFailure));
  EXPECT_EQ(*f.MarshalJSON(), R"({"bucket":"b","msg":"forward compatibility error"})");
}

TEST(ErrorRecordsTest, KeyValueErrorText) {
  KeyValueError e;
  e.InnerError = Twin(ErrDocumentNotFound);
  e.StatusCode = 0x01;
  e.DocumentKey = "doc";
  const base::Error err = base::Make<KeyValueError>(e);
  EXPECT_EQ(err.Message(), R"(document not found | {"status_code":1,"document_key":"doc"})");
  EXPECT_TRUE(base::Is(err, ErrDocumentNotFound));
  ASSERT_NE(base::As<KeyValueError>(base::Wrap(err, "ctx")), nullptr);
  e.RetryReasons = {KVLockedRetryReason};
  e.RetryAttempts = 2;
  EXPECT_EQ(*e.MarshalJSON(), R"({"msg":"document not found","status_code":1,"document_key":"doc",)"
                              R"("retry_reasons":["KV_LOCKED"],"retry_attempts":2})");
}

TEST(ErrorRecordsTest, SearchErrorAlwaysWritesErrorText) {
  SearchError e;
  e.InnerError = ErrIndexNotFound;
  EXPECT_EQ(base::Make<SearchError>(e).Message(), R"(index not found | {"error_text":""})");
  EXPECT_EQ(*e.MarshalJSON(), R"({"msg":"index not found","error_text":""})");
  // A query that cannot be written leaves only the part before the separator.
  e.Query = "{not json";
  EXPECT_EQ(base::Make<SearchError>(e).Message(), "index not found | ");
  EXPECT_FALSE(e.MarshalJSON().ok());
}

TEST(ErrorRecordsTest, QueryErrorForms) {
  DQLError e;
  e.InnerError = ErrPlanningFailure;
  e.Statement = "SELECT 1";
  e.Errors = {{4000, "bad", false, ""}};
  e.ErrorText = "raw";
  e.HTTPResponseCode = 500;
  EXPECT_EQ(
      base::Make<DQLError>(e).Message(),
      R"(planning failure | {"statement":"SELECT 1","errors":[{"code":4000,"message":"bad"}],)"
      R"("error_text":"raw","status_code":500})");
  EXPECT_EQ(*e.MarshalJSON(),
            R"({"msg":"planning failure","statement":"SELECT 1","errors":[{"code":4000,)"
            R"("message":"bad"}],"status_code":500})");
}

TEST(ErrorRecordsTest, ViewErrorForms) {
  ViewError e;
  e.InnerError = ErrViewNotFound;
  e.DesignDocumentName = "dd";
  e.ViewName = "v";
  e.Errors = {{"node1", "not_found"}};
  e.ErrorText = "body";
  EXPECT_EQ(base::Make<ViewError>(e).Message(),
            R"(view not found | {"design_document_name":"dd","view_name":"v",)"
            R"("errors":[{"SourceNode":"node1","Message":"not_found"}],"error_text":"body"})");
  EXPECT_EQ(*e.MarshalJSON(),
            R"({"msg":"view not found","design_document_name":"dd","view_name":"v",)"
            R"("errors":[{"SourceNode":"node1","Message":"not_found"}]})");
}

TEST(ErrorRecordsTest, AnalyticsErrorsUseFieldNames) {
  AnalyticsError e;
  e.InnerError = ErrDatasetNotFound;
  e.Errors = {{24045, "Cannot find dataset"}};
  EXPECT_EQ(
      *e.MarshalJSON(),
      R"({"msg":"dataset not found","errors":[{"Code":24045,"Message":"Cannot find dataset"}]})");
  EXPECT_TRUE(base::Is(base::Make<AnalyticsError>(e), ErrDatasetNotFound));
}

TEST(ErrorRecordsTest, TimeoutErrorForms) {
  TimeoutError t;
  t.InnerError = Twin(ErrUnambiguousTimeout);
  t.OperationID = "Get";
  t.Opaque = "7";
  t.TimeObserved = std::chrono::nanoseconds(2500);
  EXPECT_EQ(*t.MarshalJSON(), R"({"s":"Get","i":"7","t":2})");
  EXPECT_TRUE(base::Is(base::Make<TimeoutError>(t), ErrTimeout));
  EXPECT_EQ(base::Make<TimeoutError>(t).Message(),
            "unambiguous timeout | "
            R"({"InnerError":{"InnerError":{"InnerError":{},"Message":"unambiguous timeout"}},)"
            R"("OperationID":"Get","Opaque":"7","TimeObserved":2500,"RetryReasons":null,)"
            R"("RetryAttempts":0,"LastDispatchedTo":"","LastDispatchedFrom":"",)"
            R"("LastConnectionID":"","Internal":{"ResourceUnits":null}})");

  TimeoutError back;
  ASSERT_FALSE(back.UnmarshalJSON(R"({"s":"Get","t":2,"rr":[]})"));
  EXPECT_EQ(back.TimeObserved, std::chrono::nanoseconds(2000));
  EXPECT_EQ(back.OperationID, "Get");
  EXPECT_TRUE(back.UnmarshalJSON(R"({"s":"Other","rr":["KV_LOCKED"]})"));
  EXPECT_EQ(back.OperationID, "Get") << "a failed read leaves the record unchanged";
  EXPECT_TRUE(back.UnmarshalJSON("not json"));
}

TEST(ErrorRecordsTest, MakeTimeoutErrorCopiesTheRequest) {
  KvRequestInfo req;
  req.Opaque = 4294967295u;
  req.RetryAttempts = 3;
  req.RetryReasons = {KVLockedRetryReason};
  req.LastDispatchedTo = "10.0.0.1:11210";
  auto units = std::make_shared<ResourceUnits>(ResourceUnits{2, 3});
  req.Units = units;
  const base::Error err = MakeTimeoutError(std::chrono::steady_clock::now(), "GetAndLock",
                                           Twin(ErrAmbiguousTimeout), &req);
  const auto* t = base::As<TimeoutError>(err);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Opaque, "4294967295");
  EXPECT_EQ(t->OperationID, "GetAndLock");
  EXPECT_EQ(t->RetryAttempts, 3u);
  ASSERT_TRUE(t->Internal.resource_units);
  EXPECT_NE(t->Internal.resource_units, units) << "a copy of the units";
  EXPECT_EQ(t->Internal.resource_units->WriteUnits, 3u);
  EXPECT_TRUE(base::Is(err, ErrTimeout));
  const base::Error bare =
      MakeTimeoutError(std::chrono::steady_clock::now(), "Get", ErrTimeout, nullptr);
  ASSERT_NE(base::As<TimeoutError>(bare), nullptr);
  EXPECT_TRUE(base::As<TimeoutError>(bare)->LastDispatchedTo.empty());
}

TEST(ErrorRecordsTest, SubDocumentAndMarshalFallback) {
  SubDocumentError s;
  s.InnerError = Twin(ErrPathNotFound);
  s.Index = 2;
  const base::Error err = base::Make<SubDocumentError>(s);
  EXPECT_EQ(err.Message(), "sub-document error at index 2: path not found");
  EXPECT_TRUE(base::Is(err, ErrPathNotFound));
  EXPECT_EQ(MarshalErrorToJSON(err), R"("sub-document error at index 2: path not found")");
  EXPECT_EQ(SerializeError(ErrTimeout), "{}");
}

}  // namespace
}  // namespace hdcore
