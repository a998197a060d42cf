#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "glimmer/trace_buffer.h"
#include "glimmer/tracing_interfaces.h"

namespace glimmer {

// What starts a tracing run: the buffer kind and its size, what to do when
// the run stops, and which categories to record. A plain value; copies share
// the stopped callback.
class TraceConfig {
 public:
  // A buffer mode with its factory; `custom` for a caller's own factory.
  struct BufferFactoryContainer {
    // Throws std::invalid_argument (from modeToFactory) for `custom` and
    // values outside 0-2.
    explicit BufferFactoryContainer(BufferMode mode);
    explicit BufferFactoryContainer(BufferFactory factory);

    static BufferFactory modeToFactory(BufferMode mode);

    BufferMode mode;
    BufferFactory factory;
  };

  // The trace log's configuration before any run: fixed, 0 bytes, no lists.
  TraceConfig();
  // Enabled list "*", disabled list empty.
  TraceConfig(BufferMode mode, uint64_t bufferSize);
  TraceConfig(BufferFactory factory, uint64_t bufferSize);

  BufferMode getBufferMode() const { return bufferFactoryContainer_.mode; }
  BufferFactory getBufferFactory() const { return bufferFactoryContainer_.factory; }
  uint64_t getBufferSize() const { return bufferSize_; }

  TracingStoppedCallback* getStoppedCallback() const { return stoppedCallback_.get(); }
  // The shared pointer itself, for holders that must keep the callback alive.
  const std::shared_ptr<TracingStoppedCallback>& sharedStoppedCallback() const {
    return stoppedCallback_;
  }
  TraceConfig& setStoppedCallback(std::shared_ptr<TracingStoppedCallback> callback);
  bool getStoppedCallbackAtShutdown() const { return stoppedCallbackAtShutdown_; }
  TraceConfig& setStoppedCallbackAtShutdown(bool value);

  const std::vector<std::string>& getEnabledCategories() const { return enabledCategories_; }
  const std::vector<std::string>& getDisabledCategories() const { return disabledCategories_; }
  TraceConfig& setCategories(const std::vector<std::string>& enabled,
                             const std::vector<std::string>& disabled);

  // Parses ';'-separated "key:value" pairs over fixed, 8 MiB, enabled "*".
  // Keys: buffer-mode, buffer-size, save-on-stop, enabled-categories,
  // disabled-categories; others are ignored. Throws std::invalid_argument
  // with a "TraceConfig::fromString: ..." text on any error.
  static TraceConfig fromString(const std::string& text);
  // Mode, size and both lists in the same keys (the callback is left out).
  std::string toString() const;
  // The parsed GLIMMER_TRACING_START, or null when unset or empty. Parse
  // errors propagate.
  static std::unique_ptr<TraceConfig> fromEnvironment();

 private:
  BufferFactoryContainer bufferFactoryContainer_;
  uint64_t bufferSize_;
  std::shared_ptr<TracingStoppedCallback> stoppedCallback_;
  // Whether the stop at the trace log's destruction runs the callback too.
  bool stoppedCallbackAtShutdown_ = false;
  std::vector<std::string> enabledCategories_;
  std::vector<std::string> disabledCategories_;
};

}  // namespace glimmer
