#include "glimmer/tools/trace_json_exporter.h"

#include <algorithm>
#include <cstring>

#include "glimmer/tracing_interfaces.h"
#include "glimmer/utils.h"

namespace glimmer::tools {

TraceJsonExporter::TraceJsonExporter(const TraceContext& context)
    : context_(context),
      eventPosition_(context.getBuffer()->begin()),
      threadPosition_(context.getThreadNames().begin()) {}

std::string TraceJsonExporter::threadNameJson(const std::pair<const uint64_t, std::string>& entry) {
  return utils::format_string(
      "{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":%d,\"tid\":%llu,\"args\":{\"name\":%s}}",
      static_cast<int>(currentProcessId()), static_cast<unsigned long long>(entry.first),
      utils::quote_for_json(entry.second).c_str());
}

TraceJsonExporter::State TraceJsonExporter::afterThreads() const {
  if (eventPosition_ == context_.getBuffer()->end()) return State::footer;
  return state_ == State::opening ? State::firstEvent : State::nextEvent;
}

void TraceJsonExporter::produceThread() {
  pending_ += threadNameJson(*threadPosition_);
  ++threadPosition_;
  if (threadPosition_ != context_.getThreadNames().end()) {
    state_ = State::nextThread;
  } else {
    state_ = eventPosition_ == context_.getBuffer()->end() ? State::footer : State::nextEvent;
  }
}

void TraceJsonExporter::produceEvent() {
  pending_ += eventPosition_->to_json(eventPosition_.chunk().threadId());
  ++eventPosition_;
  state_ = eventPosition_ == context_.getBuffer()->end() ? State::footer : State::nextEvent;
}

void TraceJsonExporter::produce() {
  pending_.clear();
  pendingOffset_ = 0;
  switch (state_) {
    case State::opening:
      pending_ = "{\"traceEvents\":[";
      state_ = context_.getThreadNames().empty() ? afterThreads() : State::firstThread;
      break;
    case State::nextThread:
      pending_ = ",";
      [[fallthrough]];
    case State::firstThread:
      produceThread();
      break;
    case State::nextEvent:
      pending_ = ",";
      [[fallthrough]];
    case State::firstEvent:
      produceEvent();
      break;
    case State::footer:
      pending_ = "]}";
      state_ = State::finished;
      break;
    case State::finished:
      break;
  }
}

uint64_t TraceJsonExporter::read(char* destination, size_t length) {
  size_t count = 0;
  while (count < length) {
    if (pendingOffset_ == pending_.size()) {
      if (state_ == State::finished) break;
      produce();
      continue;
    }
    const size_t n = std::min(pending_.size() - pendingOffset_, length - count);
    std::memcpy(destination + count, pending_.data() + pendingOffset_, n);
    pendingOffset_ += n;
    count += n;
  }
  return count;
}

std::string TraceJsonExporter::read(size_t length) {
  std::string out(length, '\0');
  out.resize(read(out.data(), length));
  return out;
}

std::string TraceJsonExporter::readAll() {
  constexpr size_t kStep = 4096;
  std::string out;
  while (!done()) {
    const size_t have = out.size();
    out.resize(have + kStep);
    out.resize(have + read(out.data() + have, kStep));
  }
  return out;
}

}  // namespace glimmer::tools
