// Helper process of trace_process_test: threads started by hd::create_thread
// record events into the process-wide trace log, which GLIMMER_TRACING_START
// configures.
//   trace_child record N    three threads log N events each; the trace is
//                           saved at exit when the configuration says so
//   trace_child bad-config  the first getInstance fails, a thread still runs
//                           untraced, and a later getInstance succeeds

#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "glimmer/trace_log.h"
#include "platform/thread.h"

namespace {

const glimmer::TraceSiteInfo kSite{
    "child",
    "work",
    glimmer::TraceEvent::Type::Complete,
    {"seq", "label"},
    {glimmer::TraceArgument::Type::is_uint, glimmer::TraceArgument::Type::is_string}};

int Record(int events) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.push_back(hd::create_thread(
        [events] {
          glimmer::TraceLog& log = glimmer::TraceLog::getInstance();
          for (int i = 0; i < events; ++i) {
            const int64_t start = glimmer::TraceEvent::now();
            log.logEvent(kSite, start, 1500, uint64_t(i), "say \"hi\"");
          }
        },
        "worker-" + std::to_string(t)));
  }
  for (auto& thread : threads) thread.join();
  return 0;
}

int BadConfig() {
  try {
    glimmer::TraceLog::getInstance();
    std::puts("built");
    return 1;
  } catch (const std::exception& e) {
    std::printf("first: %s\n", e.what());
  }
  bool ran = false;
  hd::create_thread([&] { ran = true; }, "untraced").join();
  std::printf("thread ran: %s\n", ran ? "yes" : "no");
  setenv("GLIMMER_TRACING_START", "buffer-mode:ring", 1);
  glimmer::TraceLog& log = glimmer::TraceLog::getInstance();
  std::printf("second: %s\n", log.isEnabled() ? "running" : "idle");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Lines in the order written, whichever stream they go to.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc == 3 && std::strcmp(argv[1], "record") == 0) return Record(std::atoi(argv[2]));
  if (argc == 2 && std::strcmp(argv[1], "bad-config") == 0) return BadConfig();
  std::fprintf(stderr, "usage: trace_child record N | bad-config\n");
  return 2;
}
