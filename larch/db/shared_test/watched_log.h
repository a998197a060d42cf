// A host logger's sink that keeps every line, which a test may wait for.

#ifndef LARCH_DB_SHARED_TEST_WATCHED_LOG_H_
#define LARCH_DB_SHARED_TEST_WATCHED_LOG_H_

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace larch_host {

// The lines a host logger received, as "<level> <message>", which a test
// may wait for.
class WatchedLog : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Runs on the logging thread with each message, before it is kept.
  std::function<void(const std::string& message)> onMessage;

  // Waits up to `seconds` for a line holding `text`: that line, or "".
  std::string WaitFor(const std::string& text, int seconds) {
    std::unique_lock<std::mutex> lock(linesMutex);
    std::string found;
    linesChanged.wait_for(lock, std::chrono::seconds(seconds), [&] {
      for (const std::string& line : lines) {
        if (line.find(text) != std::string::npos) found = line;
      }
      return !found.empty();
    });
    return found;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (onMessage) onMessage(std::string(msg.payload.data(), msg.payload.size()));
    const spdlog::string_view_t level = spdlog::level::to_string_view(msg.level);
    std::lock_guard<std::mutex> lock(linesMutex);
    lines.push_back(std::string(level.data(), level.size()) + " " +
                    std::string(msg.payload.data(), msg.payload.size()));
    linesChanged.notify_all();
  }
  void flush_() override {}

 private:
  std::mutex linesMutex;
  std::condition_variable linesChanged;
  std::vector<std::string> lines;
};

}  // namespace larch_host

#endif  // LARCH_DB_SHARED_TEST_WATCHED_LOG_H_
