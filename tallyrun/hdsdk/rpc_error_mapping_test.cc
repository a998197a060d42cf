#include "hdsdk/rpc_error_mapping.h"

#include <gtest/gtest.h>

#include "hdsdk/error_records.h"
#include "hdsdk/errors.h"

namespace hdsdk {
namespace {

using Code = hdcorerpc::StatusCode;
using Detail = hdcorerpc::StatusDetail;
using Kind = hdcorerpc::StatusDetail::Kind;

Detail ErrorInfo(std::string reason) {
  Detail d;
  d.kind = Kind::kErrorInfo;
  d.reason = std::move(reason);
  return d;
}
Detail ResourceInfo(std::string type, std::string name = "") {
  Detail d;
  d.kind = Kind::kResourceInfo;
  d.resource_type = std::move(type);
  d.resource_name = std::move(name);
  return d;
}
Detail Precondition(std::vector<std::string> types) {
  Detail d;
  d.kind = Kind::kPreconditionFailure;
  d.violation_types = std::move(types);
  return d;
}

base::Error Status(Code code, std::string msg, std::vector<Detail> details = {}) {
  return base::Make<hdcorerpc::StatusError>(static_cast<int>(code), std::move(msg),
                                            std::move(details));
}

const GenericError& Generic(const base::Error& err) {
  const auto* g = base::As<GenericError>(err);
  EXPECT_NE(g, nullptr) << err.Message();
  static const GenericError none;
  return g ? *g : none;
}

TEST(RpcErrorMapping, DetailsDecideBeforeTheCode) {
  struct Case {
    const char* name;
    Code code;
    Detail detail;
    const base::Error& want;
    std::map<std::string, std::string> keys;  // besides "server" and "details"
  } cases[] = {
      // Table 1: any code.
      {"cas mismatch",
       Code::kAborted,
       ErrorInfo("CAS_MISMATCH"),
       ErrCasMismatch,
       {{"reason", "\"CAS_MISMATCH\""}}},
      {"cas mismatch, other code",
       Code::kFailedPrecondition,
       ErrorInfo("CAS_MISMATCH"),
       ErrCasMismatch,
       {{"reason", "\"CAS_MISMATCH\""}}},
      // Table 2: NOT_FOUND and ALREADY_EXISTS only.
      {"document missing",
       Code::kNotFound,
       ResourceInfo("document", "k1"),
       ErrDocumentNotFound,
       {{"resource_name", "\"k1\""}, {"resource_type", "\"document\""}}},
      {"document exists",
       Code::kAlreadyExists,
       ResourceInfo("document"),
       ErrDocumentExists,
       {{"resource_type", "\"document\""}}},
      {"path missing",
       Code::kNotFound,
       ResourceInfo("path"),
       ErrPathNotFound,
       {{"resource_type", "\"path\""}}},
      {"path exists",
       Code::kAlreadyExists,
       ResourceInfo("path"),
       ErrPathExists,
       {{"resource_type", "\"path\""}}},
      {"bucket missing",
       Code::kNotFound,
       ResourceInfo("bucket"),
       ErrBucketNotFound,
       {{"resource_type", "\"bucket\""}}},
      {"bucket exists",
       Code::kAlreadyExists,
       ResourceInfo("bucket"),
       ErrBucketExists,
       {{"resource_type", "\"bucket\""}}},
      {"scope missing",
       Code::kNotFound,
       ResourceInfo("scope"),
       ErrScopeNotFound,
       {{"resource_type", "\"scope\""}}},
      {"scope exists",
       Code::kAlreadyExists,
       ResourceInfo("scope"),
       ErrScopeExists,
       {{"resource_type", "\"scope\""}}},
      {"collection missing",
       Code::kNotFound,
       ResourceInfo("collection"),
       ErrCollectionNotFound,
       {{"resource_type", "\"collection\""}}},
      {"collection exists",
       Code::kAlreadyExists,
       ResourceInfo("collection"),
       ErrCollectionExists,
       {{"resource_type", "\"collection\""}}},
      {"query index missing",
       Code::kNotFound,
       ResourceInfo("queryindex"),
       ErrIndexNotFound,
       {{"resource_type", "\"queryindex\""}}},
      {"search index exists",
       Code::kAlreadyExists,
       ResourceInfo("searchindex"),
       ErrIndexExists,
       {{"resource_type", "\"searchindex\""}}},
      // Table 3: the first violation, any code.
      {"locked",
       Code::kFailedPrecondition,
       Precondition({"LOCKED"}),
       ErrDocumentLocked,
       {{"precondition_violation", "\"LOCKED\""}}},
      {"not json",
       Code::kFailedPrecondition,
       Precondition({"DOC_NOT_JSON"}),
       ErrDocumentNotJSON,
       {{"precondition_violation", "\"DOC_NOT_JSON\""}}},
      {"too deep",
       Code::kFailedPrecondition,
       Precondition({"DOC_TOO_DEEP"}),
       ErrDocumentTooDeep,
       {{"precondition_violation", "\"DOC_TOO_DEEP\""}}},
      {"path mismatch",
       Code::kFailedPrecondition,
       Precondition({"PATH_MISMATCH"}),
       ErrPathMismatch,
       {{"precondition_violation", "\"PATH_MISMATCH\""}}},
      {"too large",
       Code::kFailedPrecondition,
       Precondition({"VALUE_TOO_LARGE"}),
       ErrValueTooLarge,
       {{"precondition_violation", "\"VALUE_TOO_LARGE\""}}},
      {"value invalid",
       Code::kFailedPrecondition,
       Precondition({"VALUE_OUT_OF_RANGE"}),
       ErrValueInvalid,
       {{"precondition_violation", "\"VALUE_OUT_OF_RANGE\""}}},
      {"only the first violation",
       Code::kFailedPrecondition,
       Precondition({"PATH_VALUE_OUT_OF_RANGE", "LOCKED"}),
       ErrNumberTooBig,
       {{"precondition_violation", "\"PATH_VALUE_OUT_OF_RANGE\""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = MapRpcErrorToHdsdkError(Status(c.code, "msg", {c.detail}), false);
    const GenericError& g = Generic(err);
    EXPECT_TRUE(g.InnerError == c.want) << err.Message();
    std::map<std::string, std::string> want = c.keys;
    want["server"] = "\"msg\"";
    want["details"] = "1";
    EXPECT_EQ(g.Context, want);
  }
}

TEST(RpcErrorMapping, UnmatchedDetailsFallToTheCode) {
  struct Case {
    const char* name;
    Code code;
    std::vector<Detail> details;
    std::map<std::string, std::string> keys;
  } cases[] = {
      {"resource under another code",
       Code::kFailedPrecondition,
       {ResourceInfo("document", "k1")},
       {{"resource_name", "\"k1\""}, {"resource_type", "\"document\""}}},
      {"resource type in another case",
       Code::kNotFound,
       {ResourceInfo("Document")},
       {{"resource_type", "\"Document\""}}},
      {"other reason", Code::kAborted, {ErrorInfo("SOMETHING")}, {{"reason", "\"SOMETHING\""}}},
      {"no violations", Code::kAborted, {Precondition({})}, {}},
      {"unknown violation",
       Code::kAborted,
       {Precondition({"ODD"})},
       {{"precondition_violation", "\"ODD\""}}},
      {"second detail ignored", Code::kAborted, {Detail{}, ErrorInfo("CAS_MISMATCH")}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error status = Status(c.code, "m", c.details);
    const base::Error err = MapRpcErrorToHdsdkError(status, true);
    const GenericError& g = Generic(err);
    // These codes keep the status itself, still extractable.
    EXPECT_TRUE(g.InnerError == status);
    ASSERT_NE(base::As<hdcorerpc::StatusError>(g.InnerError), nullptr);
    std::map<std::string, std::string> want = c.keys;
    want["server"] = "\"m\"";
    want["details"] = std::to_string(c.details.size());
    EXPECT_EQ(g.Context, want);
  }
}

TEST(RpcErrorMapping, CodesWithoutDetails) {
  struct Case {
    Code code;
    bool read_only;
    const base::Error* want;  // null: the status itself
  } cases[] = {
      {Code::kCancelled, true, &ErrRequestCanceled},
      {Code::kUnknown, true, nullptr},
      {Code::kInvalidArgument, true, &ErrInvalidArgument},
      {Code::kDeadlineExceeded, true, &ErrUnambiguousTimeout},
      {Code::kDeadlineExceeded, false, &ErrAmbiguousTimeout},
      {Code::kNotFound, true, nullptr},
      {Code::kAlreadyExists, true, nullptr},
      {Code::kPermissionDenied, true, &ErrAuthenticationFailure},
      {Code::kResourceExhausted, true, nullptr},
      {Code::kFailedPrecondition, true, nullptr},
      {Code::kAborted, true, nullptr},
      {Code::kOutOfRange, true, nullptr},
      {Code::kUnimplemented, true, &ErrFeatureNotAvailable},
      {Code::kInternal, true, &ErrInternalServerFailure},
      {Code::kUnavailable, false, &ErrServiceNotAvailable},
      {Code::kDataLoss, true, nullptr},
      {Code::kUnauthenticated, false, &ErrAuthenticationFailure},
      {static_cast<Code>(17), true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    base::Error status = Status(c.code, "why");
    base::Error err = MapRpcErrorToHdsdkError(status, c.read_only);
    const GenericError& g = Generic(err);
    if (c.want == nullptr) {
      EXPECT_TRUE(g.InnerError == status);
    } else {
      EXPECT_TRUE(base::Is(err, *c.want)) << err.Message();
    }
    EXPECT_EQ(g.Context,
              (std::map<std::string, std::string>{{"server", "\"why\""}, {"details", "0"}}));
  }
}

TEST(RpcErrorMapping, Texts) {
  base::Error denied = MapRpcErrorToHdsdkError(Status(Code::kPermissionDenied, "no"), true);
  EXPECT_EQ(base::As<GenericError>(denied)->InnerError.Message(),
            "server reported that permission to the resource was denied: " +
                ErrAuthenticationFailure.Message());
  EXPECT_EQ(base::As<GenericError>(MapRpcErrorToHdsdkError(Status(Code::kUnimplemented, ""), true))
                ->InnerError.Message(),
            ": feature is not available");
  EXPECT_EQ(
      base::As<GenericError>(MapRpcErrorToHdsdkError(Status(Code::kUnimplemented, "nope"), true))
          ->InnerError.Message(),
      "nope: feature is not available");
  // Timeouts of either kind are timeouts.
  EXPECT_TRUE(
      base::Is(MapRpcErrorToHdsdkError(Status(Code::kDeadlineExceeded, ""), true), ErrTimeout));
  EXPECT_TRUE(
      base::Is(MapRpcErrorToHdsdkError(Status(Code::kDeadlineExceeded, ""), false), ErrTimeout));
  // The text form: the inner error, then the context with its keys sorted.
  base::Error missing = MapRpcErrorToHdsdkError(
      Status(Code::kNotFound, "doc k1 not found", {ResourceInfo("document", "k1")}), true);
  EXPECT_EQ(missing.Message(),
            "document not found | {\"context\":{\"details\":1,\"resource_name\":\"k1\","
            "\"resource_type\":\"document\",\"server\":\"doc k1 not found\"}}");
}

TEST(RpcErrorMapping, ErrorsWithoutStatusAndStatusesAtHand) {
  base::Error plain = base::New("socket closed");
  const base::Error wrapped = MapRpcErrorToHdsdkError(plain, true);
  const GenericError& g = Generic(wrapped);
  EXPECT_TRUE(g.InnerError == plain);
  EXPECT_TRUE(g.Context.empty());

  hdcorerpc::StatusError spec(static_cast<int>(Code::kNotFound), "", {ResourceInfo("path")});
  base::Error err = MapRpcErrorStatusToHdsdkError(spec, true);
  EXPECT_TRUE(Generic(err).InnerError == ErrPathNotFound);
  // A status code the table keeps comes back as a status error of its own.
  hdcorerpc::StatusError aborted(static_cast<int>(Code::kAborted), "a");
  const base::Error kept = MapRpcErrorStatusToHdsdkError(aborted, true);
  const auto* inner = base::As<hdcorerpc::StatusError>(Generic(kept).InnerError);
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->Code, static_cast<int>(Code::kAborted));
}

}  // namespace
}  // namespace hdsdk
