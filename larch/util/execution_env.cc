#include "util/execution_env.h"

#include "platform/precondition.h"

namespace larch {

std::mutex ExecutionEnvRegistry::mu_;
std::atomic<bool> ExecutionEnvRegistry::initialized_{false};
ExecutionEnvRegistry::SwitchFn ExecutionEnvRegistry::switch_;

void ExecutionEnvRegistry::Init(SwitchFn fn) {
  std::lock_guard<std::mutex> lock(mu_);
  if (initialized_.load(std::memory_order_relaxed)) return;
  if (!fn) fn = [](ExecutionEnv env) { return env; };
  switch_ = std::move(fn);
  initialized_.store(true, std::memory_order_release);
}

ExecutionEnv ExecutionEnvRegistry::Switch(ExecutionEnv env) {
  const bool initialized = IsInitialized();
  HD_EXPECTS(initialized);
  return switch_(env);
}

ExecutionEnvGuard::ExecutionEnvGuard(ExecutionEnv env)
    : previous_(ExecutionEnvRegistry::Switch(env)) {}

ExecutionEnvGuard::~ExecutionEnvGuard() { ExecutionEnvRegistry::Switch(previous_); }

}  // namespace larch
