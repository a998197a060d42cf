#include "capi/capi_config.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

namespace larch::capi {
namespace {

CConfig Defaults() {
  CConfig c;
  TKV_DefaultConfig(&c);
  return c;
}

TEST(CConfigConversionTest, WithoutRecordTheEngineDefaultsRunAtLevelInfo) {
  Larch::Config cfg = ConfigFromC("/data/engine", nullptr);
  Larch::Config defaults;
  EXPECT_EQ(cfg.Path, "/data/engine");
  EXPECT_EQ(cfg.InstanceName, "/data/engine");
  EXPECT_EQ(cfg.LogLevel, "info");
  EXPECT_EQ(cfg.DataCompressionAlgo, defaults.DataCompressionAlgo);
  EXPECT_EQ(cfg.MaxKVStores, defaults.MaxKVStores);
  EXPECT_TRUE(static_cast<bool>(cfg.GetSeqnoFromMeta));
  ASSERT_TRUE(static_cast<bool>(cfg.MakeUserStats));
  EXPECT_EQ(cfg.MakeUserStats()->Serialize(),
            R"({"docCount":"0","droppedCollectionStats":[],"highSeqno":"0","purgeSeqno":"0"})");
}

TEST(CConfigConversionTest, FlagsSecondsAndCompressionFollowTheirRules) {
  struct Case {
    const char* name;
    std::function<void(CConfig&)> set;
    std::function<bool(const Larch::Config&)> holds;
  };
  const Case cases[] = {
      {"EnableWAL 2 is off", [](CConfig& c) { c.EnableWAL = 2; },
       [](const Larch::Config& e) { return !e.EnableWAL; }},
      {"EnableDirectIO 2 is on", [](CConfig& c) { c.EnableDirectIO = 2; },
       [](const Larch::Config& e) { return e.EnableDirectIO; }},
      {"UseCompression 3 is off", [](CConfig& c) { c.UseCompression = 3; },
       [](const Larch::Config& e) { return !e.UseCompression; }},
      {"key-prefix mode forces update-status off",
       [](CConfig& c) {
         c.EnableUpdateStatusForSet = 1;
         c.EnableKeyPrefixMode = 1;
       },
       [](const Larch::Config& e) { return !e.EnableUpdateStatusForSet && e.EnableKeyPrefixMode; }},
      {"seconds become milliseconds",
       [](CConfig& c) {
         c.CheckpointCreationInterval = 90;
         c.StatsRefreshInterval = 7;
       },
       [](const Larch::Config& e) {
         return e.CheckpointCreationInterval == 90000 && e.StatsRefreshInterval == 7000;
       }},
      {"seconds past the milliseconds' range stay the longest interval",
       [](CConfig& c) {
         c.CheckpointCreationInterval = UINT64_MAX;
         c.MinCheckpointCreationInterval = (1ull << 61) + 1;  // wrapped, 1000 ms
         c.StatsRefreshInterval = INT64_MAX / 1000 + 1;
       },
       [](const Larch::Config& e) {
         return e.CheckpointCreationInterval == INT64_MAX &&
                e.MinCheckpointCreationInterval == INT64_MAX && e.StatsRefreshInterval == INT64_MAX;
       }},
      {"the largest whole milliseconds convert exactly",
       [](CConfig& c) { c.StatsRefreshInterval = INT64_MAX / 1000; },
       [](const Larch::Config& e) { return e.StatsRefreshInterval == INT64_MAX / 1000 * 1000; }},
      {"compression 0 is Snappy", [](CConfig& c) { c.DataCompressionAlgo = 0; },
       [](const Larch::Config& e) { return e.DataCompressionAlgo == "Snappy"; }},
      {"compression 1 is LZ4", [](CConfig& c) { c.DataCompressionAlgo = 1; },
       [](const Larch::Config& e) { return e.DataCompressionAlgo == "LZ4"; }},
      {"level counts are two fields",
       [](CConfig& c) {
         c.LSMNumLevels = 6;
         c.LSDNumLevels = 3;
       },
       [](const Larch::Config& e) { return e.LSMNumLevels == 6 && e.LSDNumLevels == 3; }},
      {"tree settings reach the engine",
       [](CConfig& c) {
         c.TreeFlag = 0;
         c.TreeSize = 4096;
       },
       [](const Larch::Config& e) { return !e.EnableSeqTreeOption && e.TreeTemplateSize == 4096; }},
  };
  for (const Case& c : cases) {
    CConfig rec = Defaults();
    c.set(rec);
    EXPECT_TRUE(c.holds(ConfigFromC("/e", &rec))) << c.name;
  }
}

TEST(CConfigConversionTest, ReservedBytesAreIgnored) {
  CConfig plain = Defaults();
  CConfig noisy = plain;
  std::memset(noisy.reserved17, 0xff, sizeof(noisy.reserved17));
  std::memset(noisy.reserved225, 0xff, sizeof(noisy.reserved225));
  EXPECT_EQ(ConfigFromC("/e", &plain).ToString(), ConfigFromC("/e", &noisy).ToString());
}

TEST(CConfigConversionTest, DefaultRecordRoundTripsToTheEngineDefaults) {
  CConfig rec = Defaults();
  Larch::Config fromRecord = ConfigFromC("/e", &rec);
  EXPECT_EQ(fromRecord.ToString(), ConfigFromC("/e", nullptr).ToString());
}

TEST(CConfigConversionTest, UnknownCompressionThrows) {
  CConfig rec = Defaults();
  rec.DataCompressionAlgo = 3;
  EXPECT_THROW(ConfigFromC("/e", &rec), std::invalid_argument);
}

TEST(DocMetaSeqnoTest, ReadsTheFortyEightBitSeqnoAndRefusesShortRecords) {
  // Version 0, bySeqno 0x0000060504030201, then the rest of the fixed part.
  std::string meta(24, '\0');
  for (int i = 0; i < 6; ++i) meta[1 + i] = static_cast<char>(i + 1);
  const auto hook = ConfigFromC("/e", nullptr).GetSeqnoFromMeta;
  EXPECT_EQ(hook(Slice(meta)), 0x060504030201u);
  EXPECT_THROW(hook(Slice(meta.data(), 20)), std::invalid_argument);
}

}  // namespace
}  // namespace larch::capi
