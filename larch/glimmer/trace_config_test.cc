#include "glimmer/trace_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "glimmer/tools/file_stop_callback.h"

namespace glimmer {
namespace {

using Patterns = std::vector<std::string>;

class CountingCallback : public TracingStoppedCallback {
 public:
  void operator()(TraceLog&, const std::lock_guard<TraceLog>&) override {}
};

TEST(TraceConfig, Constructions) {
  const TraceConfig defaults;
  EXPECT_EQ(defaults.getBufferMode(), BufferMode::fixed);
  EXPECT_EQ(defaults.getBufferSize(), 0u);
  EXPECT_EQ(defaults.getStoppedCallback(), nullptr);
  EXPECT_FALSE(defaults.getStoppedCallbackAtShutdown());
  EXPECT_TRUE(defaults.getEnabledCategories().empty());
  EXPECT_TRUE(defaults.getDisabledCategories().empty());

  const TraceConfig ring(BufferMode::ring, 4008);
  EXPECT_EQ(ring.getBufferMode(), BufferMode::ring);
  EXPECT_EQ(ring.getBufferSize(), 4008u);
  EXPECT_EQ(ring.getEnabledCategories(), Patterns{"*"});
  EXPECT_TRUE(ring.getDisabledCategories().empty());
  EXPECT_EQ(ring.getStoppedCallback(), nullptr);
  EXPECT_FALSE(ring.getStoppedCallbackAtShutdown());
  EXPECT_EQ(ring.getBufferFactory()(0, 1)->bufferMode(), BufferMode::ring);

  // The buffer reports its own kind, not the configuration's mode.
  const TraceConfig custom(BufferFactory(makeRingBuffer), 8016);
  EXPECT_EQ(custom.getBufferMode(), BufferMode::custom);
  EXPECT_EQ(custom.getBufferFactory()(0, 2)->bufferMode(), BufferMode::ring);
}

TEST(TraceConfig, ModeToFactoryRefusesCustomAndInvalidModes) {
  const std::pair<BufferMode, const char*> cases[] = {
      {BufferMode::custom,
       "glimmer::TraceConfig::BufferFactoryContainer::modeToFactory: Cannot get factory for "
       "Custom Mode"},
      {static_cast<BufferMode>(5),
       "glimmer::TraceConfig::BufferFactoryContainer::modeToFactory: Invalid buffer mode"},
  };
  for (const auto& [mode, text] : cases) {
    try {
      TraceConfig::BufferFactoryContainer container(mode);
      FAIL();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), text);
    }
  }
  EXPECT_EQ(TraceConfig::BufferFactoryContainer(BufferFactory(makeFixedBuffer)).mode,
            BufferMode::custom);
}

TEST(TraceConfig, CopiesShareTheCallback) {
  TraceConfig config(BufferMode::fixed, 8016);
  auto callback = std::make_shared<CountingCallback>();
  std::weak_ptr<CountingCallback> watch = callback;
  config.setStoppedCallback(std::move(callback)).setStoppedCallbackAtShutdown(true);
  { const TraceConfig copy = config; }
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(config.getStoppedCallback(), watch.lock().get());
  config.setStoppedCallback(nullptr);
  EXPECT_TRUE(watch.expired());
  config.setCategories({"a"}, {"b", "c"});
  EXPECT_EQ(config.getEnabledCategories(), Patterns{"a"});
  EXPECT_EQ(config.getDisabledCategories(), (Patterns{"b", "c"}));
}

