#include "glimmer/tools/trace_json_exporter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>

#include "glimmer/tools/file_stop_callback.h"
#include "glimmer/trace_log.h"

namespace glimmer::tools {
namespace {

using ArgType = TraceArgument::Type;

const TraceSiteInfo kSite{
    "cat", "ev", TraceEvent::Type::Instant, {"n", "b"}, {ArgType::is_uint, ArgType::is_none}};

// A stopped buffer holding `events` events in chunk 0 for thread 10 and,
// when `split`, the rest in chunk 2 (chunk 1 empty).
std::unique_ptr<TraceBuffer> Buffer(int events, bool split = false) {
  auto buffer = std::make_unique<FixedTraceBuffer>(0, 3);
  TraceChunk* first = buffer->getChunk();
  first->reset(10);
  buffer->getChunk();
  TraceChunk* third = buffer->getChunk();
  third->reset(30);
  for (int i = 0; i < events; ++i) {
    TraceChunk* target = split && i % 2 == 1 ? third : first;
    target->addEvent() = TraceEvent(&kSite, 1000 * (i + 1), 0, uint64_t(i), 0u);
  }
  return buffer;
}

std::string Pid() { return std::to_string(getpid()); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(TraceJsonExporter, EmptyTrace) {
  const TraceContext context(std::make_unique<FixedTraceBuffer>(0, 0));
  TraceJsonExporter exporter(context);
  EXPECT_FALSE(exporter.done());
  EXPECT_EQ(exporter.read(0), "");
  EXPECT_EQ(exporter.readAll(), "{\"traceEvents\":[]}");
  EXPECT_TRUE(exporter.done());
  char byte;
  EXPECT_EQ(exporter.read(&byte, 1), 0u);
}

TEST(TraceJsonExporter, ThreadNamesFirstThenEventsSeparatedByCommas) {
  TraceContext context(Buffer(3, true), {{10, "ten"}});
  context.addThreadName(30, "thirty");
  context.addThreadName(30, "ignored");
  const std::string json = TraceJsonExporter(context).readAll();
  std::string names;
  for (const auto& entry : context.getThreadNames()) {
    names += (names.empty() ? "" : ",") + TraceJsonExporter::threadNameJson(entry);
  }
  const std::string tail = ",\"pid\":" + Pid();
  EXPECT_EQ(json, "{\"traceEvents\":[" + names +
                      ",{\"name\":\"ev\",\"cat\":\"cat\",\"ph\":\"i\",\"s\":\"t\",\"ts\":1.000" +
                      tail + ",\"tid\":10,\"args\":{\"n\":0}}" +
                      ",{\"name\":\"ev\",\"cat\":\"cat\",\"ph\":\"i\",\"s\":\"t\",\"ts\":3.000" +
                      tail + ",\"tid\":10,\"args\":{\"n\":2}}" +
                      ",{\"name\":\"ev\",\"cat\":\"cat\",\"ph\":\"i\",\"s\":\"t\",\"ts\":2.000" +
                      tail + ",\"tid\":30,\"args\":{\"n\":1}}]}");
}

TEST(TraceJsonExporter, ThreadNameEventEscapesTheName) {
  EXPECT_EQ(TraceJsonExporter::threadNameJson({7, "a\"b\\c\n"}),
            "{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":" + Pid() +
                ",\"tid\":7,\"args\":{\"name\":\"a\\\"b\\\\c\\n\"}}");
}

TEST(TraceJsonExporter, AnyReadSizeGivesTheSameBytes) {
  const TraceContext context(Buffer(100), {{10, "main"}});
  const std::string whole = TraceJsonExporter(context).readAll();
  EXPECT_GT(whole.size(), 4096u);
  for (const size_t step : {1, 7, 4096, 100000}) {
    TraceJsonExporter exporter(context);
    std::string pieces;
    for (;;) {
      const std::string piece = exporter.read(step);
      if (piece.empty()) break;
      if (piece.size() < step) {
        EXPECT_TRUE(exporter.done());
      }
      pieces += piece;
    }
    EXPECT_EQ(pieces, whole) << step;
  }
}

TEST(FileStopCallback, FileNames) {
  const std::string pid = Pid();
  EXPECT_EQ(FileStopCallback("trace.%p.json").generateFilePath(), "trace." + pid + ".json");
  EXPECT_EQ(FileStopCallback("%p-%p").generateFilePath(), pid + "-%p");
  EXPECT_EQ(FileStopCallback("plain%%").generateFilePath(), "plain%%");
  // The clock the stamp is read from: time() reads a coarser one, which can
  // lag a second behind it.
  const auto now = [] {
    return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  };
  const std::time_t before = now();
  const std::string dated = FileStopCallback("trace-%d.json-%d").generateFilePath();
  const std::time_t after = now();
  ASSERT_TRUE(
      std::regex_match(dated, std::regex(R"(trace-\d{4}\.\d\d\.\d\dT\d\d\.\d\d\.\d\dZ\.json-%d)")));
  std::tm utc{};
  ASSERT_NE(strptime(dated.c_str() + 6, "%Y.%m.%dT%H.%M.%SZ", &utc), nullptr);
  const std::time_t stamped = timegm(&utc);
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, after);
}

class FileStopCallbackRun : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "/glimmer_stop_" + Pid();
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A run with two events from this thread, stopped by `stop`.
  void StartRun(const std::string& pattern) {
    TraceConfig config(BufferMode::fixed, 40080);
    config.setStoppedCallback(std::make_shared<FileStopCallback>(pattern));
    log_.start(config);
    log_.registerThread("writer");
    log_.logEvent(kSite, 1u, 0u);
    log_.logEvent(kSite, 2u, 0u);
    log_.deregisterThread();
  }

