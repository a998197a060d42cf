#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "base/io.h"
#include "base/net_error.h"
#include "hdcore/error_records.h"
#include "hdcore/errors.h"
#include "hdcore/http_client.h"
#include "hdcore/http_component.h"
#include "hdcore/http_mux.h"
#include "hdcore/http_test_support.h"
#include "hdcore/row_streamer.h"
#include "testing/fake_cluster.h"

namespace hdcore {
namespace {

using nlohmann::json;
using namespace testsupport;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

class FakeQueryTest : public FakeClusterSuite {
 protected:
  static std::string QueryURL() { return QueryAddr() + "/query/service"; }
};

const HTTPHeaderList kAuth = {{"Authorization", "Basic QWRtaW5pc3RyYXRvcjpwYXNzd29yZA=="}};

ClientRequest Post(const std::string& url, const std::string& body,
                   base::Context ctx = base::Context()) {
  ClientRequest r;
  r.Method = "POST";
  r.URL = url;
  r.Headers = kAuth;
  r.Headers.emplace_back("Content-Type", "application/json");
  r.Body = body;
  r.Context = ctx;
  return r;
}

std::string ReadAll(ReadCloser& body) {
  std::string out;
  char buf[4096];
  for (;;) {
    base::Result<size_t> n = body.Read(buf, sizeof(buf));
    if (!n.ok() || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

TEST_F(FakeQueryTest, ClientStreamsRowsByteForByteWithAChunkedBody) {
  // As the service writes them.
  const std::vector<std::string> rows = {R"({"a": 1, "s": "x\"y"})", R"({"b": [1, 2]})", R"("z")",
                                         "7"};
  json script_rows = json::array();
  for (const std::string& r : rows) script_rows.push_back(json::parse(r));
  Script(json::array({{{"rows", script_rows}, {"pause", 0.01}}}));
  HTTPClient client({}, nullptr);
  const std::string body = R"({"statement":"SELECT 1","client_context_id":"c1"})";
  auto resp = client.Do(Post(QueryURL(), body));
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->StatusCode, 200);
  EXPECT_EQ(resp->ContentLength, -1);
  auto q = QueryStreamer::New(std::move(resp->Body), "results");
  ASSERT_TRUE(q.ok()) << q.error().Message();
  std::vector<std::string> got;
  while (auto row = (*q)->NextRow()) got.push_back(*row);
  ASSERT_EQ(got.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(got[i], rows[i]) << i;
  EXPECT_FALSE((*q)->Err());
  EXPECT_TRUE((*q)->MetaData().ok());

  json log = json::parse(cluster_->Get("/_fake/query/requests"));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["client_context_id"], "c1");
  EXPECT_EQ(Requests()[0]["headers"]["Transfer-Encoding"], "chunked");
}

TEST_F(FakeQueryTest, CancellingMidBodyEndsTheReadAndDropsTheConnection) {
  json rows = json::array();
  for (int i = 0; i < 20; ++i) rows.push_back({{"i", i}});
  Script(json::array({{{"rows", rows}, {"pause", 0.2}}}));
  HTTPClient client({}, nullptr);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto resp = client.Do(Post(QueryURL(), "{}", ctx));
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  char buf[64];
  ASSERT_TRUE(resp->Body->Read(buf, sizeof(buf)).ok());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(20));
    cancel();
  });
  base::Error err;
  for (int i = 0; i < 1000 && !err; ++i) {
    base::Result<size_t> n = resp->Body->Read(buf, sizeof(buf));
    if (!n.ok()) err = n.error();
  }
  canceller.join();
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, base::kCanceled)) << err.Message();
  EXPECT_FALSE(resp->Body->Close());
  // The pool still works after the dropped connection.
  auto again = client.Do(Post(QueryURL(), "{}"));
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_FALSE(ReadAll(*again->Body).empty());
}

TEST_F(FakeQueryTest, CloseFromAnotherTaskEndsABlockedRead) {
  Script(json::array({{{"rows", json::array({1, 2, 3})}, {"pause", 1.0}}}));
  HTTPClient client({}, nullptr);
  auto resp = client.Do(Post(QueryURL(), "{}"));
  ASSERT_TRUE(resp.ok());
  std::shared_ptr<ReadCloser> body = std::move(resp->Body);
  std::thread closer([body] {
    std::this_thread::sleep_for(milliseconds(50));
    body->Close();
  });
  std::string got = ReadAll(*body);
  closer.join();
  EXPECT_LT(got.size(), 200u);
}

