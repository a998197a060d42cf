#include "glimmer/trace_context.h"

namespace glimmer {

TraceContext::TraceContext(TraceContext&& other) noexcept
    : buffer_(std::move(other.buffer_)), thread_names_(std::move(other.thread_names_)) {
  other.thread_names_.clear();
}

TraceContext& TraceContext::operator=(TraceContext&& other) noexcept {
  if (this == &other) return *this;
  buffer_ = std::move(other.buffer_);
  thread_names_ = std::move(other.thread_names_);
  other.thread_names_.clear();
  return *this;
}

void TraceContext::addThreadName(uint64_t threadId, std::string name) {
  thread_names_.try_emplace(threadId, std::move(name));
}

}  // namespace glimmer
