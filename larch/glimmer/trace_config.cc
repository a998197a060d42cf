#include "glimmer/trace_config.h"

#include <cstdlib>
#include <stdexcept>

#include "glimmer/tools/file_stop_callback.h"
#include "glimmer/utils.h"

namespace glimmer {

namespace {

constexpr uint64_t kDefaultTextBufferSize = 8 * 1024 * 1024;

uint64_t ParseBufferSize(const std::string& value) {
  int size;
  try {
    size = std::stoi(value);
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument("TraceConfig::fromString: buffer size was not a valid integer");
  } catch (const std::out_of_range&) {
    throw std::invalid_argument("TraceConfig::fromString: buffer size was too large");
  }
  if (size < 0)
    throw std::invalid_argument("TraceConfig::fromString: buffer size cannot be negative");
  return static_cast<uint64_t>(size);
}

}  // namespace

TraceConfig::BufferFactoryContainer::BufferFactoryContainer(BufferMode mode)
    : mode(mode), factory(modeToFactory(mode)) {}

TraceConfig::BufferFactoryContainer::BufferFactoryContainer(BufferFactory factory)
    : mode(BufferMode::custom), factory(std::move(factory)) {}

BufferFactory TraceConfig::BufferFactoryContainer::modeToFactory(BufferMode mode) {
  switch (mode) {
    case BufferMode::fixed:
      return makeFixedBuffer;
    case BufferMode::ring:
      return makeRingBuffer;
    case BufferMode::custom:
      throw std::invalid_argument(
          "glimmer::TraceConfig::BufferFactoryContainer::modeToFactory: Cannot get factory for "
          "Custom Mode");
  }
  throw std::invalid_argument(
      "glimmer::TraceConfig::BufferFactoryContainer::modeToFactory: Invalid buffer mode");
}

TraceConfig::TraceConfig() : bufferFactoryContainer_(BufferMode::fixed), bufferSize_(0) {}

TraceConfig::TraceConfig(BufferMode mode, uint64_t bufferSize)
    : bufferFactoryContainer_(mode), bufferSize_(bufferSize), enabledCategories_{"*"} {}

TraceConfig::TraceConfig(BufferFactory factory, uint64_t bufferSize)
    : bufferFactoryContainer_(std::move(factory)),
      bufferSize_(bufferSize),
      enabledCategories_{"*"} {}

TraceConfig& TraceConfig::setStoppedCallback(std::shared_ptr<TracingStoppedCallback> callback) {
  stoppedCallback_ = std::move(callback);
  return *this;
}

TraceConfig& TraceConfig::setStoppedCallbackAtShutdown(bool value) {
  stoppedCallbackAtShutdown_ = value;
  return *this;
}

TraceConfig& TraceConfig::setCategories(const std::vector<std::string>& enabled,
                                        const std::vector<std::string>& disabled) {
  enabledCategories_ = enabled;
  disabledCategories_ = disabled;
  return *this;
}

TraceConfig TraceConfig::fromString(const std::string& text) {
  TraceConfig config(BufferMode::fixed, kDefaultTextBufferSize);
  for (const std::string& item : utils::split_by_char(text, ';')) {
    const std::vector<std::string> pair = utils::split_by_char(item, ':');
    if (pair.size() != 2) {
      throw std::invalid_argument(
          "TraceConfig::fromString: Invalid arguments provided. Arguments must be given in as "
          "'key:value;' pairs");
    }
    const std::string& key = pair[0];
    const std::string& value = pair[1];
    if (key == "buffer-mode") {
      if (value == "fixed") {
        config.bufferFactoryContainer_ = BufferFactoryContainer(BufferMode::fixed);
      } else if (value == "ring") {
        config.bufferFactoryContainer_ = BufferFactoryContainer(BufferMode::ring);
      } else {
        throw std::invalid_argument("TraceConfig::fromString: Invalid buffer mode given");
      }
    } else if (key == "buffer-size") {
      config.bufferSize_ = ParseBufferSize(value);
    } else if (key == "save-on-stop") {
      config.stoppedCallback_ = std::make_shared<tools::FileStopCallback>(value);
      config.stoppedCallbackAtShutdown_ = true;
    } else if (key == "enabled-categories") {
      config.enabledCategories_ = utils::split_by_char(value, ',');
    } else if (key == "disabled-categories") {
      config.disabledCategories_ = utils::split_by_char(value, ',');
    }
  }
  return config;
}

std::string TraceConfig::toString() const {
  return "buffer-mode:" + to_string(bufferFactoryContainer_.mode) +
         ";buffer-size:" + std::to_string(bufferSize_) +
         ";enabled-categories:" + utils::join_by_char(enabledCategories_, ',') +
         ";disabled-categories:" + utils::join_by_char(disabledCategories_, ',');
}

std::unique_ptr<TraceConfig> TraceConfig::fromEnvironment() {
  const char* text = std::getenv("GLIMMER_TRACING_START");
  if (text == nullptr || *text == '\0') return nullptr;
  return std::make_unique<TraceConfig>(fromString(text));
}

}  // namespace glimmer
