#include "hdsdk/analytics_index_manager.h"

#include <gtest/gtest.h>

#include "hdcore/capture_logger_testutil.h"
#include "hdsdk/error_records.h"
#include "hdsdk/errors.h"
#include "hdsdk/logging.h"
#include "hdsdk/mgmt_testutil.h"

namespace hdsdk {
namespace {

using namespace std::chrono_literals;

// The link and pending-mutation requests over the fixture's sender; the
// statement road has no query provider here, so only checks that fail
// before it may be reached.
struct AnalyticsFixture : public MgmtTestBase {
  AnalyticsIndexManager Manager() {
    return AnalyticsIndexManager(Controller<AnalyticsIndexProvider>(
        std::make_shared<AnalyticsIndexProviderCore>(nullptr, mgmt, 75s, tracer_wrapper)));
  }
};

using AnalyticsLinkTest = AnalyticsFixture;

// An S3 link with every field that validation asks for.
S3ExternalAnalyticsLink ValidS3Link() {
  S3ExternalAnalyticsLink s3;
  s3.Dataverse = "Default";
  s3.LinkName = "s";
  s3.AccessKeyID = "id";
  s3.SecretAccessKey = "secret";
  s3.Region = "eu";
  return s3;
}
using AnalyticsIndexManagerTest = AnalyticsFixture;

TEST(AnalyticsLinks, ValidationNamesTheFirstMissingField) {
  HaldenRemoteAnalyticsLink h;
  S3ExternalAnalyticsLink s3;
  AzureBlobExternalAnalyticsLink az;
  auto message = [](const AnalyticsLink& l) {
    base::Error err = l.Validate();
    EXPECT_TRUE(!err || base::Is(err, ErrInvalidArgument));
    return err ? err.Message() : std::string();
  };
  const std::string p = "invalid arguments: ";
  EXPECT_EQ(message(h), p + "dataverse must be set for halden analytics links");
  h.Dataverse = "d";
  EXPECT_EQ(message(h), p + "name must be set for halden analytics links");
  h.LinkName = "l";
  EXPECT_EQ(message(h), p + "hostname must be set for halden analytics links");
  h.Hostname = "remote:8091";
  h.Encryption.EncryptionLevel = AnalyticsEncryptionLevel::Full;
  EXPECT_EQ(
      message(h),
      p + "when encryption level is full a certificate must be set for halden analytics links");
  h.Encryption.Certificate = "CERT";
  h.Encryption.ClientKey = "KEY";
  EXPECT_EQ(
      message(h),
      p + "client certificate and client key must be set together for halden analytics links");
  h.Encryption.ClientCertificate = "CC";
  EXPECT_EQ(message(h), "");

  const std::pair<std::string*, const char*> s3_steps[] = {
      {&s3.Dataverse, "dataverse must be set for s3 analytics links"},
      {&s3.LinkName, "name must be set for s3 analytics links"},
      {&s3.AccessKeyID, "access key id must be set for s3 analytics links"},
      {&s3.SecretAccessKey, "secret access key must be set for s3 analytics links"},
      {&s3.Region, "region must be set for s3 analytics links"},
  };
  for (const auto& [field, text] : s3_steps) {
    EXPECT_EQ(message(s3), p + text);
    *field = "x";
  }
  EXPECT_EQ(message(s3), "");

  EXPECT_EQ(message(az), p + "dataverse must be set for azureblob analytics links");
  az.Dataverse = "d";
  EXPECT_EQ(message(az), p + "name must be set for azureblob analytics links");
  az.LinkName = "l";
  EXPECT_EQ(message(az), "");
}

TEST(AnalyticsLinks, FormsAndEndpoints) {
  HaldenRemoteAnalyticsLink h;
  h.Dataverse = "Default";
  h.LinkName = "remote one";
  h.Hostname = "h:8091";
  h.Username = "u";
  h.Password = "p&w";
  EXPECT_EQ(*h.FormEncode(),
            "dataverse=Default&encryption=none&hostname=h%3A8091&name=remote+one&password=p%26w&"
            "type=halden&username=u");
  EXPECT_EQ(AnalyticsLinkEndpoint(h), "/analytics/link");
  h.Dataverse = "a/b";
  h.Encryption.EncryptionLevel = static_cast<AnalyticsEncryptionLevel>(7);
  EXPECT_EQ(*h.FormEncode(), "encryption=&hostname=h%3A8091&password=p%26w&type=halden&username=u");
  EXPECT_EQ(AnalyticsLinkEndpoint(h), "/analytics/link/a%2Fb/remote%20one");

  S3ExternalAnalyticsLink s3 = ValidS3Link();
  EXPECT_EQ(*s3.FormEncode(),
            "accessKeyId=id&dataverse=Default&name=s&region=eu&secretAccessKey=secret&type=s3");
  s3.SessionToken = "tok";
  s3.ServiceEndpoint = "e";
  EXPECT_EQ(*s3.FormEncode(),
            "accessKeyId=id&dataverse=Default&name=s&region=eu&secretAccessKey=secret&"
            "serviceEndpoint=e&sessionToken=tok&type=s3");
  EXPECT_EQ(AnalyticsLinkEndpoint(s3), "/analytics/link");

  AzureBlobExternalAnalyticsLink az;
  az.Dataverse = "Default";
  az.LinkName = "z";
  az.AccountName = "acct";
  az.AccountKey = "key";
  EXPECT_EQ(*az.FormEncode(), "accountKey=key&accountName=acct&type=azureblob");
  EXPECT_EQ(AnalyticsLinkEndpoint(az), "/analytics/link/Default/z");
}

// A link record of the caller's own: its endpoint is the plain one.
struct OtherLink : AnalyticsLink {
  std::string DataverseName() const override { return "a/b"; }
  base::Result<std::string> FormEncode() const override { return base::New("cannot encode"); }
  AnalyticsLinkType LinkType() const override { return "other"; }
  std::string Name() const override { return "o"; }
  base::Error Validate() const override { return base::Error(); }
};

TEST_F(AnalyticsLinkTest, CreateAndReplaceStatusesAndErrors) {
  S3ExternalAnalyticsLink s3 = ValidS3Link();
  AnalyticsIndexManager m = Manager();

  mgmt->Add(204);
  ASSERT_FALSE(m.CreateLink(s3));
  const MgmtRequest& req = mgmt->requests[0];
  EXPECT_EQ(req.Service, hdcore::ServiceType::HdasService);
  EXPECT_EQ(req.Method, "POST");
  EXPECT_EQ(req.Path, "/analytics/link");
  EXPECT_EQ(req.ContentType, "application/x-www-form-urlencoded");
  EXPECT_FALSE(req.IsIdempotent);
  EXPECT_EQ(req.UniqueID, "");
  EXPECT_EQ(req.Timeout, 75s) << "zero is the analytics timeout";
  RecordedSpan span = tracer->Find("manager_analytics_create_link");
  EXPECT_EQ(span.attributes["db.operation"], "POST /analytics/link");
  EXPECT_EQ(span.attributes.count("db.name"), 0u);
  EXPECT_EQ(tracer->Find("request_encoding").parent, span.id);

  ReplaceAnalyticsLinkOptions o;
  o.Timeout = 3s;
  mgmt->Add(201);
  base::Error err = m.ReplaceLink(s3, &o);
  ASSERT_TRUE(err) << "only 200 replaces";
  EXPECT_EQ(mgmt->requests[1].Method, "PUT");
  EXPECT_EQ(mgmt->requests[1].Timeout, 3s);
  mgmt->Add(200);
  EXPECT_FALSE(m.ReplaceLink(s3));

  struct Case {
    std::string body;
    const base::Error* want;
  };
  for (const Case& c :
       {Case{R"({"errors":[{"code":24055,"msg":"Link exists"}]})", &ErrAnalyticsLinkExists},
        Case{R"({"errors":[{"code":24034,"msg":"no dataverse"}]})", &ErrDataverseNotFound}}) {
    mgmt->Add(409, c.body);
    err = m.CreateLink(s3);
    EXPECT_TRUE(base::Is(err, *c.want)) << err.Message();
    const HTTPError* http = base::As<HTTPError>(err);
    ASSERT_NE(http, nullptr);
    EXPECT_EQ(http->ErrorText, c.body);
    EXPECT_EQ(http->StatusCode, 409u);
  }
  mgmt->Add(500, "broken");
  err = m.CreateLink(s3);
  EXPECT_EQ(err.Message().substr(0, 6), "broken");

  // Validation ends the span it opened; nothing is sent.
  const size_t sent = mgmt->requests.size();
  s3.Region.clear();
  EXPECT_TRUE(base::Is(m.CreateLink(s3), ErrInvalidArgument));
  EXPECT_EQ(m.CreateLink(OtherLink()).Message(), "cannot encode");
  EXPECT_EQ(mgmt->requests.size(), sent);
  for (const RecordedSpan& s : tracer->Spans()) EXPECT_TRUE(s.ended) << s.name;

  // A send failure comes back unwrapped.
  const base::Error refused = base::New("connection refused");
  mgmt->answers.push_back({0, "", refused});
  err = m.DropLink("s", "Default");
  EXPECT_EQ(err.Message(), "connection refused");
  ExpectBalanced();
}

TEST_F(AnalyticsLinkTest, DropAndListPaths) {
  AnalyticsIndexManager m = Manager();
  mgmt->Add(200);
  ASSERT_FALSE(m.DropLink("my link", "Default"));
  EXPECT_EQ(mgmt->requests[0].Method, "DELETE");
  EXPECT_EQ(mgmt->requests[0].Path, "/analytics/link");
  EXPECT_EQ(mgmt->requests[0].Body, "dataverse=Default&name=my+link");
  mgmt->Add(200);
  ASSERT_FALSE(m.DropLink("l", "a/b"));
  EXPECT_EQ(mgmt->requests[1].Path, "/analytics/link/a%2Fb/l");
  EXPECT_EQ(mgmt->requests[1].Body, "");
  EXPECT_EQ(mgmt->requests[1].ContentType, "application/x-www-form-urlencoded");
  std::vector<std::string> operations;
  for (const RecordedSpan& span : tracer->Spans()) {
    if (span.name == "manager_analytics_drop_link") {
      operations.push_back(span.attributes.at("db.operation"));
    }
  }
  EXPECT_EQ(operations,
            (std::vector<std::string>{"DELETE /analytics/link", "DELETE /analytics/link/a%2Fb/l"}));

  struct Case {
    std::string dataverse, name, type, path;
  };
  const Case cases[] = {
      {"", "", "", "/analytics/link"},
      {"Default", "", "s3", "/analytics/link?dataverse=Default&type=s3"},
      {"Default", "x y", "", "/analytics/link?dataverse=Default&name=x+y"},
      {"a/b", "", "", "/analytics/link/a%2Fb"},
      {"a/b", "l 1", "halden", "/analytics/link/a%2Fb/l%201?type=halden"},
  };
  for (const Case& c : cases) {
    GetAnalyticsLinksOptions o;
    o.Dataverse = c.dataverse;
    o.Name = c.name;
    o.LinkType = c.type;
    mgmt->Add(200, "[]");
    auto links = m.GetLinks(&o);
    ASSERT_TRUE(links.ok()) << links.error().Message();
    EXPECT_TRUE(links->empty());
    EXPECT_EQ(mgmt->requests.back().Path, c.path);
    EXPECT_TRUE(mgmt->requests.back().IsIdempotent);
  }
  const size_t spans = tracer->Spans().size();
  GetAnalyticsLinksOptions bad;
  bad.Name = "n";
  EXPECT_EQ(m.GetLinks(&bad).error().Message(),
            "invalid arguments: when name is set then dataverse must also be set");
  EXPECT_EQ(tracer->Spans().size(), spans) << "no span before the check";
  ExpectBalanced();
}

TEST_F(AnalyticsLinkTest, ListingKeepsKnownKindsWithoutSecrets) {
  hdcore::CaptureLogger log(SetLogger);
  mgmt->Add(200, R"([
    {"name":"r","dataverse":"Default","type":"halden","activeHostname":"h:8091",
     "encryption":"half","certificate":"C","clientCertificate":"CC","username":"u",
     "password":"<redacted>"},
    {"name":"s","scope":"a/b","type":"s3","accessKeyId":"id","region":"eu",
     "serviceEndpoint":7},
    {"name":"z","dataverse":"","scope":"Default","type":"azureblob","accountName":"acct",
     "blobEndpoint":"b","endpointSuffix":"e"},
    {"name":"missing"},
    {"name":"odd","type":5},
    {"name":"later","type":"S3"}])");
  auto links = Manager().GetLinks();
  ASSERT_TRUE(links.ok()) << links.error().Message();
  ASSERT_EQ(links->size(), 3u);
  auto* h = dynamic_cast<HaldenRemoteAnalyticsLink*>((*links)[0].get());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->Hostname, "h:8091");
  EXPECT_EQ(h->Encryption.EncryptionLevel, AnalyticsEncryptionLevel::Half);
  EXPECT_EQ(h->Encryption.ClientCertificate, "CC");
  EXPECT_EQ(h->Password, "");
  auto* s3 = dynamic_cast<S3ExternalAnalyticsLink*>((*links)[1].get());
  ASSERT_NE(s3, nullptr);
  EXPECT_EQ(s3->Dataverse, "a/b");
  EXPECT_EQ(s3->ServiceEndpoint, "") << "a member of the wrong type stays empty";
  auto* az = dynamic_cast<AzureBlobExternalAnalyticsLink*>((*links)[2].get());
  ASSERT_NE(az, nullptr);
  EXPECT_EQ(az->Dataverse, "Default");
  EXPECT_EQ(az->EndpointSuffix, "e");
  EXPECT_TRUE(log.Has(LogWarn, "External analytics link missing type field, skipping"));
  EXPECT_TRUE(log.Has(LogWarn, "External analytics link type field not a string, skipping"));
  EXPECT_TRUE(log.Has(LogWarn, "External analytics link type S3 unknown, skipping"));

