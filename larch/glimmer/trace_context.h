#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "glimmer/trace_buffer.h"

namespace glimmer {

// A finished trace as it leaves the trace log: its buffer, owned alone, and
// the names of the threads that recorded into it. Movable, not copyable; one
// owner at a time, no lock.
class TraceContext {
 public:
  using ThreadNames = std::unordered_map<uint64_t, std::string>;

  explicit TraceContext(std::unique_ptr<TraceBuffer> buffer) : buffer_(std::move(buffer)) {}
  TraceContext(std::unique_ptr<TraceBuffer> buffer, ThreadNames threadNames)
      : buffer_(std::move(buffer)), thread_names_(std::move(threadNames)) {}
  // The other context is left with no buffer and no names.
  TraceContext(TraceContext&& other) noexcept;
  TraceContext& operator=(TraceContext&& other) noexcept;
  // Names first, then the buffer.
  ~TraceContext() = default;

  // Keeps an existing name under the same id.
  void addThreadName(uint64_t threadId, std::string name);

  const TraceBuffer* getBuffer() const { return buffer_.get(); }
  const ThreadNames& getThreadNames() const { return thread_names_; }

 private:
  std::unique_ptr<TraceBuffer> buffer_;
  ThreadNames thread_names_;
};

}  // namespace glimmer
