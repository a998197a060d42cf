#include "hdcore/kv_request_info.h"

namespace hdcore {

base::Error MakeTimeoutError(std::chrono::steady_clock::time_point start, std::string op,
                             base::Error inner, const KvRequestInfo* request) {
  TimeoutError t;
  t.InnerError = std::move(inner);
  t.OperationID = std::move(op);
  t.TimeObserved = std::chrono::steady_clock::now() - start;
  if (request != nullptr) {
    t.Opaque = std::to_string(request->Opaque);
    t.RetryReasons = request->RetryReasons;
    t.RetryAttempts = request->RetryAttempts;
    t.LastDispatchedTo = request->LastDispatchedTo;
    t.LastDispatchedFrom = request->LastDispatchedFrom;
    t.LastConnectionID = request->LastConnectionID;
    if (request->Units)
      t.Internal.resource_units = std::make_shared<ResourceUnits>(*request->Units);
  }
  return base::Make<TimeoutError>(std::move(t));
}

}  // namespace hdcore