  mgmt->Add(200, R"({"not":"a list"})");
  EXPECT_FALSE(Manager().GetLinks().ok());
}

TEST_F(AnalyticsIndexManagerTest, ASuccessBodyThatFailsToCloseIsLoggedAndIgnored) {
  AnalyticsIndexManager m = Manager();
  S3ExternalAnalyticsLink s3 = ValidS3Link();
  const base::Error boom = base::New("boom");
  struct Case {
    const char* name;
    std::function<bool()> run;  // true: the operation succeeded
  } cases[] = {
      {"pending mutations", [&] { return m.GetPendingMutations().ok(); }},
      {"create link", [&] { return !m.CreateLink(s3); }},
      {"replace link", [&] { return !m.ReplaceLink(s3); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hdcore::CaptureLogger log(SetLogger);
    mgmt->Add(200, "{}", boom);
    EXPECT_TRUE(c.run());
    std::vector<std::string> closes;
    for (const auto& [level, line] : log.Lines()) {
      if (line.rfind("Failed to close socket", 0) != 0) continue;
      closes.push_back(line);
      EXPECT_EQ(level, LogDebug);
    }
    EXPECT_EQ(closes, std::vector<std::string>{"Failed to close socket (boom)"});
  }
  ExpectBalanced();
}

TEST_F(AnalyticsIndexManagerTest, PendingMutations) {
  AnalyticsIndexManager m = Manager();
  mgmt->Add(200, "{}");
  auto none = m.GetPendingMutations();
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_TRUE(none->empty());
  const MgmtRequest& req = mgmt->requests[0];
  EXPECT_EQ(req.Service, hdcore::ServiceType::HdasService);
  EXPECT_EQ(req.Path, "/analytics/node/agg/stats/remaining");
  EXPECT_TRUE(req.IsIdempotent);
  EXPECT_EQ(req.UniqueID, "");
  EXPECT_EQ(req.Timeout, 75s);
  EXPECT_EQ(tracer->Find("manager_analytics_get_pending_mutations").attributes["db.operation"],
            "GET /analytics/node/agg/stats/remaining");

  mgmt->Add(200, R"({"Default":{"ds":3},"a/b":{"x":-1,"y":0}})");
  auto counts = m.GetPendingMutations();
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(*counts,
            (AnalyticsPendingMutations{{"Default", {{"ds", 3}}}, {"a/b", {{"x", -1}, {"y", 0}}}}));

  mgmt->Add(500, "overloaded");
  base::Error err = m.GetPendingMutations().error();
  EXPECT_EQ(err.Message().substr(0, 31), "failed to get pending mutations");
  ASSERT_NE(base::As<HTTPError>(err), nullptr);
  EXPECT_EQ(base::As<HTTPError>(err)->ErrorText, "overloaded");
  mgmt->Add(200, R"({"Default":{"ds":"many"}})");
  EXPECT_FALSE(m.GetPendingMutations().ok());
  EXPECT_EQ(meter->Recorded().front(),
            "management/manager_analytics_get_pending_mutations/Success");
  ExpectBalanced();
}

TEST_F(AnalyticsIndexManagerTest, ArgumentChecksComeBeforeAnySpan) {
  AnalyticsIndexManager m = Manager();
  CreateAnalyticsDatasetOptions in_dv;
  in_dv.DataverseName = "a/b`";
  DropAnalyticsIndexOptions drop_ix;
  drop_ix.DataverseName = "x\\y";
  ConnectAnalyticsLinkOptions link;
  link.LinkName = "l`";
  struct Case {
    const char* name;
    base::Error err;
    std::string message;
  };
  const Case cases[] = {
      {"empty dataverse", m.CreateDataverse(""), "dataverse name cannot be empty"},
      {"empty dataset", m.CreateDataset("", "b"), "dataset name cannot be empty"},
      {"empty index", m.CreateIndex("d", "", {{"a", "string"}}), "index name cannot be empty"},
      {"no fields", m.CreateIndex("d", "i", {}), "you must specify at least one field to index"},
      {"dataverse part", m.CreateDataverse("a/`b"), ""},
      {"drop dataverse", m.DropDataverse("a\\b"), ""},
      {"bucket", m.CreateDataset("d", "b` ON x"), ""},
      {"dataset's dataverse", m.CreateDataset("d", "b", &in_dv), ""},
      {"dataset", m.DropDataset("d`"), ""},
      {"index", m.CreateIndex("d", "i`", {{"a", "string"}}), ""},
      {"index's dataverse", m.DropIndex("d", "i", &drop_ix), ""},
      {"link", m.ConnectLink(&link), ""},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(base::Is(c.err, ErrInvalidArgument)) << c.name << ": " << c.err.Message();
    if (!c.message.empty()) {
      EXPECT_EQ(c.err.Message(), "invalid arguments: " + c.message) << c.name;
    }
  }
  EXPECT_TRUE(tracer->Spans().empty());
  EXPECT_TRUE(mgmt->requests.empty());
  ExpectBalanced();
}

TEST_F(AnalyticsIndexManagerTest, UnsupportedProviderFailsEveryMethod) {
  getter_error = ErrFeatureNotAvailable;
  AnalyticsIndexManager m = Manager();
  S3ExternalAnalyticsLink s3;
  const base::Error errors[] = {
      m.CreateDataverse("d"),
      m.DropDataverse("d"),
      m.CreateDataset("d", "b"),
      m.DropDataset("d"),
      m.GetAllDatasets().error(),
      m.CreateIndex("d", "i", {{"a", "string"}}),
      m.DropIndex("d", "i"),
      m.GetAllIndexes().error(),
      m.ConnectLink(),
      m.DisconnectLink(),
      m.GetPendingMutations().error(),
      m.CreateLink(s3),
      m.ReplaceLink(s3),
      m.DropLink("l", "d"),
      m.GetLinks().error(),
  };
  for (const base::Error& err : errors) EXPECT_TRUE(base::Is(err, ErrFeatureNotAvailable));
  EXPECT_TRUE(tracer->Spans().empty());
  EXPECT_TRUE(meter->Recorded().empty());
  ExpectBalanced();
}

}  // namespace
}  // namespace hdsdk
