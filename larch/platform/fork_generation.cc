#include "platform/fork_generation.h"

#include <pthread.h>

#include <atomic>

namespace hd {
namespace {

// Bumped in every child that fork() makes, before it returns there.
std::atomic<uint64_t> generation{0};

}  // namespace

uint64_t ForkGeneration() {
  // Registered on the first call: whatever records a generation has called
  // before any fork that could make its state another process's.
  static const int registered = pthread_atfork(nullptr, nullptr, [] { generation.fetch_add(1); });
  (void)registered;
  return generation.load();
}

}  // namespace hd
