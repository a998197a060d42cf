#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "hdcore/memd_request.h"

namespace hdcore {

// Arms the deadline timer of a dispatched request: if the request is still
// live when `deadline` passes, it is cancelled with a TimeoutError for
// `operation` whose inner error is `inner` (ErrAmbiguousTimeout or
// ErrUnambiguousTimeout), or ErrUnambiguousTimeout when the request was never
// handed to a connection, and whose time observed counts from now. A zero
// deadline, or a saturated one (time_point::max(), no deadline), arms
// nothing; a past one fires at once. The request stops the timer when it
// completes.
//
//   ArmRequestDeadline(req, opts.Deadline, "Get", ErrUnambiguousTimeout);
void ArmRequestDeadline(const std::shared_ptr<MemdQRequest>& req,
                        std::chrono::steady_clock::time_point deadline,
                        const std::string& operation, const base::Error& inner);

}  // namespace hdcore
