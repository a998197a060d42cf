#include "base/line_logger.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/timefmt.h"
#include "base/zone_for_testing.h"

namespace base {
namespace {

// 2024-03-05 06:07:08.009 UTC.
const auto kT = std::chrono::system_clock::time_point(std::chrono::milliseconds(1709618828009));

TEST(LineLogger, PrefixAndLineEnd) {
  ZoneForTesting zone("UTC0");
  auto out = std::make_shared<BufferWriter>();
  LineLogger logger(out, LineLogger::kStandard, [] { return kT; });
  ASSERT_FALSE(logger.Output("hello"));
  ASSERT_FALSE(logger.Output("kept\n"));
  ASSERT_FALSE(logger.Output(""));
  EXPECT_EQ(out->str(),
            "2024/03/05 06:07:08 hello\n2024/03/05 06:07:08 kept\n2024/03/05 06:07:08 \n");
}

TEST(LineLogger, NoPrefixAndWithOutputKeepsFlags) {
  auto out = std::make_shared<BufferWriter>();
  LineLogger plain(out, 0);
  ASSERT_FALSE(plain.Output("a"));
  EXPECT_EQ(out->str(), "a\n");

  LineLogger dated(out, LineLogger::kDate, [] { return kT; });
  auto copy = dated.WithOutput(Discard());
  EXPECT_EQ(copy->flags(), LineLogger::kDate);
}

TEST(LineLogger, LocalZone) {
  ZoneForTesting zone("XST-05:30");
  EXPECT_EQ(LineLogger::Prefix(LineLogger::kStandard, kT), "2024/03/05 11:37:08 ");
  EXPECT_EQ(LineLogger::Prefix(LineLogger::kTime, kT), "11:37:08 ");
}

TEST(LineLogger, ConcurrentLinesStayWhole) {
  auto out = std::make_shared<BufferWriter>();
  LineLogger logger(out, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < 200; ++i) logger.Output(std::string(50, static_cast<char>('a' + t)));
    });
  }
  for (auto& th : threads) th.join();
  const std::string all = out->str();
  ASSERT_EQ(all.size(), 4u * 200 * 51);
  for (size_t pos = 0; pos < all.size(); pos += 51) {
    EXPECT_EQ(all.substr(pos, 50), std::string(50, all[pos]));
    EXPECT_EQ(all[pos + 50], '\n');
  }
}

TEST(TimeFormat, ISOLocal) {
  {
    ZoneForTesting zone("UTC0");
    EXPECT_EQ(FormatLocalISOTime(kT, 3, false), "2024-03-05T06:07:08.009+00:00");
    EXPECT_EQ(FormatLocalISOTime(kT, 3, true), "2024-03-05T06:07:08.009Z");
    EXPECT_EQ(FormatLocalISOTime(kT, 0, true), "2024-03-05T06:07:08Z");
    EXPECT_EQ(FormatLocalISOTime(kT, 9, true), "2024-03-05T06:07:08.009000000Z");
  }
  ZoneForTesting zone("XST+03:15");
  EXPECT_EQ(FormatLocalISOTime(kT, 3, true), "2024-03-05T02:52:08.009-03:15");
}

}  // namespace
}  // namespace base
