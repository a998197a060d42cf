#include "commonutils/logging/logging.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/zone_for_testing.h"

namespace commonutils::logging {
namespace {

constexpr std::string_view kTime = "2024-03-05T06:07:08.009+00:00";

TEST(Logging, LevelNames) {
  struct Case {
    Level level;
    const char *name, *uniform;
  } cases[] = {
      {kNone, "NONE", "NONE"},       {kFatal, "FATAL", "FATA"}, {kSevere, "SEVERE", "SEVE"},
      {kError, "ERROR", "ERRO"},     {kWarn, "WARN", "WARN"},   {kInfo, "INFO", "INFO"},
      {kRequest, "REQUEST", "REQU"}, {kTrace, "TRACE", "TRAC"}, {kDebug, "DEBUG", "DEBU"}};
  for (const Case& c : cases) {
    EXPECT_EQ(String(c.level), c.name);
    EXPECT_EQ(UniformString(c.level), c.uniform);
  }
  EXPECT_EQ(String(static_cast<Level>(9)), "");
}

TEST(Logging, LineFormats) {
  const ComponentCallback component = [] { return std::string("comp"); };
  struct Case {
    Format format;
    Level rlevel;
    std::string want;
  } cases[] = {
      {FormatText, kNone, std::string(kTime) + " [INFO] hello \n"},
      {FormatText, kTrace, std::string(kTime) + " [INFO,TRACE] hello \n"},
      {FormatKeyValue, kNone, "_time=" + std::string(kTime) + " _level=INFO _msg=hello \n"},
      {FormatKeyValue, kDebug,
       "_time=" + std::string(kTime) + " _level=INFO _rlevel=DEBUG _msg=hello \n"},
      {FormatJSON, kNone,
       R"({"_level":"INFO","_msg":"hello","_time":")" + std::string(kTime) + "\"}\n"},
      {FormatJSON, kTrace,
       R"({"_level":"INFO","_msg":"hello","_rlevel":"TRACE","_time":")" + std::string(kTime) +
           "\"}\n"},
      {FormatUniform, kNone, std::string(kTime) + " INFO comp hello \n"},
      {FormatUniform, kRequest, std::string(kTime) + " INFO,REQU comp hello \n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatLine(c.format, component, kTime, kInfo, c.rlevel, "hello"), c.want)
        << c.format << " " << c.rlevel;
  }
}

TEST(Logging, TimeText) {
  const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1709618828009));
  {
    base::ZoneForTesting zone("UTC0");
    EXPECT_EQ(FormatTime(t), kTime);
  }
  base::ZoneForTesting zone("XST-05:30");
  EXPECT_EQ(FormatTime(t), "2024-03-05T11:37:08.009+05:30");
}

// The message part of each line after its time text, which is checked.
std::vector<std::string> Bodies(const std::string& all) {
  static const std::regex time(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}[+-]\d{2}:\d{2} )");
  std::vector<std::string> out;
  size_t start = 0;
  while (start < all.size()) {
    const size_t end = all.find('\n', start);
    const std::string line = all.substr(start, end - start + 1);
    std::smatch m;
    EXPECT_TRUE(std::regex_search(line, m, time)) << line;
    out.push_back(line.substr(m.length()));
    start = end + 1;
  }
  return out;
}

TEST(Logging, LevelFiltering) {
  auto out = std::make_shared<base::BufferWriter>();
  auto logger = NewLogger(out, kInfo, FormatText);
  int made = 0;
  logger->Warnf("w {}", 1);
  logger->Infof("i");
  logger->Requestf(kTrace, "r");
  logger->Tracef("t");
  logger->Debuga([&made] { return std::to_string(++made); });
  logger->Fatalf("f");
  EXPECT_EQ(made, 0);
  EXPECT_EQ(Bodies(out->str()),
            (std::vector<std::string>{"[WARN] w 1 \n", "[INFO] i \n", "[FATAL] f \n"}));

  out->Clear();
  logger->SetLevel(kRequest);
  EXPECT_EQ(logger->GetLevel(), kRequest);
  logger->Requesta(kDebug, [] { return std::string("req"); });
  logger->Tracef("t");
  EXPECT_EQ(Bodies(out->str()), std::vector<std::string>{"[REQUEST,DEBUG] req \n"});

  auto uniform = NewLogger(out, kRequest, FormatUniform, [] { return std::string("svc"); });
  out->Clear();
  uniform->Requestf(kNone, "q");
  EXPECT_EQ(Bodies(out->str()), std::vector<std::string>{"REQU svc q \n"});

  auto unknown = NewLogger(out, kInfo, static_cast<Format>(42));
  out->Clear();
  unknown->Infof("x");
  EXPECT_EQ(Bodies(out->str()), std::vector<std::string>{"[INFO] x \n"});
}

TEST(Logging, ProcessWideLoggerAndCachedFlags) {
  std::shared_ptr<Logger> initial = GetLogger();
  ASSERT_NE(initial, nullptr);
  EXPECT_EQ(initial->GetLevel(), kInfo);
  EXPECT_EQ(CachedLevel(), kInfo);
  EXPECT_TRUE(IsEnabled(kFatal));
  EXPECT_TRUE(IsEnabled(kInfo));
  EXPECT_FALSE(IsEnabled(kRequest));

  SetLogger(nullptr);
  EXPECT_EQ(CachedLevel(), kNone);
  for (int l = kFatal; l <= kDebug; ++l) EXPECT_FALSE(IsEnabled(static_cast<Level>(l)));

  std::shared_ptr<Logger> none = NewLogger(base::Discard(), kNone, FormatText);
  SetLogger(none);
  EXPECT_FALSE(IsEnabled(kFatal));

  std::shared_ptr<Logger> debug = NewLogger(base::Discard(), kDebug, FormatText);
  SetLogger(debug);
  EXPECT_TRUE(IsEnabled(kDebug));
  debug->SetLevel(kError);  // the cache is refreshed only by SetLogger
  EXPECT_TRUE(IsEnabled(kDebug));

  SetLogger(initial);
}

}  // namespace
}  // namespace commonutils::logging
