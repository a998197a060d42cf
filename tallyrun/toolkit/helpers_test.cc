#include <gtest/gtest.h>

#include <cstdlib>

#include "base/io.h"
#include "toolkit/bytes.h"
#include "toolkit/env.h"
#include "toolkit/errors.h"
#include "toolkit/netutil.h"
#include "toolkit/rest_errors.h"

namespace toolkit {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(Bytes, Units) {
  struct Case {
    uint64_t n;
    const char* want;
  } cases[] = {{0, "0B"},
               {1023, "1023B"},
               {1024, "1.00KiB"},
               {1536, "1.50KiB"},
               {1048576, "1.00MiB"},
               {uint64_t{1} << 30, "1.00GiB"},
               {uint64_t{3} << 40, "3.00TiB"},
               {uint64_t{1} << 50, "1.00PiB"},
               {uint64_t{1} << 60, "1.00EiB"},
               {UINT64_MAX, "16.00EiB"}};
  for (const Case& c : cases) EXPECT_EQ(Bytes(c.n), c.want) << c.n;
}

TEST(Errors, ContainsAndUnwrap) {
  EXPECT_FALSE(Contains(base::Error(), ""));
  const base::Error leaf = base::New("connection refused");
  const base::Error chain = base::Wrap(base::Wrap(leaf, "dial"), "Get");
  EXPECT_TRUE(Contains(chain, "refused"));
  EXPECT_FALSE(Contains(chain, "reset"));
  EXPECT_EQ(Unwrap(chain), leaf);
  EXPECT_EQ(Unwrap(leaf), leaf);
  EXPECT_FALSE(Unwrap(base::Error()));
}

TEST(NetUtil, ReplaceLocalhost) {
  struct Case {
    const char *url, *host, *want;
  } cases[] = {
      {"https://localhost:18091/pools?x=1", "::1", "https://[::1]:18091/pools?x=1"},
      {"http://localhost:8091", "10.0.0.5", "http://10.0.0.5:8091"},
      {"http://user:pw@localhost/p#frag", "h", "http://h/p"},
      {"http://[::1]:8091/x", "h", "http://[::1]:8091/x"},
      {"https://node1:18091/pools", "::1", "https://node1:18091/pools"},
  };
  for (const Case& c : cases) {
    base::Result<std::string> got = ReplaceLocalhost(c.url, c.host);
    ASSERT_TRUE(got.ok()) << c.url << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.url;
  }
  base::Result<std::string> bad = ReplaceLocalhost("http://[bad", "h");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("could not parse host: ", 0), 0u);
}

TEST(NetUtil, TrimSchemaAndIPv6) {
  EXPECT_EQ(TrimSchema("haldens://h:18091"), "h:18091");
  EXPECT_EQ(TrimSchema("http://h"), "h");
  EXPECT_EQ(TrimSchema("HTTP://h"), "HTTP://h");
  EXPECT_EQ(TrimSchema("http://https://h"), "h");  // each prefix once, in order
  EXPECT_EQ(TrimSchema("https://http://h"), "http://h");
  EXPECT_EQ(ReconstructIPV6("::1"), "[::1]");
  EXPECT_EQ(ReconstructIPV6("fe80::1"), "[fe80::1]");
  EXPECT_EQ(ReconstructIPV6("[::1]"), "[::1]");
  EXPECT_EQ(ReconstructIPV6("a:"), "a:");
  EXPECT_EQ(ReconstructIPV6("h"), "h");
}

// Sets an environment variable for one test.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvVar() { unsetenv(name_); }

 private:
  const char* name_;
};

