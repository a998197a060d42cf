#pragma once

#include "base/error.h"

// The boundary between the core agent and the SDK: a core error record
// becomes the SDK record of the same meaning.
namespace hdsdk {

// Translates an error whose own kind is one of the core's records
// (key-value, view, query, analytics, search, HTTP, timeout) into the SDK's;
// the new record wraps the core record's inner error, so the error values
// stay reachable. Anything else, no error included, comes back unchanged.
base::Error MaybeEnhanceCoreErr(const base::Error& err);

// A timeout (the SDK's record or the core's) of a request that was never
// sent, with `why`, the last failure to connect, in its context under
// TimeoutError::kLastConnectionError: a bare timeout hid why no connection
// took the request (a refused port, a TLS verification, the server's
// refusal). Any other error, or no `why`, comes back unchanged.
base::Error WithLastConnectionFailure(const base::Error& err, const base::Error& why);

}  // namespace hdsdk
