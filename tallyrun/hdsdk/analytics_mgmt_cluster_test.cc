#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "hdcore/capture_logger_testutil.h"
#include "hdsdk/analytics_index_manager.h"
#include "hdsdk/bucket.h"
#include "hdsdk/cluster.h"
#include "hdsdk/error_records.h"
#include "hdsdk/errors.h"
#include "hdsdk/eventing_function_manager.h"
#include "hdsdk/logging.h"
#include "hdsdk/mgmt_cluster_fixture.h"
#include "hdsdk/mgmt_testutil.h"
#include "hdsdk/service_errors.h"
#include "testing/fake_cluster.h"

namespace hdsdk {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class AnalyticsMgmtClusterTest : public MgmtClusterTest {
 protected:
  // The statements the analytics service received, in order.
  std::vector<std::string> Statements() {
    std::vector<std::string> out;
    for (const json& r : json::parse(fc_.Get("/_fake/services/analytics/requests"))) {
      if (r["path"] == "/query/service") out.push_back(r["body"]["statement"]);
    }
    return out;
  }
};

TEST_F(AnalyticsMgmtClusterTest, DataversesDatasetsAndIndexes) {
  Start();
  AnalyticsIndexManager m = cluster_->AnalyticsIndexes();
  ASSERT_FALSE(m.CreateDataverse("a/b"));
  base::Error err = m.CreateDataverse("a/b");
  EXPECT_TRUE(base::Is(err, ErrDataverseExists)) << err.Message();
  EXPECT_NE(base::As<AnalyticsError>(err), nullptr);
  CreateAnalyticsDataverseOptions again;
  again.IgnoreIfExists = true;
  EXPECT_FALSE(m.CreateDataverse("a/b", &again));

  CreateAnalyticsDatasetOptions in_ab;
  in_ab.DataverseName = "a/b";
  in_ab.Condition = "where kind = \"hotel\"";
  ASSERT_FALSE(m.CreateDataset("hotels", "default", &in_ab));
  ASSERT_FALSE(m.CreateDataset("all", "default"));
  err = m.CreateDataset("all", "default");
  EXPECT_TRUE(base::Is(err, ErrDatasetExists)) << err.Message();
  CreateAnalyticsDatasetOptions lost;
  lost.DataverseName = "nowhere";
  EXPECT_TRUE(base::Is(m.CreateDataset("x", "default", &lost), ErrDataverseNotFound));

  CreateAnalyticsIndexOptions ix;
  ix.DataverseName = "a/b";
  ASSERT_FALSE(m.CreateIndex("hotels", "by_city", {{"city", "string"}, {"stars", "int64"}}, &ix));
  EXPECT_TRUE(
      base::Is(m.CreateIndex("hotels", "by_city", {{"city", "string"}}, &ix), ErrIndexExists));
  EXPECT_TRUE(base::Is(m.CreateIndex("none", "i", {{"a", "string"}}), ErrDatasetNotFound));

  auto datasets = m.GetAllDatasets();
  ASSERT_TRUE(datasets.ok()) << datasets.error().Message();
  ASSERT_EQ(datasets->size(), 2u);
  EXPECT_EQ((*datasets)[0].Name, "all");
  EXPECT_EQ((*datasets)[0].DataverseName, "Default");
  EXPECT_EQ((*datasets)[1].Name, "hotels");
  EXPECT_EQ((*datasets)[1].DataverseName, "a/b");
  EXPECT_EQ((*datasets)[1].BucketName, "default");
  EXPECT_EQ((*datasets)[1].LinkName, "Local");
  auto indexes = m.GetAllIndexes();
  ASSERT_TRUE(indexes.ok()) << indexes.error().Message();
  ASSERT_EQ(indexes->size(), 1u);
  EXPECT_EQ((*indexes)[0].Name, "by_city");
  EXPECT_EQ((*indexes)[0].DatasetName, "hotels");
  EXPECT_FALSE((*indexes)[0].IsPrimary);

  ASSERT_FALSE(m.ConnectLink());
  ConnectAnalyticsLinkOptions unknown;
  unknown.LinkName = "remote";
  EXPECT_TRUE(base::Is(m.ConnectLink(&unknown), ErrLinkNotFound));
  ASSERT_FALSE(m.DisconnectLink());

  ASSERT_EQ(fc_.Control("/_fake/services/analytics/pending",
                        R"({"dataverse":"a/b","dataset":"hotels","count":12})"),
            200);
  auto pending = m.GetPendingMutations();
  ASSERT_TRUE(pending.ok()) << pending.error().Message();
  EXPECT_EQ(*pending,
            (AnalyticsPendingMutations{{"Default", {{"all", 0}}}, {"a/b", {{"hotels", 12}}}}));

  DropAnalyticsIndexOptions dix;
  dix.DataverseName = "a/b";
  ASSERT_FALSE(m.DropIndex("hotels", "by_city", &dix));
  EXPECT_TRUE(base::Is(m.DropIndex("hotels", "by_city", &dix), ErrIndexNotFound));
  dix.IgnoreIfNotExists = true;
  EXPECT_FALSE(m.DropIndex("hotels", "by_city", &dix));
  DropAnalyticsDatasetOptions dds;
  dds.DataverseName = "a/b";
  ASSERT_FALSE(m.DropDataset("hotels", &dds));
  EXPECT_TRUE(base::Is(m.DropDataset("hotels", &dds), ErrDatasetNotFound));
  ASSERT_FALSE(m.DropDataverse("a/b"));
  EXPECT_TRUE(base::Is(m.DropDataverse("a/b"), ErrDataverseNotFound));
  EXPECT_TRUE(m.GetAllIndexes()->empty());

  const std::vector<std::string> want = {
      "CREATE DATAVERSE `a`.`b` ",
      "CREATE DATAVERSE `a`.`b` ",
      "CREATE DATAVERSE `a`.`b` IF NOT EXISTS",
      "CREATE DATASET  `a`.`b`.`hotels` ON `default` where kind = \"hotel\"",
      "CREATE DATASET  `all` ON `default` ",
      "CREATE DATASET  `all` ON `default` ",
      "CREATE DATASET  `nowhere`.`x` ON `default` ",
      "CREATE INDEX `by_city`  ON `a`.`b`.`hotels` (city:string,stars:int64)",
      "CREATE INDEX `by_city`  ON `a`.`b`.`hotels` (city:string)",
      "CREATE INDEX `i`  ON `none` (a:string)",
      "SELECT d.* FROM Metadata.`Dataset` d WHERE d.DataverseName <> \"Metadata\"",
      "SELECT d.* FROM Metadata.`Index` d WHERE d.DataverseName <> \"Metadata\"",
      "CONNECT LINK `Local`",
      "CONNECT LINK `remote`",
      "DISCONNECT LINK `Local`",
      "DROP INDEX `a`.`b`.`hotels`.`by_city` ",
      "DROP INDEX `a`.`b`.`hotels`.`by_city` ",
      "DROP INDEX `a`.`b`.`hotels`.`by_city` IF EXISTS",
      "DROP DATASET `a`.`b`.`hotels` ",
      "DROP DATASET `a`.`b`.`hotels` ",
      "DROP DATAVERSE `a`.`b` ",
      "DROP DATAVERSE `a`.`b` ",
      "SELECT d.* FROM Metadata.`Index` d WHERE d.DataverseName <> \"Metadata\"",
  };
  EXPECT_EQ(Statements(), want);
}

// The service's error codes as the SDK errors callers test for.
TEST_F(AnalyticsMgmtClusterTest, StatementErrorCodesMapToSdkErrors) {
  Start();
  AnalyticsIndexManager m = cluster_->AnalyticsIndexes();
  const std::pair<int, const base::Error*> cases[] = {
      {24039, &ErrDataverseExists}, {24034, &ErrDataverseNotFound}, {24040, &ErrDatasetExists},
      {24025, &ErrDatasetNotFound}, {24044, &ErrDatasetNotFound},   {24045, &ErrDatasetNotFound},
      {24048, &ErrIndexExists},     {24047, &ErrIndexNotFound},     {24006, &ErrLinkNotFound},
  };
  for (const auto& [code, want] : cases) {
    json answer = {{"status", 400},
                   {"body", {{"errors", {{{"code", code}, {"msg", "scripted"}}}}}}};
    ASSERT_EQ(fc_.Control("/_fake/services/analytics/script", json{{"responses", {answer}}}.dump()),
              200);
    base::Error err = m.DropDataverse("d");
    EXPECT_TRUE(base::Is(err, *want)) << code << ": " << err.Message();
    const AnalyticsError* rec = base::As<AnalyticsError>(err);
    ASSERT_NE(rec, nullptr) << code;
    EXPECT_EQ(rec->Statement, "DROP DATAVERSE `d` ");
  }
}

// Every link kind through the link endpoint of the fake's catalogue.
TEST_F(AnalyticsMgmtClusterTest, LinksOfEveryKind) {
  Start();
  AnalyticsIndexManager m = cluster_->AnalyticsIndexes();
  ASSERT_FALSE(m.CreateDataverse("x/y"));
  HaldenRemoteAnalyticsLink remote;
  remote.Dataverse = "Default";
  remote.LinkName = "remote";
  remote.Hostname = "10.0.0.9:8091";
  remote.Username = "u";
  remote.Password = "p";
  S3ExternalAnalyticsLink s3;
  s3.Dataverse = "x/y";
  s3.LinkName = "lake";
  s3.AccessKeyID = "AKIA";
  s3.SecretAccessKey = "s";
  s3.Region = "eu-north-1";
  AzureBlobExternalAnalyticsLink blob;
  blob.Dataverse = "Default";
  blob.LinkName = "blob";
  blob.AccountName = "acct";
  blob.AccountKey = "k";
  for (const AnalyticsLink* l : std::initializer_list<const AnalyticsLink*>{&remote, &s3, &blob}) {
    ASSERT_FALSE(m.CreateLink(*l)) << l->Name();
    base::Error dup = m.CreateLink(*l);
    EXPECT_TRUE(base::Is(dup, ErrAnalyticsLinkExists)) << dup.Message();
  }
  s3.Region = "eu-west-1";
  ASSERT_FALSE(m.ReplaceLink(s3));
  S3ExternalAnalyticsLink nowhere = s3;
  nowhere.Dataverse = "no/where";
  EXPECT_TRUE(base::Is(m.CreateLink(nowhere), ErrDataverseNotFound));

  auto all = m.GetLinks();
  ASSERT_TRUE(all.ok()) << all.error().Message();
  ASSERT_EQ(all->size(), 3u);
  GetAnalyticsLinksOptions only;
  only.Dataverse = "x/y";
  auto mine = m.GetLinks(&only);
  ASSERT_TRUE(mine.ok()) << mine.error().Message();
  ASSERT_EQ(mine->size(), 1u);
  auto* got = dynamic_cast<S3ExternalAnalyticsLink*>((*mine)[0].get());
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Region, "eu-west-1");
  EXPECT_EQ(got->SecretAccessKey, "");
  only.Dataverse = "Default";
  only.LinkType = AnalyticsLinkTypeHaldenRemote;
  auto halden = m.GetLinks(&only);
  ASSERT_TRUE(halden.ok());
  ASSERT_EQ(halden->size(), 1u);
  EXPECT_EQ(dynamic_cast<HaldenRemoteAnalyticsLink*>((*halden)[0].get())->Hostname,
            "10.0.0.9:8091");

