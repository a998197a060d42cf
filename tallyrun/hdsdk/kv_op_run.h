#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "hdcore/error_records.h"
#include "hdcore/subdoc_types.h"
#include "hdsdk/core_kv_agent.h"
#include "hdsdk/error_records.h"
#include "hdsdk/error_translation.h"
#include "hdsdk/kv_op_manager.h"
#include "hdsdk/kv_provider_core.h"
#include "hdsdk/kv_results.h"
#include "hdsdk/subdoc_specs.h"

// The steps every single-document operation of the core provider shares.
// For the provider's own files.
namespace hdsdk::internal {

// A frame with the fields every options record carries.
template <typename O>
std::shared_ptr<KvOpManagerCore> NewFrame(const Collection& c, const KvProviderCore& kv,
                                          const std::string& name, const std::string& id,
                                          const O& o) {
  auto m = std::make_shared<KvOpManagerCore>(c, name, o.ParentSpan, kv);
  m->SetDocumentID(id);
  m->SetRetryStrategy(o.RetryStrategy);
  m->SetTimeout(o.Timeout);
  m->SetImpersonate(o.Internal.User);
  m->SetContext(o.Context);
  return m;
}

// The error handed back for a failed command: the SDK's record of it.
inline base::Error Translate(const base::Error& err) { return MaybeEnhanceCoreErr(err); }

// `err` with its key-value record's inner error replaced, when `err` is a
// core key-value error; otherwise `err`.
inline base::Error ReplaceKvInner(const base::Error& err, const base::Error& inner) {
  const auto* kv = dynamic_cast<const hdcore::KeyValueError*>(err.info());
  if (!kv) return err;
  hdcore::KeyValueError copy = *kv;
  copy.InnerError = inner;
  return base::Make<hdcore::KeyValueError>(std::move(copy));
}

// The core's paths of a lookup; fails on an extended attribute without path.
base::Result<std::vector<hdcore::SubDocOp>> lookupOps(const std::vector<LookupInSpec>& specs);
// The SDK's lookup result: an exists spec holds "true" or "false".
LookupInResult convertLookup(const hdcore::LookupInResult& r, const std::vector<uint8_t>& opcodes);
// A failed lookup as the SDK reports it.
base::Error lookupError(const base::Error& err);

// WithLastConnectionFailure with the agent's last failure to connect.
inline base::Error WithLastConnectionFailure(const base::Error& err,
                                             const KvProviderCoreProvider& agent) {
  if (!err) return err;
  return hdsdk::WithLastConnectionFailure(err, agent.LastConnectionFailure());
}

template <typename R>
struct Slots {
  std::optional<R> res;
  base::Error err;
};

// Dispatches one core command, waits for its callback and ends the span.
// `convert(core_result, &sdk_result)` fills the result and returns the
// mutation token to record (none for reads); `on_error(err, &sdk_result)`
// returns the error to report, or none after filling the result. Both run on
// the core's thread.
template <typename R, typename CoreRes, typename DispatchFn, typename ConvertFn, typename ErrorFn>
base::Result<R> Execute(const std::shared_ptr<KvOpManagerCore>& m, DispatchFn&& dispatch,
                        ConvertFn convert, ErrorFn on_error) {
  auto slots = std::make_shared<Slots<R>>();
  PendingOpResult op =
      dispatch([m, slots, convert, on_error](const CoreRes* res, const base::Error& err) {
        if (err || res == nullptr) {
          slots->err = on_error(err ? err : base::New("no result"), &slots->res);
          if (!slots->err) m->Resolve(std::nullopt);
        } else {
          m->Resolve(convert(*res, &slots->res));
        }
        m->Signal();
      });
  if (base::Error werr = m->Wait(op)) slots->err = werr;
  m->Finish();
  if (slots->err) return WithLastConnectionFailure(slots->err, *m->kv().agent());
  if (!slots->res) return base::New("operation completed without a result");
  return std::move(*slots->res);
}

template <typename R, typename CoreRes, typename DispatchFn, typename ConvertFn>
base::Result<R> Execute(const std::shared_ptr<KvOpManagerCore>& m, DispatchFn&& dispatch,
                        ConvertFn convert) {
  return Execute<R, CoreRes>(
      m, std::forward<DispatchFn>(dispatch), convert,
      [](const base::Error& err, std::optional<R>*) { return Translate(err); });
}

}  // namespace hdsdk::internal
