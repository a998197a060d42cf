#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/result.h"
#include "hdsdk/errors.h"
#include "hdsdk/meter.h"

// The control around every public SDK operation: it counts the operation as
// active on the connection manager, looks the provider up at call time,
// runs the body and records the latency.
namespace hdsdk {

// What the connection manager offers the wrapper: the active-operation
// count that its close waits on.
class OpController {
 public:
  virtual ~OpController() = default;
  // Counts the operation in. False once its owner has begun to close: the
  // operation is not admitted, and no MarkOpCompleted follows.
  virtual bool MarkOpBeginning() = 0;
  virtual void MarkOpCompleted() = 0;
};

// An OpController that its owner's close waits on. Thread-safe.
class ActiveOperations : public OpController {
 public:
  bool MarkOpBeginning() override;
  void MarkOpCompleted() override;
  // Admits no operation from now on. Idempotent.
  void StopAdmitting();
  // Stops admitting, logs "Waiting for any active requests to complete"
  // (debug) and blocks until every operation admitted before has
  // completed. Operations refused meanwhile never touch the count, so other
  // threads that keep calling cannot hold the wait.
  void WaitForActiveOperations();

 private:
  std::mutex mu_;  // guards active_ and admitting_
  std::condition_variable idle_;
  int64_t active_ = 0;
  bool admitting_ = true;
};

// What an operation on provider P runs through. Built once and read-only
// after. The pointers point into `owned` when it is set (a manager's
// controller, which lives as long as the manager); a controller without it
// lives for one call of the handle it points into.
template <typename P>
struct ProviderController {
  std::function<base::Result<P>()> get;  // the provider getter
  OpController* opController = nullptr;
  MeterWrapper* meter = nullptr;       // null: no metric
  const Keyspace* keyspace = nullptr;  // null where no metric is recorded
  std::string service;                 // the metric's service attribute
  std::shared_ptr<const void> owned;   // what the pointers point into, or null

  bool MarkOpBeginning() const { return opController->MarkOpBeginning(); }
  void MarkOpCompleted() const { opController->MarkOpCompleted(); }
};

namespace internal {

// Runs `fn` when the scope is left, also by an exception.
template <typename Fn>
class ScopeExit {
 public:
  explicit ScopeExit(Fn fn) : fn_(std::move(fn)) {}
  ~ScopeExit() { fn_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  Fn fn_;
};

}  // namespace internal

// Runs `body` with the controller's provider. An operation the controller
// does not admit (its cluster is closing) answers ErrClusterClosed; a getter
// failure is returned unchanged without running the body; a body error comes
// back with the zero R. With a non-empty operation name and a meter, the
// body's latency and outcome are recorded. MarkOpCompleted runs exactly once
// on every way out of an admitted operation, exceptions included, and last.
// REQUIRES: ctl.opController is set.
template <typename R, typename P, typename Body>
std::pair<R, base::Error> AutoOpControl(const ProviderController<P>& ctl,
                                        const std::string& op_name, Body&& body) {
  if (!ctl.MarkOpBeginning()) return {R{}, ErrClusterClosed};
  internal::ScopeExit completed([&ctl] { ctl.MarkOpCompleted(); });
  base::Result<P> provider = ctl.get();
  if (!provider.ok()) return {R{}, provider.error()};
  const auto start = std::chrono::steady_clock::now();
  std::pair<R, base::Error> out = body(provider.value());
  if (!op_name.empty() && ctl.meter != nullptr) {
    static const Keyspace kNone;
    ctl.meter->ValueRecord(ctl.service, op_name, start, ctl.keyspace ? *ctl.keyspace : kNone,
                           out.second);
  }
  if (out.second) return {R{}, std::move(out.second)};
  return out;
}

// The error-only form: `body` takes the provider and returns an error.
template <typename P, typename Body>
base::Error AutoOpControlErrorOnly(const ProviderController<P>& ctl, const std::string& op_name,
                                   Body&& body) {
  struct Empty {};
  return AutoOpControl<Empty>(
             ctl, op_name,
             [&body](P& p) { return std::pair<Empty, base::Error>(Empty{}, body(p)); })
      .second;
}

}  // namespace hdsdk
