#include "base/curl/curl_setup.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/io.h"
#include "base/net_error.h"

namespace base {
namespace {

TEST(CurlSetup, HeaderLinesOfAnInterimAndAFinalResponse) {
  int status = 0;
  CurlHeaders headers;
  bool done = false;
  for (const char* line : {"HTTP/1.1 100 Continue\r\n", "X-Interim: 1\r\n", "\r\n"}) {
    ReadHeaderLine(line, status, headers, done);
  }
  EXPECT_EQ(status, 100);
  EXPECT_FALSE(done) << "an interim response does not end the header";
  for (const char* line : {"HTTP/1.1 404 Not Found\r\n", "Content-Type:\t application/json\r\n",
                           "X-Empty:\r\n", "no colon here\r\n", "\r\n"}) {
    ReadHeaderLine(line, status, headers, done);
  }
  EXPECT_EQ(status, 404);
  EXPECT_TRUE(done);
  const CurlHeaders want = {{"Content-Type", "application/json"}, {"X-Empty", ""}};
  EXPECT_EQ(headers, want);
}

TEST(CurlSetup, StatusLineWithoutACode) {
  int status = 7;
  CurlHeaders headers;
  bool done = false;
  ReadHeaderLine("HTTP/1.1\r\n", status, headers, done);
  EXPECT_EQ(status, 0);
  ReadHeaderLine("\r\n", status, headers, done);
  EXPECT_FALSE(done);
}

TEST(CurlSetup, RequestErrorsNameMethodAndURL) {
  EXPECT_EQ(WrapRequestError(New("boom"), "POST", "http://h/p").Message(),
            R"(Post "http://h/p": boom)");
  EXPECT_TRUE(Is(WrapRequestError(kEOF, "get", "u"), kEOF));
}

TEST(CurlSetup, ErrnoReasons) {
  EXPECT_EQ(ErrnoReason(0, "broken pipe"), "broken pipe");
  EXPECT_EQ(ErrnoReason(ECONNRESET, "x"), "connection reset by peer");
  EXPECT_EQ(ErrnoReason(ECONNREFUSED, "x"), "connection refused");
}

TEST(CurlSetup, NetworkCauses) {
  CurlFailure f;
  f.host = "::1";
  f.addr = "[::1]:8091";
  f.detail = "handshake failed";
  struct Case {
    CURLcode code;
    long os_errno;
    const char* want;  // "" for a code left to the client
  } cases[] = {
      {CURLE_COULDNT_RESOLVE_HOST, 0, "lookup ::1: no such host"},
      {CURLE_COULDNT_CONNECT, 0, "dial tcp [::1]:8091: connect: connection refused"},
      {CURLE_SSL_CONNECT_ERROR, 0, "tls: handshake failed"},
      {CURLE_SEND_ERROR, EPIPE, "write tcp [::1]:8091: broken pipe"},
      {CURLE_RECV_ERROR, ECONNRESET, "read tcp [::1]:8091: connection reset by peer"},
      {CURLE_RECV_ERROR, 0, "read tcp [::1]:8091: EOF"},
      {CURLE_GOT_NOTHING, 0, "EOF"},
      {CURLE_OPERATION_TIMEDOUT, 0, ""},
      {CURLE_PEER_FAILED_VERIFICATION, 0, ""},
  };
  for (const Case& c : cases) {
    f.code = c.code;
    f.os_errno = c.os_errno;
    Error got = f.NetworkCause(kEOF);
    EXPECT_EQ(got ? got.Message() : "", c.want) << c.code;
  }
  f.code = CURLE_COULDNT_CONNECT;
  const Error refused = f.NetworkCause(kEOF);
  const OpError* op = As<OpError>(refused);
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->Op, "dial");
  EXPECT_FALSE(op->Temporary());
  f.code = CURLE_GOT_NOTHING;
  EXPECT_TRUE(Is(f.NetworkCause(kUnexpectedEOF), kUnexpectedEOF));
}

TEST(CurlSetup, DescribeFailureReadsTheAddressFromTheURL) {
  CurlGlobalInit();
  CURL* easy = curl_easy_init();
  ASSERT_NE(easy, nullptr);
  char errbuf[CURL_ERROR_SIZE] = {0};
  CurlFailure f = DescribeFailure(easy, CURLE_COULDNT_CONNECT, errbuf, "http://[::1]:8091/p");
  EXPECT_EQ(f.host, "::1");
  EXPECT_EQ(f.addr, "[::1]:8091");
  EXPECT_FALSE(f.detail.empty()) << "curl's own text stands in for an empty buffer";
  f = DescribeFailure(easy, CURLE_COULDNT_CONNECT, errbuf, "http://h");
  EXPECT_EQ(f.addr, "h");
  f = DescribeFailure(easy, CURLE_URL_MALFORMAT, errbuf, "http://[bad");
  EXPECT_FALSE(f.url.has_value());
  EXPECT_EQ(f.addr, "");
  curl_easy_cleanup(easy);
}

}  // namespace
}  // namespace base
