#pragma once

#include "base/error.h"
#include "hdcorerpc/status_error.h"

// How a failed call over the gRPC transport reads in the SDK's terms: a
// GenericError around one of the SDK's error values, chosen by the status's
// first detail when it names one, else by the status code. The context map
// keeps the server's message ("server"), the number of details ("details")
// and what the first detail said.
namespace hdsdk {

// `read_only`: the failed operation changed nothing, so a deadline is an
// unambiguous timeout; otherwise an ambiguous one. An error without a status
// comes back inside a GenericError with no context.
base::Error MapRpcErrorToHdsdkError(const base::Error& err, bool read_only);

// The same for a status already at hand (a per-spec status of a lookup).
base::Error MapRpcErrorStatusToHdsdkError(const hdcorerpc::StatusError& status, bool read_only);

// Whether `err` is the status of a call the client never wrote (the
// connection was never ready for it, or the call was never made), so the
// gateway cannot have acted on it.
bool RpcCallNeverSent(const base::Error& err);

}  // namespace hdsdk
