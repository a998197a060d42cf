#include "base/slog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "base/zone_for_testing.h"

namespace base::slog {
namespace {

using std::chrono::milliseconds;

const auto kT = std::chrono::system_clock::time_point(milliseconds(1709618828009));

Record At(int level, std::string msg, std::vector<Attr> attrs) {
  return Record{kT, level, std::move(msg), std::move(attrs)};
}

TEST(Slog, LevelString) {
  struct Case {
    int level;
    const char* want;
  } cases[] = {{-4, "DEBUG"}, {-5, "DEBUG-1"}, {-2, "DEBUG+2"}, {0, "INFO"},
               {3, "INFO+3"}, {4, "WARN"},     {8, "ERROR"},    {12, "ERROR+4"}};
  for (const Case& c : cases) EXPECT_EQ(LevelString(c.level), c.want) << c.level;
}

TEST(Slog, JSONRecord) {
  ZoneForTesting zone("UTC0");
  auto out = std::make_shared<BufferWriter>();
  auto h = NewJSONHandler(out, {});
  ASSERT_FALSE(h->Handle(
      Context(),
      At(kLevelWarn, "a \"quoted\"\nline",
         {String("s", "x<y"), Int("i", -3), Uint64("u", 7), Float64("f", 1.5), Bool("b", true),
          Duration("d", milliseconds(250)), Err("error", base::New("boom"))})));
  EXPECT_EQ(out->str(),
            R"({"time":"2024-03-05T06:07:08.009Z","level":"WARN","msg":"a \"quoted\"\nline",)"
            R"("s":"x<y","i":-3,"u":7,"f":1.5,"b":true,"d":250000000,"error":"boom"})"
            "\n");
}

TEST(Slog, JSONGroupsAndScopedAttrs) {
  auto out = std::make_shared<BufferWriter>();
  HandlerOptions opts;
  opts.replace_attr = [](const std::vector<std::string>&, Attr a) {
    if (a.key == "time" || a.key == "level" || a.key == "msg") return Attr{};
    return a;
  };
  auto h =
      NewJSONHandler(out, opts)->WithAttrs({Int("a", 1)})->WithGroup("g")->WithAttrs({Int("b", 2)});
  ASSERT_FALSE(h->Handle(Context(), At(0, "m",
                                       {Int("c", 3), Group("sub", {Int("msg", 4)}),
                                        Group("empty", {}), Group("", {Int("in", 5)})})));
  // "msg" inside a group is dropped too; the empty group disappears and the
  // unnamed group is inlined.
  EXPECT_EQ(out->str(), R"({"a":1,"g":{"b":2,"c":3,"in":5}})"
                        "\n");

  out->Clear();
  auto bare = NewJSONHandler(out, opts)->WithGroup("g");
  ASSERT_FALSE(bare->Handle(Context(), At(0, "m", {})));
  EXPECT_EQ(out->str(), "{}\n");
}

TEST(Slog, ReplaceSeesGroupPath) {
  auto out = std::make_shared<BufferWriter>();
  std::vector<std::string> seen;
  HandlerOptions opts;
  opts.replace_attr = [&seen](const std::vector<std::string>& groups, Attr a) {
    std::string path;
    for (const auto& g : groups) path += g + ".";
    seen.push_back(path + a.key);
    return a;
  };
  auto h = NewJSONHandler(out, opts)->WithGroup("outer");
  ASSERT_FALSE(h->Handle(Context(), At(0, "m", {Group("inner", {Int("k", 1)})})));
  EXPECT_EQ(seen, (std::vector<std::string>{"time", "level", "msg", "outer.inner.k"}));
}

TEST(Slog, LoggerFiltersBeforeBuilding) {
  auto out = std::make_shared<BufferWriter>();
  HandlerOptions opts;
  opts.level = kLevelWarn;
  Logger logger(NewJSONHandler(out, opts));
  EXPECT_FALSE(logger.Enabled(Context(), kLevelInfo));
  logger.Info("dropped", Int("n", 1));
  EXPECT_EQ(out->str(), "");
  logger.With({String("who", "me")}).Error("kept", Int("n", 2));
  EXPECT_NE(out->str().find(R"("level":"ERROR","msg":"kept","who":"me","n":2})"), std::string::npos)
      << out->str();
}

TEST(Slog, DefaultIsReplaceable) {
  auto out = std::make_shared<BufferWriter>();
  Logger before = Default();
  SetDefault(Logger(NewJSONHandler(out, {})));
  Default().Info("via default");
  SetDefault(before);
  EXPECT_NE(out->str().find("via default"), std::string::npos);
  EXPECT_FALSE(Default().Enabled(Context(), kLevelDebug));
  EXPECT_TRUE(Default().Enabled(Context(), kLevelInfo));
}

// Runs `fn` with standard error sent to a file and returns what it wrote.
std::string CaptureStderr(const std::function<void()>& fn) {
  char path[] = "/tmp/slog_stderr_XXXXXX";
  const int fd = mkstemp(path);
  const int saved = dup(2);
  dup2(fd, 2);
  fn();
  dup2(saved, 2);
  close(saved);
  std::string out(4096, '\0');
  const ssize_t n = pread(fd, out.data(), out.size(), 0);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  close(fd);
  unlink(path);
  return out;
}

TEST(Slog, DefaultWritesTextLines) {
  const std::string out = CaptureStderr([] {
    Logger logger = Default().With({String("svc", "rest")}).WithGroup("req");
    logger.Info("set HTTP client timeout", Duration("timeout", std::chrono::seconds(60)),
                String("url", "http://h:8091/a b"), Bool("ok", true));
    logger.Debug("dropped");
  });
  ASSERT_GT(out.size(), 20u) << out;
  EXPECT_EQ(out.substr(20),
            "INFO set HTTP client timeout svc=rest req.timeout=1m0s req.url=\"http://h:8091/a b\" "
            "req.ok=true\n");
}

}  // namespace
}  // namespace base::slog
