#include "hdcore/agent_config.h"

#include <gtest/gtest.h>

#include <chrono>

#include "hdcore/errors.h"
#include "hdcore/tls_testutil.h"

namespace hdcore {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

TEST(AgentConfig, BootstrapOn) {
  struct Case {
    const char* connstr;
    Strings http, memd;
    const char* err;
  };
  const Case cases[] = {
      {"halden://10.0.0.1?bootstrap_on=kvcp", {}, {"10.0.0.1:11210"}, nullptr},
      {"halden://10.0.0.1?bootstrap_on=http", {"10.0.0.1:8091"}, {}, nullptr},
      {"halden://10.0.0.1?bootstrap_on=", {"10.0.0.1:8091"}, {"10.0.0.1:11210"}, nullptr},
      {"halden://10.0.0.1?bootstrap_on=both", {"10.0.0.1:8091"}, {"10.0.0.1:11210"}, nullptr},
      {"halden://10.0.0.1:12000?bootstrap_on=http",
       {},
       {},
       "bootstrap_on=http but no HTTP hosts in connection string"},
      {"halden://10.0.0.1?bootstrap_on=HTTP", {}, {}, "bootstrap_on={http,kvcp,both}"},
      {"clustermgr://10.0.0.1?bootstrap_on=both",
       {},
       {},
       "bootstrap_on=both but clustermgr host in connection string"},
      {"clustermgr://10.0.0.1?bootstrap_on=kvcp",
       {},
       {},
       "bootstrap_on=kvcp but no KVCP/Memcached hosts in connection string"},
  };
  for (const auto& c : cases) {
    AgentConfig cfg;
    base::Error err = cfg.FromConnStr(c.connstr);
    if (c.err) {
      EXPECT_EQ(err.Message(), c.err) << c.connstr;
      continue;
    }
    ASSERT_FALSE(err) << c.connstr << ": " << err.Message();
    EXPECT_EQ(cfg.SeedConfig.HTTPAddrs, c.http) << c.connstr;
    EXPECT_EQ(cfg.SeedConfig.MemdAddrs, c.memd) << c.connstr;
  }
}

TEST(AgentConfig, ClusterManagerScheme) {
  AgentConfig cfg;
  ASSERT_FALSE(cfg.FromConnStr("clustermgr://a"));
  EXPECT_EQ(cfg.SeedConfig.HTTPAddrs, Strings{"a:8091"});
  EXPECT_TRUE(cfg.SeedConfig.MemdAddrs.empty());
  EXPECT_TRUE(cfg.SecurityConfig.UseTLS);
  EXPECT_TRUE(cfg.SecurityConfig.NoTLSSeedNode);
}

TEST(AgentConfig, OptionValues) {
  AgentConfig cfg;
  cfg.BucketName = "keep";
  ASSERT_FALSE(cfg.FromConnStr(
      "halden://10.0.0.1?kv_connect_timeout=2500&config_poll_interval=1.5s&kv_pool_size=4"
      "&kv_pool_size=8&compression=T&compression_min_size=64&compression_min_ratio=0.5"
      "&max_queue_size=0&server_wait_backoff=250&network=external&enable_server_durations=1"
      "&orphaned_response_logging=true&orphaned_response_logging_interval=1m"
      "&orphaned_response_logging_sample_size=3&http_connect_timeout=3000&kv_buffer_size=1024"
      "&enable_resource_units=true&unknown_sdk_key=whatever"));
  EXPECT_EQ(cfg.BucketName, "keep");
  EXPECT_EQ(cfg.KVConfig.ConnectTimeout, 2500ms);
  EXPECT_EQ(cfg.ConfigPollerConfig.KvcpPollPeriod, 1500ms);
  EXPECT_EQ(cfg.KVConfig.PoolSize, 8);
  EXPECT_EQ(cfg.KVConfig.MaxQueueSize, 0);
  EXPECT_EQ(cfg.KVConfig.ServerWaitBackoff, 250ms);
  EXPECT_EQ(cfg.KVConfig.ConnectionBufferSize, 1024u);
  EXPECT_TRUE(cfg.CompressionConfig.Enabled);
  EXPECT_EQ(cfg.CompressionConfig.MinSize, 64);
  EXPECT_DOUBLE_EQ(cfg.CompressionConfig.MinRatio, 0.5);
  EXPECT_EQ(cfg.IoConfig.NetworkType, "external");
  EXPECT_TRUE(cfg.IoConfig.UseDurations);
  EXPECT_TRUE(cfg.OrphanReporterConfig.Enabled);
  EXPECT_EQ(cfg.OrphanReporterConfig.ReportInterval, 1min);
  EXPECT_EQ(cfg.OrphanReporterConfig.SampleSize, 3);
  EXPECT_EQ(cfg.HTTPConfig.ConnectTimeout, 3s);
  EXPECT_TRUE(cfg.InternalConfig.EnableResourceUnitsTrackingHello);

  AgentConfig same;
  ASSERT_FALSE(same.FromConnStr("halden://10.0.0.1/travel?kv_connect_timeout=2.5s"));
  EXPECT_EQ(same.KVConfig.ConnectTimeout, 2500ms);
  EXPECT_EQ(same.BucketName, "travel");
}

TEST(AgentConfig, OptionErrors) {
  struct Case {
    const char* query;
    const char* err;
  };
  const Case cases[] = {
      {"compression=yes", "compression option must be a boolean"},
      {"compression=x&kv_pool_size=y", "compression option must be a boolean"},
      {"server_wait_backoff=2s", "server wait backoff must be a number"},
      {"kv_pool_size", "kv pool size option must be a number"},
      {"compression_min_ratio=lots", "compression_min_ratio option must be a number"},
      {"config_poll_timeout=soon", "config poll timeout option must be a duration or a number"},
      {"config_poll_interval=x", "config pool interval option must be duration or a number"},
      {"enable_server_durations=maybe", "server_duration option must be a boolean"},
      {"orphaned_response_logging_interval=x",
       "orphaned_response_logging_interval option must be a number"},
      {"max_idle_http_connections=x", "http max idle connections option must be a number"},
      {"allow_insight_suite=2", "allow_insight_suite option must be a boolean"},
  };
  for (const auto& c : cases) {
    AgentConfig cfg;
    EXPECT_EQ(cfg.FromConnStr(std::string("halden://10.0.0.7?") + c.query).Message(), c.err)
        << c.query;
  }
  // The failing section is cleared; sections before it keep their update.
  AgentConfig cfg;
  cfg.KVConfig.PoolSize = 3;
  cfg.CompressionConfig.MinSize = 99;
  EXPECT_TRUE(
      cfg.FromConnStr("halden://10.0.0.7?compression=1&compression_min_size=x&kv_pool_size=5"));
  EXPECT_EQ(cfg.CompressionConfig.MinSize, 0);
  EXPECT_FALSE(cfg.CompressionConfig.Enabled);
  EXPECT_EQ(cfg.KVConfig.PoolSize, 3);  // later section untouched
  EXPECT_EQ(cfg.SeedConfig.MemdAddrs, Strings{"10.0.0.7:11210"});
}

TEST(AgentConfig, CaCertPath) {
  TlsMaterial tls;
  ASSERT_TRUE(tls.ok());
  const std::string ca = tls.Path("ca.pem"), server = tls.Path("server.pem");
  AgentConfig cfg;
  ASSERT_FALSE(
      cfg.FromConnStr("haldens://10.0.0.8?ca_cert_path=" + ca + "&ca_cert_path=" + server));
  ASSERT_TRUE(cfg.SecurityConfig.TLSRootCAProvider);
  auto pool = cfg.SecurityConfig.TLSRootCAProvider();
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->pems.size(), 2u);
  EXPECT_TRUE(cfg.SecurityConfig.UseTLS);