TEST(TraceConfigText, AcceptedTexts) {
  struct Case {
    const char* text;
    BufferMode mode;
    uint64_t size;
    Patterns enabled;
    Patterns disabled;
  };
  const Case cases[] = {
      {"buffer-mode:ring;buffer-size:4008", BufferMode::ring, 4008, {"*"}, {}},
      {"buffer-mode:ring;", BufferMode::ring, 8388608, {"*"}, {}},
      {"buffer-size:12abc", BufferMode::fixed, 12, {"*"}, {}},
      {"buffer-size: +77", BufferMode::fixed, 77, {"*"}, {}},
      {"buffer-size:2147483647", BufferMode::fixed, 2147483647, {"*"}, {}},
      {"colour:blue", BufferMode::fixed, 8388608, {"*"}, {}},
      {":x", BufferMode::fixed, 8388608, {"*"}, {}},
      {"enabled-categories:a,,b", BufferMode::fixed, 8388608, {"a", "", "b"}, {}},
      {"enabled-categories:a,", BufferMode::fixed, 8388608, {"a"}, {}},
      {"enabled-categories:x;enabled-categories:y;disabled-categories:z,w",
       BufferMode::fixed,
       8388608,
       {"y"},
       {"z", "w"}},
      {"buffer-mode:ring;buffer-mode:fixed", BufferMode::fixed, 8388608, {"*"}, {}},
  };
  for (const Case& c : cases) {
    const TraceConfig config = TraceConfig::fromString(c.text);
    EXPECT_EQ(config.getBufferMode(), c.mode) << c.text;
    EXPECT_EQ(config.getBufferSize(), c.size) << c.text;
    EXPECT_EQ(config.getEnabledCategories(), c.enabled) << c.text;
    EXPECT_EQ(config.getDisabledCategories(), c.disabled) << c.text;
    EXPECT_EQ(config.getStoppedCallback(), nullptr) << c.text;
    EXPECT_FALSE(config.getStoppedCallbackAtShutdown()) << c.text;
  }
}

TEST(TraceConfigText, RefusedTexts) {
  const std::string pairs =
      "TraceConfig::fromString: Invalid arguments provided. Arguments must be given in as "
      "'key:value;' pairs";
  const std::pair<const char*, std::string> cases[] = {
      {"", pairs},
      {"buffer-mode:ring;;buffer-size:8000", pairs},
      {"enabled-categories:", pairs},
      {"a:b:c", pairs},
      {"buffer-mode: ring", "TraceConfig::fromString: Invalid buffer mode given"},
      {"buffer-mode:custom", "TraceConfig::fromString: Invalid buffer mode given"},
      {"buffer-size:-1", "TraceConfig::fromString: buffer size cannot be negative"},
      {"buffer-size:abc", "TraceConfig::fromString: buffer size was not a valid integer"},
      {"buffer-size:99999999999", "TraceConfig::fromString: buffer size was too large"},
      {"buffer-size:2147483648", "TraceConfig::fromString: buffer size was too large"},
  };
  for (const auto& [text, message] : cases) {
    try {
      TraceConfig::fromString(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), message) << text;
    }
  }
}

TEST(TraceConfigText, SaveOnStopSetsAFileCallback) {
  const TraceConfig config =
      TraceConfig::fromString("save-on-stop:first.json;save-on-stop:trace.%p.json");
  const auto* callback = dynamic_cast<const tools::FileStopCallback*>(config.getStoppedCallback());
  ASSERT_NE(callback, nullptr);
  EXPECT_EQ(callback->filePattern(), "trace.%p.json");
  EXPECT_TRUE(config.getStoppedCallbackAtShutdown());
}

TEST(TraceConfigText, ToString) {
  EXPECT_EQ(TraceConfig::fromString("colour:x").toString(),
            "buffer-mode:fixed;buffer-size:8388608;enabled-categories:*;disabled-categories:");
  TraceConfig config(BufferMode::ring, 4008);
  config.setCategories({"a", "b"}, {"c"});
  EXPECT_EQ(config.toString(),
            "buffer-mode:ring;buffer-size:4008;enabled-categories:a,b;disabled-categories:c");
  // The text with an empty disabled list ends in a colon and is refused.
  EXPECT_THROW(TraceConfig::fromString(TraceConfig(BufferMode::ring, 4008).toString()),
               std::invalid_argument);
  const TraceConfig custom(BufferFactory(makeRingBuffer), 4008);
  EXPECT_EQ(custom.toString().substr(0, 19), "buffer-mode:custom;");
}

TEST(TraceConfigText, FromEnvironment) {
  unsetenv("GLIMMER_TRACING_START");
  EXPECT_EQ(TraceConfig::fromEnvironment(), nullptr);
  setenv("GLIMMER_TRACING_START", "", 1);
  EXPECT_EQ(TraceConfig::fromEnvironment(), nullptr);
  setenv("GLIMMER_TRACING_START", "buffer-mode:ring;buffer-size:8016", 1);
  const std::unique_ptr<TraceConfig> config = TraceConfig::fromEnvironment();
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->getBufferMode(), BufferMode::ring);
  EXPECT_EQ(config->getBufferSize(), 8016u);
  setenv("GLIMMER_TRACING_START", "buffer-mode:bad", 1);
  EXPECT_THROW(TraceConfig::fromEnvironment(), std::invalid_argument);
  unsetenv("GLIMMER_TRACING_START");
}

}  // namespace
}  // namespace glimmer