TEST(Env, IntsAndDurations) {
  const char* kName = "HD_TOOLKIT_TEST_VAR";
  struct Case {
    const char* value;
    std::optional<int64_t> i;
    std::optional<std::chrono::nanoseconds> d, bc;
  } cases[] = {
      {nullptr, std::nullopt, std::nullopt, std::nullopt},
      {"90", 90, std::nullopt, seconds(90)},
      {"-3", -3, std::nullopt, seconds(-3)},
      {"+7", 7, std::nullopt, seconds(7)},
      {"1m", std::nullopt, seconds(60), seconds(60)},
      {"1.5s", std::nullopt, milliseconds(1500), milliseconds(1500)},
      {"0", 0, std::chrono::nanoseconds(0), std::chrono::nanoseconds(0)},
      {"x", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {"+-1", std::nullopt, std::nullopt, std::nullopt},
      {"99999999999999999999", std::nullopt, std::nullopt, std::nullopt},
      {"9999999999999", 9999999999999, std::nullopt, std::nullopt},  // seconds too many
  };
  for (const Case& c : cases) {
    EnvVar v(kName, c.value);
    const char* shown = c.value ? c.value : "(unset)";
    EXPECT_EQ(GetInt(kName), c.i) << shown;
    EXPECT_EQ(GetDuration(kName), c.d) << shown;
    EXPECT_EQ(GetDurationBC(kName), c.bc) << shown;
  }
}

TEST(Env, HTTPTimeouts) {
  const char* kName = "HD_TOOLKIT_TEST_TIMEOUTS";
  const HTTPTimeoutDefaults defaults{seconds(1), seconds(2), seconds(3),
                                     seconds(4), seconds(5), seconds(6)};
  {
    EnvVar v(kName, nullptr);
    base::Result<HTTPTimeouts> t = GetHTTPTimeouts(kName, defaults);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->Dialer, seconds(1));
    EXPECT_EQ(t->TransportTLSHandshake, seconds(6));
  }
  {
    EnvVar v(kName, R"({"dialer":"5s","keep_alive":""})");
    base::Result<HTTPTimeouts> t = GetHTTPTimeouts(kName, defaults);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->Dialer, seconds(5));
    EXPECT_EQ(t->KeepAlive, seconds(2));
    EXPECT_EQ(t->TransportIdleConn, seconds(3));
    EXPECT_EQ(t->TransportContinue, seconds(4));
    EXPECT_EQ(t->TransportResponseHeader, seconds(5));
  }
  {
    EnvVar v(kName, "null");
    base::Result<HTTPTimeouts> t = GetHTTPTimeouts(kName, defaults);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->KeepAlive, seconds(2));
  }
  for (const char* bad : {R"({"dialer":"5"})", "not json", "[1]", R"({"dialer":5})"}) {
    EnvVar v(kName, bad);
    base::Result<HTTPTimeouts> t = GetHTTPTimeouts(kName, defaults);
    ASSERT_FALSE(t.ok()) << bad;
    EXPECT_EQ(t.error().Message().rfind("failed to get timeouts from environment: ", 0), 0u)
        << t.error().Message();
  }
}

TEST(HTTPTimeouts, FirstBadKeyInReadingOrderStopsAndEarlierStay) {
  HTTPTimeouts t;
  base::Error err = t.UnmarshalJSON(
      R"({"transport_response_header":"bad2","dialer":"1s","transport_tls_handshake":"bad1"})");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("bad1"), std::string::npos) << err.Message();
  EXPECT_EQ(t.Dialer, seconds(1));
  EXPECT_FALSE(t.TransportResponseHeader);
}