  AgentConfig plain;
  ASSERT_FALSE(plain.FromConnStr("halden://10.0.0.8?ca_cert_path=" + ca));
  EXPECT_FALSE(plain.SecurityConfig.TLSRootCAProvider);
  EXPECT_FALSE(plain.SecurityConfig.UseTLS);

  AgentConfig junk;
  base::Error err = junk.FromConnStr("haldens://10.0.0.8?ca_cert_path=" + tls.Path("junk.pem"));
  EXPECT_TRUE(base::Is(err, ErrInvalidCertificate)) << err.Message();
  EXPECT_FALSE(junk.SecurityConfig.UseTLS);  // the section was cleared

  AgentConfig missing;
  err = missing.FromConnStr("haldens://10.0.0.8?ca_cert_path=" + tls.Path("absent.pem"));
  EXPECT_NE(err.Message().find("absent.pem"), std::string::npos) << err.Message();
}

TEST(AgentConfig, DurationOrInt) {
  EXPECT_EQ(*ParseDurationOrInt("1000"), 1s);
  EXPECT_EQ(*ParseDurationOrInt("1s"), 1s);
  EXPECT_EQ(*ParseDurationOrInt("0"), 0s);
  EXPECT_EQ(*ParseDurationOrInt("-5"), -5ms);
  EXPECT_FALSE(ParseDurationOrInt("1.5").ok());
  EXPECT_FALSE(ParseDurationOrInt("").ok());
}

class SentinelAuth : public AuthProvider {
 public:
  base::Result<std::vector<UserPassPair>> Credentials(const AuthCredsRequest&) override {
    return std::vector<UserPassPair>{{"admin", "s3ntinel-Pa55"}};
  }
  bool SupportsNonTLS() override { return true; }
  bool SupportsTLS() override { return true; }
};

TEST(AgentConfig, LogFormsHideSecretsAndRedactSeeds) {
  AgentConfig cfg;
  ASSERT_FALSE(cfg.FromConnStr("halden://admin:s3ntinel-Pa55@10.0.0.1/travel"));
  cfg.SecurityConfig.Auth = std::make_shared<SentinelAuth>();
  cfg.SecurityConfig.AuthMechanisms = {"PLAIN"};
  for (RedactionLevel level : {RedactNone, RedactPartial, RedactFull}) {
    const std::string text = cfg.Redacted(level);
    EXPECT_EQ(text.find("s3ntinel"), std::string::npos) << text;
    EXPECT_NE(text.find("Auth:<set>"), std::string::npos) << text;
  }
  EXPECT_EQ(cfg.LogString().find("s3ntinel"), std::string::npos);
  EXPECT_NE(cfg.Redacted(RedactNone).find("MemdAddrs:[10.0.0.1:11210]"), std::string::npos);
  const std::string full = cfg.Redacted(RedactFull);
  EXPECT_NE(full.find("MemdAddrs:[<sd>10.0.0.1:11210</sd>]"), std::string::npos) << full;
  EXPECT_NE(full.find("BucketName:<md>travel</md>"), std::string::npos) << full;
  AgentGroupConfig group;
  group.AgentConfig = cfg;
  EXPECT_EQ(group.Redacted(RedactFull), full);

  SeedConfig seeds = cfg.SeedConfig.Redacted();
  EXPECT_EQ(seeds.MemdAddrs, Strings{"<sd>10.0.0.1:11210</sd>"});
  EXPECT_EQ((SRVRecord{"tcp", "halden", "h.example"}).Redacted(), "tcp halden <sd>h.example</sd>");
}

}  // namespace
}  // namespace hdcore
