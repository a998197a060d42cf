#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "hdsdk/logging.h"
#include "hdsdk/meter.h"
#include "hdsdk/mgmt_errors.h"
#include "hdsdk/op_control.h"
#include "hdsdk/provider_wrappers.h"
#include "hdsdk/request_tracer.h"
#include "hdsdk/retry.h"

// What every management API shares: the common options, path and form
// encoding, and the road of one management HTTP request.
namespace hdsdk {

class SpanScope;

// The fields every HTTP management operation's options hold.
struct MgmtOptions {
  std::chrono::nanoseconds Timeout{0};                        // zero: the management timeout
  std::shared_ptr<const hdsdk::RetryStrategy> RetryStrategy;  // null: the cluster's default
  std::shared_ptr<RequestSpan> ParentSpan;                    // null: a root span
  base::Context Context;
};

// `format` with each "%s" replaced, in order, by the next name escaped as
// one path segment (base::PathSegmentEscape). REQUIRES: as many names as
// "%s" places.
std::string MgmtPath(std::string_view format, std::initializer_list<std::string_view> names);

// The invalid-arguments error for a name that is "." or "..", or none.
// Such a name is refused wherever it goes, in a path (RunMgmtCall checks
// every segment) or in a form that creates what a path names later.
base::Error DotName(std::string_view name);

// Form bodies are base::QueryValues encoded by base::EncodeQuery: keys in
// ascending byte order, the values of one key in the order added.
inline constexpr char kFormContentType[] = "application/x-www-form-urlencoded";

// The error an area reads from an answer with an unexpected status; none
// when it derives none (the bad-status error follows).
using MgmtErrorParser = std::function<base::Error(const MgmtRequest&, const MgmtResponse&)>;

// One HTTP operation of a core management provider.
struct MgmtCall {
  MgmtRequest request;  // service, method, path, body and content type set
  std::function<bool(uint32_t)> success;
  std::string failure_text;  // of the bad-status error
  MgmtErrorParser parse_error;
  // False: a failed exchange is answered as the sender gave it.
  bool wrap_send_error = true;
  // False: the request carries no unique id.
  bool unique_id = true;
  // How a failure to close the body after a success status is logged.
  BodyCloseLog success_close_log = BodyCloseLog::kColon;
};

// Success is this status alone.
inline std::function<bool(uint32_t)> StatusIs(uint32_t status) {
  return [status](uint32_t s) { return s == status; };
}

// Sends `call` under `span` with a fresh unique id (unless
// `call.unique_id` is false) and the options'
// timeout, retry strategy and context. On a success status `on_success`
// (may be null: the body is not read) gets the whole body and its error is
// the result; otherwise the area's error, else the bad-status error. The
// response body is closed on every path.
base::Error RunMgmtCall(MgmtProvider& provider, const SpanScope& span, const MgmtOptions& opts,
                        MgmtCall call,
                        const std::function<base::Error(const std::string& body)>& on_success);

// A manager's controller: operation count and meter of the connection
// manager `ops` (whose object owns `meter`), a copy of the handle's
// keyspace, service "management". It keeps `ops` and the keyspace, so that
// the manager may outlive every handle it came from; `get` owns what it
// calls likewise.
template <typename P>
ProviderController<std::shared_ptr<P>> MgmtController(
    std::shared_ptr<OpController> ops, MeterWrapper* meter, Keyspace keyspace,
    std::function<base::Result<std::shared_ptr<P>>()> get) {
  struct Owned {
    std::shared_ptr<OpController> ops;
    Keyspace keyspace;
  };
  auto owned = std::make_shared<const Owned>(Owned{std::move(ops), std::move(keyspace)});
  ProviderController<std::shared_ptr<P>> ctl;
  ctl.get = std::move(get);
  ctl.opController = owned->ops.get();
  ctl.meter = meter;
  ctl.keyspace = &owned->keyspace;
  ctl.service = "management";
  ctl.owned = std::move(owned);
  return ctl;
}

// A missing options record reads as a zero one.
template <typename O>
const O& MgmtOptionsOrZero(const O* opts) {
  static const O zero;
  return opts ? *opts : zero;
}

// Runs `body` (provider -> base::Result<R>) under operation control and
// answers its result.
template <typename R, typename P, typename Body>
base::Result<R> ControlledValue(const ProviderController<std::shared_ptr<P>>& ctl,
                                const std::string& op_name, Body&& body) {
  using Out = std::pair<R, base::Error>;
  auto [value, err] = AutoOpControl<R>(ctl, op_name, [&](std::shared_ptr<P>& provider) {
    base::Result<R> r = body(*provider);
    if (!r.ok()) return Out(R(), r.error());
    return Out(std::move(*r), base::Error());
  });
  if (err) return err;
  return std::move(value);
}

// The error-only form: `body` takes the provider and returns an error.
template <typename P, typename Body>
base::Error ControlledError(const ProviderController<std::shared_ptr<P>>& ctl,
                            const std::string& op_name, Body&& body) {
  return AutoOpControlErrorOnly(ctl, op_name,
                                [&](std::shared_ptr<P>& provider) { return body(*provider); });
}

// Every row of a statement's `result` (a query or analytics result) as its
// JSON text, in order; a row that cannot be taken is logged and skipped.
// The stream's error drops the rows.
template <typename Result>
base::Result<std::vector<std::string>> StatementRows(Result& result) {
  std::vector<std::string> rows;
  while (result.Next()) {
    std::string row;
    if (base::Error err = result.Row(&row)) {
      LogExf(LogWarn, 1, "management operation failed to read row: {}", err.Message());
      continue;
    }
    rows.push_back(std::move(row));
  }
  if (base::Error err = result.Err()) return err;
  return rows;
}

// `text` in lower case (ASCII).
std::string LowerAscii(std::string_view text);

}  // namespace hdsdk
