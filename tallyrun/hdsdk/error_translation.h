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

}  // namespace hdsdk
