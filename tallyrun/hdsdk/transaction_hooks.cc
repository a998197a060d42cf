#include "hdsdk/transaction_hooks.h"

#include <thread>

#include "hdsdk/transaction_attempt_context.h"

namespace hdsdk {

namespace {

// The user's hook may block: it gets a thread of its own, on which the
// core step then goes on.
template <typename Fn>
void OnOwnThread(Fn fn) {
  std::thread(std::move(fn)).detach();
}

class coreTxnsHooksWrapper final : public transactionHooksWrapper,
                                   public std::enable_shared_from_this<coreTxnsHooksWrapper> {
 public:
  explicit coreTxnsHooksWrapper(std::shared_ptr<hdsdk::TransactionHooks> hooks)
      : hooks_(std::move(hooks)) {}

  std::shared_ptr<hdsdk::TransactionHooks> Hooks() const override { return hooks_; }
  void SetAttemptContext(const TransactionAttemptContext& ctx) override {
    auto copy = std::make_shared<const TransactionAttemptContext>(ctx);
    std::lock_guard<std::mutex> lock(mu_);
    ctx_ = std::move(copy);
  }

#define HD_HOOK(name)                                             \
  void name(hdcore::HookCallback cb) override {                   \
    OnOwnThread([self = shared_from_this(), cb = std::move(cb)] { \
      cb(self->hooks_->name(*self->context()));                   \
    });                                                           \
  }
  HD_TXN_HOOKS_NO_KEY(HD_HOOK)
#undef HD_HOOK
#define HD_HOOK(name)                                                   \
  void name(const std::string& key, hdcore::HookCallback cb) override { \
    OnOwnThread([self = shared_from_this(), key, cb = std::move(cb)] {  \
      cb(self->hooks_->name(*self->context(), key));                    \
    });                                                                 \
  }
  HD_TXN_HOOKS_KEY(HD_HOOK)
#undef HD_HOOK

  void HasExpiredClientSideHook(const std::string& stage, const std::string& key,
                                hdcore::HasExpiredHookCallback cb) override {
    OnOwnThread([self = shared_from_this(), stage, key, cb = std::move(cb)] {
      auto r = self->hooks_->HasExpiredClientSideHook(*self->context(), stage, key);
      if (r.ok()) {
        cb(*r, base::Error());
      } else {
        cb(false, r.error());
      }
    });
  }
  void RandomATRIDForVbucket(hdcore::ATRIDHookCallback cb) override {
    OnOwnThread([self = shared_from_this(), cb = std::move(cb)] {
      auto r = self->hooks_->RandomATRIDForVbucket(*self->context());
      if (r.ok()) {
        cb(*r, base::Error());
      } else {
        cb("", r.error());
      }
    });
  }

 private:
  // The context of the attempt that started last; an empty one before.
  std::shared_ptr<const TransactionAttemptContext> context() const {
    std::lock_guard<std::mutex> lock(mu_);
    if (ctx_) return ctx_;
    static const auto empty = std::make_shared<const TransactionAttemptContext>();
    return empty;
  }

  const std::shared_ptr<hdsdk::TransactionHooks> hooks_;
  mutable std::mutex mu_;  // guards ctx_
  std::shared_ptr<const TransactionAttemptContext> ctx_;
};

class noopHooksWrapper final : public transactionHooksWrapper {
 public:
  std::shared_ptr<hdsdk::TransactionHooks> Hooks() const override { return defaults_; }
  void SetAttemptContext(const TransactionAttemptContext&) override {}

#define HD_HOOK(name) \
  void name(hdcore::HookCallback cb) override { core_.name(std::move(cb)); }
  HD_TXN_HOOKS_NO_KEY(HD_HOOK)
#undef HD_HOOK
#define HD_HOOK(name)                                                   \
  void name(const std::string& key, hdcore::HookCallback cb) override { \
    core_.name(key, std::move(cb));                                     \
  }
  HD_TXN_HOOKS_KEY(HD_HOOK)
#undef HD_HOOK
  void HasExpiredClientSideHook(const std::string& stage, const std::string& key,
                                hdcore::HasExpiredHookCallback cb) override {
    core_.HasExpiredClientSideHook(stage, key, std::move(cb));
  }
  void RandomATRIDForVbucket(hdcore::ATRIDHookCallback cb) override {
    core_.RandomATRIDForVbucket(std::move(cb));
  }

 private:
  hdcore::TransactionDefaultHooks core_;
  const std::shared_ptr<hdsdk::TransactionHooks> defaults_ =
      std::make_shared<transactionsDefaultHooks>();
};

class coreTxnsCleanupHooksWrapper : public hdcore::TransactionCleanUpHooks {
 public:
  explicit coreTxnsCleanupHooksWrapper(std::shared_ptr<TransactionCleanupHooks> hooks)
      : hooks_(std::move(hooks)) {}

#define HD_HOOK(name)                                                         \
  void name(const std::string& key, hdcore::HookCallback cb) override {       \
    if (!hooks_) return core_.name(key, std::move(cb));                       \
    OnOwnThread([h = hooks_, key, cb = std::move(cb)] { cb(h->name(key)); }); \
  }
  HD_TXN_CLEANUP_HOOKS(HD_HOOK)
#undef HD_HOOK

 private:
  const std::shared_ptr<TransactionCleanupHooks> hooks_;  // null: the core's no-ops
  hdcore::TransactionDefaultCleanupHooks core_;
};

// Also answers the cleanup steps, though the core only asks it for the
// client record's.
class coreTxnsClientRecordHooksWrapper final : public hdcore::TransactionClientRecordHooks,
                                               public coreTxnsCleanupHooksWrapper {
 public:
  coreTxnsClientRecordHooksWrapper(std::shared_ptr<hdsdk::TransactionClientRecordHooks> hooks,
                                   std::shared_ptr<hdsdk::TransactionCleanupHooks> cleanup)
      : coreTxnsCleanupHooksWrapper(std::move(cleanup)), hooks_(std::move(hooks)) {}

#define HD_HOOK(name)                                                 \
  void name(hdcore::HookCallback cb) override {                       \
    OnOwnThread([h = hooks_, cb = std::move(cb)] { cb(h->name()); }); \
  }
  HD_TXN_CLIENT_RECORD_HOOKS(HD_HOOK)
#undef HD_HOOK

 private:
  const std::shared_ptr<hdsdk::TransactionClientRecordHooks> hooks_;
};

}  // namespace

std::shared_ptr<transactionHooksWrapper> NewCoreTxnsHooksWrapper(
    std::shared_ptr<hdsdk::TransactionHooks> hooks) {
  return std::make_shared<coreTxnsHooksWrapper>(std::move(hooks));
}

std::shared_ptr<transactionHooksWrapper> NewNoopHooksWrapper() {
  return std::make_shared<noopHooksWrapper>();
}

std::shared_ptr<hdcore::TransactionCleanUpHooks> NewCoreTxnsCleanupHooksWrapper(
    std::shared_ptr<TransactionCleanupHooks> hooks) {
  return std::make_shared<coreTxnsCleanupHooksWrapper>(std::move(hooks));
}

std::shared_ptr<hdcore::TransactionClientRecordHooks> NewCoreTxnsClientRecordHooksWrapper(
    std::shared_ptr<TransactionClientRecordHooks> hooks,
    std::shared_ptr<TransactionCleanupHooks> cleanup) {
  return std::make_shared<coreTxnsClientRecordHooksWrapper>(std::move(hooks), std::move(cleanup));
}

}  // namespace hdsdk
