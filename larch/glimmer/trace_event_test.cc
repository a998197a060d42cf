#include "glimmer/trace_event.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "glimmer/tracing_interfaces.h"

namespace glimmer {
namespace {

using ArgType = TraceArgument::Type;
using EventType = TraceEvent::Type;

constexpr ArgType kNone = ArgType::is_none;

std::string Pid() { return std::to_string(currentProcessId()); }

std::string NullAddress() {
  std::ostringstream os;
  os << static_cast<const void*>(nullptr);
  return os.str();
}

TEST(TraceArgument, TextFormsByType) {
  const char* const text = "say \"hi\" \\ /";
  int object = 0;
  std::ostringstream address;
  address << static_cast<const void*>(&object);
  struct Case {
    TraceArgument arg;
    ArgType type;
    std::string text;
  };
  const Case cases[] = {
      {TraceArgument::fromBits(0x02), ArgType::is_bool, "true"},
      {TraceArgument::fromBits(0xffffffffffffff00), ArgType::is_bool, "false"},
      {true, ArgType::is_bool, "true"},
      {std::numeric_limits<uint64_t>::max(), ArgType::is_uint, "18446744073709551615"},
      {uint64_t{0}, ArgType::is_uint, "0"},
      {std::numeric_limits<int64_t>::min(), ArgType::is_int, "-9223372036854775808"},
      {int64_t{-5}, ArgType::is_int, "-5"},
      {0.1, ArgType::is_double, "0.100000"},
      {1e-9, ArgType::is_double, "0.000000"},
      {-1e-9, ArgType::is_double, "-0.000000"},
      {1e20, ArgType::is_double, "100000000000000000000.000000"},
      {static_cast<const void*>(&object), ArgType::is_pointer, "\"" + address.str() + "\""},
      {text, ArgType::is_string, "\"say \"hi\" \\ /\""},
      {TraceArgument::inlineString("abcdefgh"), ArgType::is_inline_string, "\"abcdefgh\""},
      {TraceArgument::inlineString("abcdefghij"), ArgType::is_inline_string, "\"abcdefgh\""},
      {TraceArgument::inlineString("ab"), ArgType::is_inline_string, "\"ab\""},
      {TraceArgument::inlineString(""), ArgType::is_inline_string, "\"\""},
      {TraceArgument::fromBits(0x1234), kNone, "\"Type::is_none\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.arg.to_string(c.type), c.text) << static_cast<int>(c.type);
  }
  const double largest = std::numeric_limits<double>::max();
  EXPECT_EQ(TraceArgument(largest).to_string(ArgType::is_double).size(), 309u + 7u);
}

TEST(TraceArgument, JsonFormsEscapeTextsAndNullNonFiniteDoubles) {
  const char* const text = "q\"\t/\x01";
  struct Case {
    TraceArgument arg;
    ArgType type;
    std::string json;
  };
  const Case cases[] = {
      {text, ArgType::is_string, "\"q\\\"\\t\\/\\u0001\""},
      {TraceArgument::inlineString("a\"b"), ArgType::is_inline_string, "\"a\\\"b\""},
      {std::numeric_limits<double>::infinity(), ArgType::is_double, "null"},
      {-std::numeric_limits<double>::infinity(), ArgType::is_double, "null"},
      {std::nan(""), ArgType::is_double, "null"},
      {2.5, ArgType::is_double, "2.500000"},
      {int64_t{-3}, ArgType::is_int, "-3"},
      {uint64_t{18}, ArgType::is_uint, "18"},
      {false, ArgType::is_bool, "false"},
      {static_cast<const void*>(nullptr), ArgType::is_pointer, "\"" + NullAddress() + "\""},
      {uint64_t{1}, kNone, "\"Type::is_none\""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.arg.to_json(c.type), c.json);
  // The one-line text keeps texts raw.
  EXPECT_EQ(TraceArgument(text).to_string(ArgType::is_string), "\"q\"\t/\x01\"");
}

TEST(TraceArgument, InvalidTypeThrows) {
  try {
    TraceArgument(uint64_t{1}).to_string(static_cast<ArgType>(8));
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Invalid TraceArgument type");
  }
}

TEST(TraceEvent, TypeNames) {
  const char* const names[] = {"AsyncStart", "AsyncEnd",      "SyncStart", "SyncEnd",
                               "Instant",    "GlobalInstant", "Complete"};
  for (int code = 0; code < 7; ++code) {
    EXPECT_STREQ(TraceEvent::typeToString(static_cast<EventType>(code)), names[code]);
  }
  try {
    TraceEvent::typeToString(static_cast<EventType>(7));
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "TraceEvent::typeToString: Invalid TraceEvent type");
  }
}

TEST(TraceEvent, TimesAndAccessors) {
  static const TraceSiteInfo site{"cat", "name", EventType::Instant, {"a", "b"}, {kNone, kNone}};
  const int64_t before = TraceEvent::now();
  const TraceEvent now(&site, uint64_t{1}, uint64_t{2});
  EXPECT_GE(now.getTime(), before);
  EXPECT_LE(now.getTime(), TraceEvent::now());
  EXPECT_EQ(now.getDuration(), 0);
  const TraceEvent given(&site, -7, -9, uint64_t{1}, uint64_t{2});
  EXPECT_EQ(given.getTime(), -7);
  EXPECT_EQ(given.getDuration(), -9);
  EXPECT_STREQ(given.getName(), "name");
  EXPECT_STREQ(given.getCategory(), "cat");
  EXPECT_EQ(given.getType(), EventType::Instant);
  EXPECT_EQ(given.getArgs()[1].bits(), 2u);
  EXPECT_STREQ(given.getArgNames()[0], "a");
  EXPECT_EQ(given.getArgTypes()[1], kNone);
}

TEST(TraceEvent, TextForm) {
  static const TraceSiteInfo both{
      "cat", "ev", EventType::SyncStart, {"x", "y"}, {ArgType::is_int, ArgType::is_bool}};
  static const TraceSiteInfo none{"c", "n", EventType::Complete, {"x", "y"}, {kNone, kNone}};
  struct Case {
    TraceEvent event;
    std::string text;
  };
  const Case cases[] = {
      {TraceEvent(&both, 90'061'000'000'001, 0, int64_t{-4}, true),
       "TraceEvent<1d 01:01:01.000000001, cat, ev, type=SyncStart, arg1=-4, arg2=true>"},
      {TraceEvent(&none, 0, 0, uint64_t{0}, uint64_t{0}),
       "TraceEvent<0d 00:00:00.000000000, c, n, type=Complete, arg1=\"Type::is_none\", "
       "arg2=\"Type::is_none\">"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.event.to_string(), c.text);
    std::ostringstream os;
    os << c.event;
    EXPECT_EQ(os.str(), c.text);
  }
}

TEST(TraceEvent, JsonFormPerEventType) {
  static const TraceSiteInfo sites[] = {
      {"c", "as", EventType::AsyncStart, {"id", "v"}, {ArgType::is_uint, kNone}},
      {"c", "asn", EventType::AsyncStart, {"id", "v"}, {kNone, kNone}},
      {"c", "ae", EventType::AsyncEnd, {"id", "v"}, {ArgType::is_uint, kNone}},
      {"c", "ss", EventType::SyncStart, {"a", "b"}, {kNone, kNone}},
      {"c", "se", EventType::SyncEnd, {"a", "b"}, {kNone, kNone}},
      {"c", "in", EventType::Instant, {"a", "b"}, {kNone, kNone}},
      {"c", "gi", EventType::GlobalInstant, {"a", "b"}, {kNone, kNone}},
      {"c", "co", EventType::Complete, {"a", "b"}, {kNone, kNone}},
  };
  const std::string tail = ",\"pid\":" + Pid() + ",\"tid\":7,\"args\":";
  struct Case {
    const TraceSiteInfo* site;
    int64_t time;
    int64_t duration;
    std::string json;
  };
  const Case cases[] = {
      {&sites[0], 999, 0,
       "{\"name\":\"as\",\"cat\":\"c\",\"ph\":\"b\",\"id\": \"0xff\",\"ts\":0.999" + tail +
           "{\"id\":255}}"},
      {&sites[1], 1000, 0,
       "{\"name\":\"asn\",\"cat\":\"c\",\"ph\":\"b\",\"id\": \"0xff\",\"ts\":1.000" + tail + "{}}"},
      {&sites[2], 1'234'567, 0,
       "{\"name\":\"ae\",\"cat\":\"c\",\"ph\":\"e\",\"id\": \"0xff\",\"ts\":1234.567" + tail +
           "{\"id\":255}}"},
      {&sites[3], 0, 0, "{\"name\":\"ss\",\"cat\":\"c\",\"ph\":\"B\",\"ts\":0.000" + tail + "{}}"},
      {&sites[4], 0, 0, "{\"name\":\"se\",\"cat\":\"c\",\"ph\":\"E\",\"ts\":0.000" + tail + "{}}"},
      {&sites[5], 0, 0,
       "{\"name\":\"in\",\"cat\":\"c\",\"ph\":\"i\",\"s\":\"t\",\"ts\":0.000" + tail + "{}}"},
      {&sites[6], 0, 0,
       "{\"name\":\"gi\",\"cat\":\"c\",\"ph\":\"i\",\"s\":\"g\",\"ts\":0.000" + tail + "{}}"},
      {&sites[7], 2000, 1'500'000,
       "{\"name\":\"co\",\"cat\":\"c\",\"ph\":\"X\",\"dur\":1500.000,\"ts\":2.000" + tail + "{}}"},
      // Negative times, which the steady clock does not give, stay numbers.
      {&sites[7], -1500, -999,
       "{\"name\":\"co\",\"cat\":\"c\",\"ph\":\"X\",\"dur\":-0.999,\"ts\":-1.500" + tail + "{}}"},
  };
  for (const Case& c : cases) {
    const TraceEvent event(c.site, c.time, c.duration, uint64_t{255}, uint64_t{0});
    EXPECT_EQ(event.to_json(7), c.json) << c.site->name;
  }
}

TEST(TraceEvent, JsonArgumentsStopAtTheFirstNone) {
  struct Case {
    ArgType first;
    ArgType second;
    std::string args;
  };
  const Case cases[] = {
      {kNone, ArgType::is_int, "{}"},
      {ArgType::is_int, kNone, "{\"a\":-2}"},
      {ArgType::is_int, ArgType::is_int, "{\"a\":-2,\"b\":-2}"},
  };
  for (const Case& c : cases) {
    const TraceSiteInfo site{"c", "n", EventType::SyncEnd, {"a", "b"}, {c.first, c.second}};
    const std::string json = TraceEvent(&site, 0, 0, int64_t{-2}, int64_t{-2}).to_json(1);
    EXPECT_EQ(json.substr(json.find("\"args\":")), "\"args\":" + c.args + "}");
  }
}

TEST(TraceEvent, JsonEscapesNamesAndStringArguments) {
  static const TraceSiteInfo site{"ca\"t",
                                  "n\"\t/",
                                  EventType::SyncStart,
                                  {"k\"", "s"},
                                  {ArgType::is_string, ArgType::is_inline_string}};
  const char* const value = "v\"\t/";
  const TraceEvent event(&site, 0, 0, value, TraceArgument::inlineString("i\\"));
  EXPECT_EQ(event.to_json(3),
            "{\"name\":\"n\\\"\\t\\/\",\"cat\":\"ca\\\"t\",\"ph\":\"B\","
            "\"ts\":0.000,\"pid\":" +
                Pid() + ",\"tid\":3,\"args\":{\"k\\\"\":\"v\\\"\\t\\/\",\"s\":\"i\\\\\"}}");
  // The text form keeps the argument raw.
  EXPECT_NE(event.to_string().find("arg1=\"v\"\t/\""), std::string::npos);
}

TEST(TraceEvent, ThreadIdChangesOnlyTheTidMember) {
  static const TraceSiteInfo site{"c", "n", EventType::Instant, {"a", "b"}, {kNone, kNone}};
  const TraceEvent event(&site, 5, 0, uint64_t{0}, uint64_t{0});
  std::string a = event.to_json(11);
  const std::string b = event.to_json(222);
  a.replace(a.find("\"tid\":11"), 8, "\"tid\":222");
  EXPECT_EQ(a, b);
}

TEST(TraceEvent, InvalidCodesThrow) {
  static const TraceSiteInfo badType{
      "c", "n", static_cast<EventType>(9), {"a", "b"}, {kNone, kNone}};
  const TraceEvent event(&badType, 0, 0, uint64_t{0}, uint64_t{0});
  try {
    event.to_json(1);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "TraceEvent::typeToJSON: Invalid TraceArgument type");
  }
  EXPECT_THROW(event.to_string(), std::invalid_argument);
  static const TraceSiteInfo badArg{
      "c", "n", EventType::Instant, {"a", "b"}, {static_cast<ArgType>(8), kNone}};
  EXPECT_THROW(TraceEvent(&badArg, 0, 0, uint64_t{0}, uint64_t{0}).to_json(1),
               std::invalid_argument);
  static const TraceSiteInfo nullName{"c", nullptr, EventType::Instant, {"a", "b"}, {kNone, kNone}};
  EXPECT_THROW(TraceEvent(&nullName, 0, 0, uint64_t{0}, uint64_t{0}).to_json(1), std::logic_error);
}

TEST(ThreadIdentity, CachedPerThread) {
  const uint32_t mine = currentThreadId();
  EXPECT_EQ(currentThreadId(), mine);
  EXPECT_NE(mine, 0u);
  uint32_t other = 0;
  std::thread([&] { other = currentThreadId(); }).join();
  EXPECT_NE(other, mine);
  EXPECT_NE(other, 0u);
}

}  // namespace
}  // namespace glimmer