TEST(RestErrors, Texts) {
  using namespace rest;
  const base::Error cause = base::New("cause");
  struct Case {
    base::Error err;
    std::string want;
  } cases[] = {
      {base::Make<BootstrapFailureError>(cause, cause),
       "failed to connect to any host(s) from the connection string, check username and password"},
      {base::Make<BootstrapFailureError>(base::Error(), cause),
       "failed to connect to any host(s) from the connection string, user does not have the "
       "required permissions"},
      {base::Make<BootstrapFailureError>(base::Error(), base::Error()),
       "failed to connect to any host(s) from the connection string, check the logs for more "
       "details"},
      {base::Make<AuthenticationError>("GET", "/pools"),
       "authentication error executing 'GET' request to '/pools' check credentials"},
      {base::Make<AuthorizationError>("GET", "/pools",
                                      std::vector<std::string>{"cluster.admin", "cluster.read"}),
       "permission error executing 'GET' request to '/pools' required permissions are "
       "[cluster.admin cluster.read]"},
      {base::Make<AuthorizationError>("GET", "/pools", std::vector<std::string>{}),
       "permission error executing 'GET' request to '/pools', user missing required permissions"},
      {base::Make<EndpointNotFoundError>("GET", "/x"),
       "received an unexpected 404 status executing 'GET' request to '/x' check the logs for more "
       "details"},
      {base::Make<InternalServerError>("POST", "/q", std::string("oops")),
       "internal server error executing 'POST' request to '/q': oops"},
      {base::Make<InternalServerError>("POST", "/q", std::string()),
       "internal server error executing 'POST' request to '/q': "},
      {base::Make<InternalServerError>("POST", "/q", std::nullopt),
       "internal server error executing 'POST' request to '/q' check the logs for more details"},
      {base::Make<UnexpectedStatusCodeError>(418, "GET", "/t", ""),
       "unexpected status code 418 for 'GET' request to '/t', check the logs for more details"},
      {base::Make<UnexpectedStatusCodeError>(418, "GET", "/t", "teapot"),
       "unexpected status code 418 for 'GET' request to '/t', teapot"},
      {base::Make<ServiceNotAvailableError>("Query"), "Query Service is not available"},
      {base::Make<UnknownX509Error>(cause), "cause"},
      {base::Make<SocketClosedInFlightError>("GET", "/p"),
       "error executing 'GET' request to '/p' socket closed in flight, check the logs for more "
       "details"},
      {base::Make<UnexpectedEndOfBodyError>("GET", "/p", 2048, 1000),
       "unexpected EOF whilst reading response body for 'GET' request to '/p', expected 2.00KiB "
       "but got 1000B"},
      {base::Make<UnexpectedEndOfBodyError>("GET", "/p", -1, 10),
       "unexpected EOF whilst reading response body for 'GET' request to '/p', expected an "
       "unknown size but got 10B"},
      {base::Make<RetriesExhaustedError>(3, cause),
       "exhausted retry count after 3 retries, last error: cause"},
      {base::Make<OldClusterConfigError>(4, 7),
       "cluster config revision 4 is older than the current revision 7"},
      {base::Make<ClusterConfigPollingError>(cause),
       "background config polling fatally failed: cause"},
      {kThisNodeOnlyNeedsOneAddress,
       "when using 'ThisNodeOnly', a connection string with a single address should be supplied"},
      {kInvalidNetwork,
       "invalid use of 'network' query parameter, expected 'default' or 'external'"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.err.Message(), c.want);

  EXPECT_EQ(base::Make<UnknownAuthorityError>(cause).Message(),
            "cause\n\nThe cluster's certificate is signed by an authority this machine does not\n"
            "trust. Name that authority's PEM file in SSL_CERT_FILE, or a directory of such\n"
            "files in SSL_CERT_DIR (\":\"-separated), and run the command again, for example:\n"
            "  SSL_CERT_FILE=/path/to/ca.pem tallyrun ...");
}

TEST(RestErrors, WhichRecordsHandOutTheirCause) {
  using namespace rest;
  const base::Error inner = base::New("x509: bad");
  const base::Error last = base::Make<InternalServerError>("GET", "/", std::string("b"));
  const base::Error exhausted =
      base::Wrap(base::Make<RetriesExhaustedError>(3, last), "failed to execute request");
  const auto* found = base::As<RetriesExhaustedError>(exhausted);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->err, last);
  EXPECT_NE(base::As<InternalServerError>(exhausted), nullptr);

  EXPECT_TRUE(base::Is(base::Make<UnknownX509Error>(inner), inner));
  EXPECT_TRUE(base::Is(base::Make<ClusterConfigPollingError>(inner), inner));
  EXPECT_FALSE(base::Is(base::Make<UnknownAuthorityError>(inner), inner));
}

}  // namespace
}  // namespace toolkit
