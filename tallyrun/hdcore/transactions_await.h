#pragma once

#include <functional>
#include <future>
#include <memory>
#include <optional>

#include "base/error.h"
#include "hdcore/subdoc_types.h"
#include "hdcore/transaction_hooks.h"

// Blocking waits on one KV reply or one hook, for the cleanup code that runs
// on threads of its own. Never call them from a KV callback: the reply they
// wait for would come on that very task.
namespace hdcore::txn_await {

template <typename R>
struct Reply {
  base::Error err;
  std::optional<R> res;
};

// `start` gets the callback and returns the operation's dispatch result.
template <typename R, typename Start>
Reply<R> Await(Start start) {
  auto p = std::make_shared<std::promise<Reply<R>>>();
  auto f = p->get_future();
  auto op = start([p](const R* res, const base::Error& err) {
    Reply<R> r;
    r.err = err;
    if (res != nullptr) r.res = *res;
    p->set_value(std::move(r));
  });
  if (!op.ok()) return Reply<R>{op.error(), std::nullopt};
  return f.get();
}

inline base::Error AwaitHook(const std::function<void(HookCallback)>& hook) {
  auto p = std::make_shared<std::promise<base::Error>>();
  auto f = p->get_future();
  hook([p](const base::Error& err) { p->set_value(err); });
  return f.get();
}

// The first failure of a multi-mutation's reply.
inline base::Error FirstOpError(const Reply<MutateInResult>& r) {
  if (r.err) return r.err;
  for (const auto& op : r.res->Ops) {
    if (op.Err) return op.Err;
  }
  return base::Error();
}

}  // namespace hdcore::txn_await
