#include "backup/internal/tally_runner/queries/timestamp.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>

namespace queries {
namespace {

// Runs the test body with TZ set, restoring the previous zone afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

TEST(Timestamp, ZeroValuePrintsTheFirstInstant) {
  EXPECT_EQ(Timestamp{}.String(), "0001-01-01 00:00:00 +0000 UTC");
}

TEST(Timestamp, ParsesAndPrintsInTheZoneItWasWrittenIn) {
  ScopedTimeZone tz("UTC");
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"2024-03-01T09:00:00Z", "2024-03-01 09:00:00 +0000 UTC"},
      {"2024-03-01T09:00:00.500Z", "2024-03-01 09:00:00.5 +0000 UTC"},
      {"2024-03-01T09:00:00.123456789Z", "2024-03-01 09:00:00.123456789 +0000 UTC"},
      // An offset the local zone does not have prints as a number twice.
      {"2024-03-01T10:00:00+01:00", "2024-03-01 10:00:00 +0100 +0100"},
      {"2024-03-01T04:30:00-04:30", "2024-03-01 04:30:00 -0430 -0430"},
      {"1999-12-31T23:59:59.000Z", "1999-12-31 23:59:59 +0000 UTC"},
  };
  for (const Case& c : cases) {
    auto ts = ParseRFC3339(c.in);
    ASSERT_TRUE(ts.ok()) << c.in << ": " << ts.error().Message();
    EXPECT_EQ(ts->String(), c.want) << c.in;
  }
  EXPECT_EQ(ParseRFC3339("2024-03-01T10:00:00+01:00")->unix_seconds,
            ParseRFC3339("2024-03-01T09:00:00Z")->unix_seconds);
}

TEST(Timestamp, OffsetOfTheLocalZoneTakesItsAbbreviation) {
  ScopedTimeZone tz("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(ParseRFC3339("2024-03-01T10:00:00+01:00")->String(), "2024-03-01 10:00:00 +0100 CET");
  EXPECT_EQ(ParseRFC3339("2024-07-01T10:00:00+02:00")->String(), "2024-07-01 10:00:00 +0200 CEST");
  EXPECT_EQ(ParseRFC3339("2024-07-01T10:00:00+01:00")->String(), "2024-07-01 10:00:00 +0100 +0100");
}

TEST(Timestamp, RefusesMalformedText) {
  for (const char* bad :
       {"", "2024-03-01", "2024-03-01 09:00:00Z", "2024-13-01T09:00:00Z", "2024-02-30T09:00:00Z",
        "2024-03-01T24:00:00Z", "2024-03-01T09:00:00", "2024-03-01T09:00:00.Z",
        "2024-03-01T09:00:00+0100", "2024-03-01T09:00:00Zjunk"}) {
    auto ts = ParseRFC3339(bad);
    EXPECT_FALSE(ts.ok()) << bad;
  }
  EXPECT_EQ(ParseRFC3339("yesterday").error().Message(),
            R"(cannot parse "yesterday" as an RFC 3339 time)");
}

}  // namespace
}  // namespace queries
