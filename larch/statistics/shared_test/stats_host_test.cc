// A host linked to liblarch_shared.so: the statistics document is what the
// library's exported conversion and stream output give.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "statistics/larch_stats.h"

namespace {

TEST(StatsHost, PrintsTheEngineStatisticsDocument) {
  larch::LarchStats stats;
  stats.NGets = 3;
  stats.ReplayWALOffset = "1:0";
  const nlohmann::json doc = stats.JSON();
  EXPECT_EQ(doc.size(), 172u);
  EXPECT_EQ(doc["NGets"], 3u);
  std::ostringstream os;
  os << stats;
  EXPECT_EQ(os.str(), doc.dump());
  EXPECT_EQ(nlohmann::json::parse(os.str())["ReplayWALOffset"], "1:0");
}

}  // namespace
