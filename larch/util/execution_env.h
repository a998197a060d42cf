#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/export.h"

namespace larch {

// The host's allocation environment: opaque to the engine, only handed back
// to the host's switch function.
struct ExecutionEnv {
  void* ptr = nullptr;
  int32_t id = 0;

  friend bool operator==(const ExecutionEnv&, const ExecutionEnv&) = default;
};

// The environment of engine-internal memory (status messages, pool
// bookkeeping, log lines).
constexpr ExecutionEnv DefaultExecutionEnv() { return ExecutionEnv{}; }

// Process-wide holder of the host's switch function. The first Init wins; it
// must happen-before the first guard on any other thread.
class LARCH_EXPORT ExecutionEnvRegistry {
 public:
  // Makes `env` current on the calling thread and returns the previous one.
  using SwitchFn = std::function<ExecutionEnv(ExecutionEnv)>;

  // Installs `fn` (the identity switch when empty) unless already initialized.
  static void Init(SwitchFn fn);
  static void InitDefault() { Init(nullptr); }
  static bool IsInitialized();

  // REQUIRES: IsInitialized().
  static ExecutionEnv Switch(ExecutionEnv env);
};

// Switches to `env` for the guard's scope and restores what was current.
class LARCH_EXPORT ExecutionEnvGuard {
 public:
  explicit ExecutionEnvGuard(ExecutionEnv env);
  ~ExecutionEnvGuard();

  ExecutionEnvGuard(const ExecutionEnvGuard&) = delete;
  ExecutionEnvGuard& operator=(const ExecutionEnvGuard&) = delete;

  ExecutionEnv previous() const { return previous_; }

 private:
  ExecutionEnv previous_;
};

}  // namespace larch
