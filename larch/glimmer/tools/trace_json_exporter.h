#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "glimmer/trace_buffer.h"
#include "glimmer/trace_context.h"

namespace glimmer::tools {

// Turns a trace context into one Trace Event Format document, handed out in
// pieces of whatever size the reader asks for; at most one rendered item is
// held at a time. Document, without white space:
//   {"traceEvents":[<thread-name "M" events>,<events>]}
// One thread at a time; cannot be rewound.
class TraceJsonExporter {
 public:
  enum class State : int32_t {
    opening = 0,
    firstEvent = 1,
    nextEvent = 2,
    firstThread = 3,
    nextThread = 4,
    footer = 5,
    finished = 6,
  };

  // REQUIRES: context holds a buffer and outlives the exporter.
  explicit TraceJsonExporter(const TraceContext& context);

  // Fills up to `length` bytes; fewer only once the document is complete.
  // Rendering errors propagate.
  uint64_t read(char* destination, size_t length);
  std::string read(size_t length);
  std::string readAll();
  bool done() const { return state_ == State::finished && pendingOffset_ == pending_.size(); }

  // The metadata event naming one thread; the name is JSON-escaped.
  static std::string threadNameJson(const std::pair<const uint64_t, std::string>& entry);

 private:
  void produce();
  void produceThread();
  void produceEvent();
  State afterThreads() const;

  const TraceContext& context_;
  EventIterator eventPosition_;
  TraceContext::ThreadNames::const_iterator threadPosition_;
  State state_ = State::opening;
  std::string pending_;  // produced, from pendingOffset_ on not yet handed out
  size_t pendingOffset_ = 0;
};

}  // namespace glimmer::tools
