#include "hdsdk/transactions.h"

#include "hdsdk/error_records.h"
#include "hdsdk/errors.h"
#include "hdsdk/query.h"
#include "hdsdk/transaction_attempt_context.h"
#include "hdsdk/transaction_errors.h"

namespace hdsdk {

namespace {

using Controller = ProviderController<std::shared_ptr<TransactionsProvider>>;

// Whether `ctx` is anything but Background, which takes no callbacks.
bool HasContext(const base::Context& ctx) {
  const uint64_t handle = ctx.OnDone([] {});
  if (handle != 0) ctx.RemoveOnDone(handle);
  return handle != 0 || ctx.Done();
}

// The answer of `op` on the provider's inspection, or `fallback` when the
// controller fails.
template <typename R, typename Op>
R Inspect(const Controller& ctl, Op op) {
  auto [value, err] = AutoOpControl<R>(ctl, "", [&](std::shared_ptr<TransactionsProvider>& p) {
    return std::pair<R, base::Error>(op(p->Internal()), base::Error());
  });
  if (err) return R{};
  return value;
}

}  // namespace

base::Result<TransactionResult> Transactions::Run(const AttemptFunc& fn,
                                                  const TransactionOptions* opts) const {
  auto [result, err] = AutoOpControl<TransactionResult>(
      controller_, "", [&](std::shared_ptr<TransactionsProvider>& p) {
        auto res = p->Run(fn, opts, false);
        if (!res.ok()) return std::pair<TransactionResult, base::Error>({}, res.error());
        return std::pair<TransactionResult, base::Error>(std::move(*res), base::Error());
      });
  if (err) return err;
  return result;
}

base::Result<std::unique_ptr<QueryResult>> Transactions::singleQuery(
    const std::string& statement, const Scope* scope, const QueryOptions& opts) const {
  const QueryOptions copy = opts;
  std::unique_ptr<QueryResult> kept;
  auto [result, err] = AutoOpControl<TransactionResult>(
      controller_, "", [&](std::shared_ptr<TransactionsProvider>& p) {
        using Out = std::pair<TransactionResult, base::Error>;
        if (HasContext(copy.Context)) {
          return Out({}, base::Make<InvalidArgumentsError>(
                             "cannot use context and transactions together"));
        }
        TransactionOptions txn_opts;
        txn_opts.DurabilityLevel = copy.AsTransaction->DurabilityLevel;
        txn_opts.Timeout = copy.Timeout;
        txn_opts.Internal.Hooks = copy.AsTransaction->Internal.Hooks;
        auto res = p->Run(
            [&](TransactionAttemptContext& ctx) -> base::Error {
              // A write sent without an answer may have run: its outcome is
              // ambiguous, as a COMMIT's whose answer was lost.
              auto unknown_write = [&](const base::Error& translated) -> base::Error {
                const auto* f = base::As<TransactionOperationFailedError>(translated);
                return operationFailed(
                    {true, true, hdcore::TransactionErrorReason::ReasonCommitAmbiguous,
                     f != nullptr ? f->InternalUnwrap() : translated,
                     hdcore::TransactionErrorClass::ErrorClassAmbiguous, false},
                    &ctx);
              };
              kept.reset();
              bool unknown = false;
              auto r = ctx.queryWrapper(scope, statement, "query", false, false, true, copy, "",
                                        &unknown);
              if (!r.ok()) return unknown && !copy.Readonly ? unknown_write(r.error()) : r.error();
              kept = std::move(*r);
              if (kept->hasNextRow()) return base::Error();
              // No rows: the statement's outcome is in its metadata.
              if (base::Error e = kept->Err()) {
                base::Error translated = queryMaybeTranslateToTransactionsError(e, &ctx);
                if (!copy.Readonly && queryOutcomeUnknown(e)) return unknown_write(translated);
                return translated;
              }
              auto meta = kept->MetaData();
              if (!meta.ok()) return queryMaybeTranslateToTransactionsError(meta.error(), &ctx);
              if (meta->Status == "fatal") {
                return operationFailed(
                    {true, false, hdcore::TransactionErrorReason::ReasonFailed, base::Error(),
                     hdcore::TransactionErrorClass::ErrorClassOther, true},
                    &ctx);
              }
              return base::Error();
            },
            &txn_opts, true);
        if (!res.ok()) return Out({}, res.error());
        return Out(std::move(*res), base::Error());
      });
  if (err) {
    if (base::As<TransactionExpiredError>(err) != nullptr) return ErrUnambiguousTimeout;
    return err;
  }
  kept->setTransactionID(result.TransactionID, !copy.Readonly);
  return kept;
}

std::vector<TransactionCleanupAttempt> TransactionsInternal::ForceCleanupQueue() const {
  return Inspect<std::vector<TransactionCleanupAttempt>>(
      parent_->controller_, [](transactionsInternal& i) { return i.ForceCleanupQueue(); });
}

int32_t TransactionsInternal::CleanupQueueLength() const {
  return Inspect<int32_t>(parent_->controller_,
                          [](transactionsInternal& i) { return i.CleanupQueueLength(); });
}

bool TransactionsInternal::ClientCleanupEnabled() const {
  return Inspect<bool>(parent_->controller_,
                       [](transactionsInternal& i) { return i.ClientCleanupEnabled(); });
}

std::vector<TransactionLostATRLocation> TransactionsInternal::CleanupLocations() const {
  return Inspect<std::vector<TransactionLostATRLocation>>(
      parent_->controller_, [](transactionsInternal& i) { return i.CleanupLocations(); });
}

}  // namespace hdsdk
