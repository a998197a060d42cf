#include "util/execution_env.h"

#include <atomic>
#include <mutex>

#include "platform/precondition.h"

namespace larch {

namespace {

// Out of the class, so that no host can write them through the exports.
std::mutex mu;  // serialises Init
std::atomic<bool> ready{false};
ExecutionEnvRegistry::SwitchFn switchFn;  // written once, under mu, before ready

}  // namespace

void ExecutionEnvRegistry::Init(SwitchFn fn) {
  std::lock_guard<std::mutex> lock(mu);
  if (ready.load(std::memory_order_relaxed)) return;
  if (!fn) fn = [](ExecutionEnv env) { return env; };
  switchFn = std::move(fn);
  ready.store(true, std::memory_order_release);
}

bool ExecutionEnvRegistry::IsInitialized() { return ready.load(std::memory_order_acquire); }

ExecutionEnv ExecutionEnvRegistry::Switch(ExecutionEnv env) {
  const bool initialized = IsInitialized();
  HD_EXPECTS(initialized);
  return switchFn(env);
}

ExecutionEnvGuard::ExecutionEnvGuard(ExecutionEnv env)
    : previous_(ExecutionEnvRegistry::Switch(env)) {}

ExecutionEnvGuard::~ExecutionEnvGuard() { ExecutionEnvRegistry::Switch(previous_); }

}  // namespace larch