  ConnectAnalyticsLinkOptions c;
  c.LinkName = "lake";
  c.DataverseName = "x/y";
  ASSERT_FALSE(m.ConnectLink(&c));
  json cat = json::parse(fc_.Get("/_fake/services/analytics/catalogue"));
  EXPECT_EQ(cat["connected"], json::array({"x/y/lake"}));

  ASSERT_FALSE(m.DropLink("lake", "x/y"));
  ASSERT_FALSE(m.DropLink("remote", "Default"));
  ASSERT_FALSE(m.DropLink("blob", "Default"));
  base::Error gone = m.DropLink("blob", "Default");
  ASSERT_TRUE(gone);
  EXPECT_NE(gone.Message().find("24006"), std::string::npos) << gone.Message();
  EXPECT_TRUE(m.GetLinks()->empty());
}

// Secrets travel in request bodies only: never in a log line (at any
// level), a span attribute or an error's text.
TEST_F(AnalyticsMgmtClusterTest, SecretsAppearInNoLogSpanOrError) {
  Start();
  const std::string kSentinel = "S3NT1N3L";
  hdcore::CaptureLogger core_log;
  hdcore::CaptureLogger sdk_log(SetLogger);
  auto tracer = std::make_shared<RecordingTracer>();
  auto connected = ConnectAs("pa55word", tracer);
  ASSERT_TRUE(connected.ok()) << connected.error().Message();
  std::unique_ptr<Cluster> cluster = std::move(*connected);
  ASSERT_FALSE(cluster->Bucket("default")->WaitUntilReady(10s, nullptr));

  std::vector<base::Error> errors;
  AnalyticsIndexManager m = cluster->AnalyticsIndexes();
  HaldenRemoteAnalyticsLink remote;
  remote.Dataverse = "Default";
  remote.LinkName = "remote";
  remote.Hostname = "h:8091";
  remote.Username = "u";
  remote.Password = kSentinel + "-password";
  remote.Encryption.ClientCertificate = "CC";
  remote.Encryption.ClientKey = kSentinel + "-clientkey";
  S3ExternalAnalyticsLink s3;
  s3.Dataverse = "Default";
  s3.LinkName = "lake";
  s3.AccessKeyID = "AKIA";
  s3.SecretAccessKey = kSentinel + "-secretkey";
  s3.SessionToken = kSentinel + "-token";
  s3.Region = "eu";
  AzureBlobExternalAnalyticsLink blob;
  blob.Dataverse = "Default";
  blob.LinkName = "blob";
  blob.ConnectionString = kSentinel + "-connstr";
  blob.AccountKey = kSentinel + "-accountkey";
  blob.SharedAccessSignature = kSentinel + "-sas";
  for (const AnalyticsLink* l : std::initializer_list<const AnalyticsLink*>{&remote, &s3, &blob}) {
    ASSERT_FALSE(m.CreateLink(*l)) << l->Name();
    errors.push_back(m.CreateLink(*l));  // exists
    ASSERT_FALSE(m.ReplaceLink(*l)) << l->Name();
  }
  HaldenRemoteAnalyticsLink half = remote;
  half.Encryption.ClientCertificate.clear();
  errors.push_back(m.CreateLink(half));  // a key without its certificate
  S3ExternalAnalyticsLink nowhere = s3;
  nowhere.Dataverse = "nowhere";
  errors.push_back(m.CreateLink(nowhere));
  auto links = m.GetLinks();
  ASSERT_TRUE(links.ok()) << links.error().Message();
  EXPECT_EQ(links->size(), 3u);

  EventingFunctionManager ev = cluster->EventingFunctions();
  EventingFunction f;
  f.Name = "calls";
  f.Code = "function OnUpdate(doc, meta) {}";
  f.SourceKeyspace = {"default", "_default", "_default"};
  f.MetadataKeyspace = {"default", "inventory", "items"};
  auto basic = std::make_shared<EventingFunctionUrlAuthBasic>();
  basic->User = "api";
  basic->Pass = kSentinel + "-binding-password";
  auto bearer = std::make_shared<EventingFunctionUrlAuthBearer>();
  bearer->BearerKey = kSentinel + "-bearer";
  f.UrlBindings = {{"https://api.example", "api", basic, false, true},
                   {"https://other.example", "other", bearer, false, true}};
  ASSERT_FALSE(ev.UpsertFunction(f));
  auto read = ev.GetFunction("calls");
  ASSERT_TRUE(read.ok()) << read.error().Message();
  errors.push_back(ev.DropFunction("nothing"));
  ASSERT_FALSE(ev.DropFunction("calls"));
  for (const AnalyticsLink* l : std::initializer_list<const AnalyticsLink*>{&remote, &s3, &blob}) {
    ASSERT_FALSE(m.DropLink(l->Name(), "Default"));
  }
  ASSERT_FALSE(cluster->Close());

  // The secrets did reach the services.
  EXPECT_NE(fc_.Get("/_fake/services/analytics/requests").find(kSentinel + "-sas"),
            std::string::npos);
  EXPECT_NE(fc_.Get("/_fake/eventing/requests").find(kSentinel + "-bearer"), std::string::npos);

  for (const base::Error& err : errors) {
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().find(kSentinel), std::string::npos) << err.Message();
  }
  for (auto* log : {&core_log, &sdk_log}) {
    EXPECT_FALSE(log->Lines().empty());
    for (const auto& [level, line] : log->Lines()) {
      EXPECT_EQ(line.find(kSentinel), std::string::npos) << line;
    }
  }
  size_t attributes = 0;
  for (const RecordedSpan& span : tracer->Spans()) {
    for (const auto& [key, value] : span.attributes) {
      ++attributes;
      EXPECT_EQ(value.find(kSentinel), std::string::npos) << span.name << " " << key;
    }
  }
  EXPECT_GT(attributes, 0u);
}

}  // namespace
}  // namespace hdsdk