TEST_F(FakeQueryTest, TransportFailuresAreTyped) {
  HTTPClient client({.ConnectTimeout = std::chrono::seconds(5)}, nullptr);
  auto refused = client.Do(Post("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x", "{}"));
  ASSERT_FALSE(refused.ok());
  const auto* op = base::As<base::OpError>(refused.error());
  ASSERT_NE(op, nullptr) << refused.error().Message();
  EXPECT_EQ(op->Op, "dial");
  EXPECT_EQ(refused.error().Message().rfind("Post \"http://127.0.0.1:", 0), 0u);

  Script(json::array({{{"close_before_headers", true}}}));
  auto closed = client.Do(Post(QueryURL(), "{}"));
  ASSERT_FALSE(closed.ok());
  EXPECT_TRUE(base::Is(closed.error(), base::kUnexpectedEOF)) << closed.error().Message();

  json objects = json::array();
  for (int i = 0; i < 4; ++i) objects.push_back({{"i", i}});
  Script(json::array({{{"rows", objects}, {"cut_after_rows", 2}}}));
  auto cut = client.Do(Post(QueryURL(), "{}"));
  ASSERT_TRUE(cut.ok());
  auto q = QueryStreamer::New(std::move(cut->Body), "results");
  ASSERT_TRUE(q.ok());
  int n = 0;
  while ((*q)->NextRow()) ++n;
  EXPECT_EQ(n, 2);
  EXPECT_TRUE(base::Is((*q)->Err(), base::kUnexpectedEOF)) << (*q)->Err().Message();
}

TEST_F(FakeQueryTest, RedirectsKeepCredentialsOnlyForTheSameOrigin) {
  const std::string rest = "http://127.0.0.1:" + std::to_string(cluster_->rest_port());
  const std::string other_host =
      "http://localhost:" + std::to_string(cluster_->query_port()) + "/query/service";
  Script(
      json::array({{{"redirect", QueryURL()}, {"status", 307}}, {{"redirect", rest + "/pools"}}}));
  HTTPClient client({}, nullptr);
  // 307 with a body: followed with the same method and body; then 302 to
  // another port: followed as a GET without the credentials.
  const std::string body = R"({"statement":"SELECT 1"})";
  auto first = client.Do(Post(QueryURL(), body));
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->StatusCode, 401);
  first->Body->Close();
  json log = Requests();
  ASSERT_EQ(log.size(), 3u) << log.dump();
  EXPECT_EQ(log[1]["method"], "POST");
  EXPECT_EQ(log[1]["body"], body);
  EXPECT_EQ(log[1]["headers"]["Authorization"], kAuth[0].second) << "same origin keeps it";
  EXPECT_EQ(log[2]["path"], "/pools");
  EXPECT_EQ(log[2]["method"], "GET");
  EXPECT_FALSE(log[2]["headers"].contains("Authorization"));

  cluster_->Control("/_fake/reset", "{}");
  Script(json::array(
      {{{"redirect", QueryURL()}, {"status", 308}}, {{"redirect", other_host}, {"status", 307}}}));
  // 308, then 307 to another host, both with a body: each resends it.
  auto third = client.Do(Post(QueryURL(), body));
  ASSERT_TRUE(third.ok()) << third.error().Message();
  third->Body->Close();
  log = Requests();
  ASSERT_EQ(log.size(), 3u);
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(log[i]["method"], "POST") << i;
    EXPECT_EQ(log[i]["body"], body) << i;
  }
  EXPECT_EQ(log[1]["headers"]["Authorization"], kAuth[0].second) << "same origin keeps it";
  EXPECT_FALSE(log[2]["headers"].contains("Authorization")) << "another host loses it";
}

TEST_F(FakeQueryTest, TheTenthRedirectIsRefused) {
  for (int redirects : {9, 10}) {
    cluster_->Control("/_fake/reset", "{}");
    json script = json::array();
    for (int i = 0; i < redirects; ++i) {
      script.push_back({{"redirect", QueryURL()}, {"status", 307}});
    }
    Script(script);
    HTTPClient client({}, nullptr);
    auto resp = client.Do(Post(QueryURL(), ""));
    if (redirects == 9) {
      ASSERT_TRUE(resp.ok()) << resp.error().Message();
      EXPECT_EQ(resp->StatusCode, 200);
      resp->Body->Close();
      json log = Requests();
      ASSERT_EQ(log.size(), 10u);
      for (const json& r : log) EXPECT_EQ(r["headers"]["Authorization"], kAuth[0].second);
    } else {
      ASSERT_FALSE(resp.ok());
      EXPECT_NE(resp.error().Message().find("stopped after 10 redirects"), std::string::npos);
    }
  }
}

TEST_F(FakeQueryTest, ConnectionsPerHostAreLimited) {
  Script(json::array({{{"rows", json::array({1, 2})}, {"pause", 0.3}}}));
  HTTPClient client({.MaxConnsPerHost = 1}, nullptr);
  auto first = client.Do(Post(QueryURL(), "{}"));
  ASSERT_TRUE(first.ok());
  // The only place is taken: a second request waits until its context ends.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), milliseconds(50));
  auto second = client.Do(Post(QueryURL(), "{}", ctx));
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(base::Is(second.error(), base::kDeadlineExceeded)) << second.error().Message();
  first->Body->Close();
  auto third = client.Do(Post(QueryURL(), "{}"));
  ASSERT_TRUE(third.ok()) << third.error().Message();
}

}  // namespace
}  // namespace hdcore
