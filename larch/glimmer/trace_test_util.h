#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "glimmer/trace_chunk.h"
#include "glimmer/trace_event.h"
#include "glimmer/tracing_interfaces.h"

namespace glimmer {

// An instant site with one unsigned argument.
inline const TraceSiteInfo kTestSite{"c",
                                     "n",
                                     TraceEvent::Type::Instant,
                                     {"a", "b"},
                                     {TraceArgument::Type::is_uint, TraceArgument::Type::is_none}};

// Events first .. first + count - 1 of kTestSite, each with its number as
// time and argument.
inline void AddEvents(TraceChunk& chunk, int first, int count) {
  for (int i = first; i < first + count; ++i) {
    chunk.addEvent() = TraceEvent(&kTestSite, i, 0, uint64_t(i), 0u);
  }
}

// Test double: keeps every statistic as text, in the order reported.
class RecordingStatsSink : public StatsSink {
 public:
  void addText(std::string_view key, std::string_view value) override {
    entries.emplace_back(std::string(key), std::string(value));
  }
  void addFlag(std::string_view key, bool value) override {
    entries.emplace_back(std::string(key), value ? "true" : "false");
  }
  void addCount(std::string_view key, uint64_t value) override {
    entries.emplace_back(std::string(key), std::to_string(value));
  }

  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const auto& entry : entries) out.push_back(entry.first);
    return out;
  }
  std::map<std::string, std::string> values() const {
    return std::map<std::string, std::string>(entries.begin(), entries.end());
  }

  std::vector<std::pair<std::string, std::string>> entries;
};

// The statistics of anything with getStats(StatsSink&), by key.
template <typename Source>
std::map<std::string, std::string> StatsOf(Source& source) {
  RecordingStatsSink sink;
  source.getStats(sink);
  return sink.values();
}

}  // namespace glimmer