  std::string dir_;
  TraceLog log_{nullptr};
};

TEST_F(FileStopCallbackRun, WritesTheTraceAndTakesItOutOfTheLog) {
  StartRun(dir_ + "/t.%p.json");
  log_.stop();
  const std::string text = ReadFile(dir_ + "/t." + Pid() + ".json");
  EXPECT_EQ(text.rfind("{\"traceEvents\":[{\"name\":\"thread_name\"", 0), 0u) << text;
  EXPECT_EQ(text.substr(text.size() - 2), "]}");
  EXPECT_EQ(log_.getBuffer(), nullptr);
}

TEST_F(FileStopCallbackRun, APlainPatternIsOverwrittenAtEveryStop) {
  const std::string path = dir_ + "/plain.json";
  StartRun(path);
  log_.registerThread("extra");
  log_.logEvent(kSite, 3u, 0u);
  log_.deregisterThread();
  log_.stop();
  const size_t first = ReadFile(path).size();
  StartRun(path);
  log_.stop();
  const std::string second = ReadFile(path);
  EXPECT_LT(second.size(), first);
  EXPECT_EQ(second.substr(second.size() - 2), "]}") << "the whole file is the second trace";
}

TEST_F(FileStopCallbackRun, UnopenableFileLeavesTheTraceInTheLog) {
  StartRun(dir_ + "/missing/t.json");
  try {
    log_.stop();
    FAIL();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
    const std::string prefix =
        "glimmer::tools::ToFileStoppedCallback(): Couldn't Couldn't open file: " + dir_ +
        "/missing/t.json: ";
    EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
  }
  EXPECT_FALSE(log_.isEnabled());
  EXPECT_NE(log_.getBuffer(), nullptr);
}

// A trace that stdio still buffers at the end must not be lost without a
// word either.
TEST_F(FileStopCallbackRun, AFullDeviceIsAnErrorNotASilentlyCutFile) {
  struct Case {
    int extraEvents;
    std::string message;
  };
  const Case cases[] = {
      {0, "glimmer::tools::ToFileStoppedCallback(): Couldn't write file: /dev/full: "},
      {300, "glimmer::tools::ToFileStoppedCallback(): Couldn't write entire chunk: 0"},
  };
  for (const Case& c : cases) {
    StartRun("/dev/full");
    log_.registerThread("more");
    for (int i = 0; i < c.extraEvents; ++i) log_.logEvent(kSite, 3u, 0u);
    log_.deregisterThread();
    try {
      log_.stop();
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
    EXPECT_FALSE(log_.isEnabled());
  }
}

}  // namespace
}  // namespace glimmer::tools
