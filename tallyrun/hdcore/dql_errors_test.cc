#include "hdcore/dql_errors.h"

#include <gtest/gtest.h>

#include "hdcore/errors.h"

namespace hdcore {
namespace {

std::string Body(uint32_t code, const std::string& msg, const std::string& reason = "") {
  std::string b = R"({"errors":[{"code":)" + std::to_string(code) + R"(,"msg":")" + msg + "\"";
  if (!reason.empty()) b += R"(,"reason":)" + reason;
  return b + "}]}";
}

TEST(DQLErrorsTest, ClassificationTable) {
  struct Case {
    uint32_t code;
    std::string msg;
    std::string reason;
    const base::Error* kind;  // null: no value
    std::string text;         // the value's text when it differs from the kind's
  } cases[] = {
      {1065, "unknown query_context", "", &ErrFeatureNotAvailable,
       "this server requires that a query context be used for queries: feature is not available"},
      {1065, "Unrecognized parameter preserve_expiry", "", &ErrFeatureNotAvailable,
       "this server does not support preserve expiry: feature is not available"},
      {1065, "bad use_replica", "", &ErrFeatureNotAvailable,
       "this server does not support use replica: feature is not available"},
      {1065, "something else", "", nullptr, ""},
      {1080, "timeout", "", &ErrUnambiguousTimeout, ""},
      {1191, "", "", &ErrRateLimitedFailure, ""},
      {1194, "", "", &ErrRateLimitedFailure, ""},
      {1197, "", "", &ErrFeatureNotAvailable,
       "this server requires that a query context be used for queries: feature is not available"},
      {1050, "", "", nullptr, ""},
      {3000, "syntax", "", &ErrParsingFailure, ""},
      {3230, "Advisor is EE only", "", &ErrFeatureNotAvailable,
       "query index advisor is not supported on community edition: feature is not available"},
      {3230, "Query Window Functions are EE", "", &ErrFeatureNotAvailable,
       "query window functions are not supported on community edition: feature is not "
       "available"},
      {3230, "other", "", nullptr, ""},
      {3100, "", "", nullptr, ""},
      {4040, "", "", &ErrPreparedStatementFailure, ""},
      {4050, "", "", &ErrPreparedStatementFailure, ""},
      {4090, "", "", &ErrPreparedStatementFailure, ""},
      {4300, "", "", &ErrIndexExists, ""},
      {4999, "", "", &ErrPlanningFailure, ""},
      {4000, "", "", &ErrPlanningFailure, ""},
      {5000, "Index idx1 not found.", "", &ErrIndexNotFound, ""},
      {5000, "GSI index does not exist", "", &ErrIndexNotFound, ""},
      {5000, "The index idx1 already exists.", "", &ErrIndexExists, ""},
      {5000, "Limit for number of indexes that can be created per scope has been reached", "",
       &ErrQuotaLimitedFailure, ""},
      {5000, "boom", "", &ErrInternalServerFailure, ""},
      {5500, "", "", &ErrInternalServerFailure, ""},
      {10000, "", "", &ErrAuthenticationFailure, ""},
      {10999, "", "", &ErrAuthenticationFailure, ""},
      {12004, "", "", &ErrIndexNotFound, ""},
      {12016, "", "", &ErrIndexNotFound, ""},
      {12009, "", R"({"code":12033})", &ErrCasMismatch, ""},
      {12009, "", R"({"code":17014})", &ErrDocumentNotFound, ""},
      {12009, "", R"({"code":17012.9})", &ErrDocumentExists, ""},
      {12009, "", R"({"code":1})", &ErrDMLFailure, ""},
      {12009, "", R"({"other":1})", &ErrDMLFailure, ""},
      {12009, "", R"({"code":"12033"})", &ErrDMLFailure, ""},
      {12009, "DML Error, possible causes include CAS mismatch", "", &ErrCasMismatch, ""},
      {12009, "DML Error", "", &ErrDMLFailure, ""},
      {12100, "", "", &ErrIndexFailure, ""},
      {13014, "", "", &ErrAuthenticationFailure, ""},
      {13000, "", "", nullptr, ""},
      {14000, "", "", &ErrIndexFailure, ""},
      {2100, "", "", nullptr, ""},
      {999, "", "", nullptr, ""},
      {6000, "", "", nullptr, ""},
      {11000, "", "", nullptr, ""},
      {15000, "", "", nullptr, ""},
  };
  for (const Case& c : cases) {
    ParsedDQLError p = ParseDQLError(Body(c.code, c.msg, c.reason));
    ASSERT_EQ(p.Errors.size(), 1u) << c.code;
    EXPECT_EQ(p.Errors[0].Code, c.code);
    EXPECT_EQ(p.Errors[0].Message, c.msg);
    if (c.kind == nullptr) {
      EXPECT_FALSE(p.Err) << c.code << " " << c.msg << ": " << p.Err.Message();
      EXPECT_EQ(p.ErrorText, Body(c.code, c.msg, c.reason)
                                 .substr(10, std::string::npos)
                                 .substr(0, Body(c.code, c.msg, c.reason).size() - 11));
      continue;
    }
    ASSERT_TRUE(p.Err) << c.code << " " << c.msg;
    EXPECT_TRUE(base::Is(p.Err, *c.kind)) << c.code << " " << p.Err.Message();
    EXPECT_FALSE(p.Err == *c.kind) << "handed out wrapped";
    EXPECT_EQ(p.Err.Message(), c.text.empty() ? c.kind->Message() : c.text);
    EXPECT_TRUE(p.ErrorText.empty());
  }
}

TEST(DQLErrorsTest, OnlyTheFirstDescriptorCounts) {
  ParsedDQLError p =
      ParseDQLError(R"({"errors":[{"code":2100,"msg":"a"},{"code":12004,"msg":"b"}]})");
  ASSERT_EQ(p.Errors.size(), 2u);
  EXPECT_FALSE(p.Err);
  EXPECT_EQ(p.ErrorText, R"([{"code":2100,"msg":"a"},{"code":12004,"msg":"b"}])");
}

TEST(DQLErrorsTest, FieldsAndNamesAnyCase) {
  ParsedDQLError p = ParseDQLError(
      R"({"Errors":[{"CODE":4050,"Msg":"m","Retry":true,"REASON":{"k":[1]}}],"status":"x"})");
  ASSERT_EQ(p.Errors.size(), 1u);
  EXPECT_TRUE(p.Errors[0].Retry);
  EXPECT_EQ(p.Errors[0].Reason, R"({"k":[1]})");
  EXPECT_TRUE(base::Is(p.Err, ErrPreparedStatementFailure));
}

TEST(DQLErrorsTest, UnreadableInputGivesNothing) {
  struct Case {
    const char* body;
    const char* text;
  } cases[] = {
      {"not json", ""},
      {"[1]", ""},
      {R"({"status":"fatal"})", ""},
      {R"({"errors":[{"code":"12004"}]})", R"([{"code":"12004"}])"},
      {R"({"errors":[{"code":-1}]})", R"([{"code":-1}])"},
      {R"({"errors":[{"code":4294967296}]})", R"([{"code":4294967296}])"},
      {R"({"errors":[5]})", "[5]"},
      {R"({"errors":{"code":1}})", R"({"code":1})"},
      {R"({"errors":[{"code":5000,"reason":[1]}]})", R"([{"code":5000,"reason":[1]}])"},
  };
  for (const Case& c : cases) {
    ParsedDQLError p = ParseDQLError(c.body);
    EXPECT_TRUE(p.Errors.empty()) << c.body;
    EXPECT_FALSE(p.Err) << c.body;
    EXPECT_EQ(p.ErrorText, c.text) << c.body;
  }
}

}  // namespace
}  // namespace hdcore
