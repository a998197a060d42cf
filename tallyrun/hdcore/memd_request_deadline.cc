#include "hdcore/memd_request_deadline.h"

#include "base/timer.h"
#include "hdcore/errors.h"
#include "hdcore/kv_request_info.h"

namespace hdcore {

void ArmRequestDeadline(const std::shared_ptr<MemdQRequest>& req,
                        std::chrono::steady_clock::time_point deadline,
                        const std::string& operation, const base::Error& inner) {
  if (deadline == std::chrono::steady_clock::time_point{} ||
      deadline == std::chrono::steady_clock::time_point::max()) {
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  // Weak: the request keeps its timer, the timer must not keep the request.
  std::weak_ptr<MemdQRequest> weak = req;
  req->SetTimer(base::Timer::AfterFunc(deadline - start, [weak, start, operation, inner] {
    auto r = weak.lock();
    if (!r || r->isCompleted()) return;
    const KvRequestInfo info = RequestInfo(*r);
    // A request never handed to a connection cannot have changed anything.
    const base::Error& why = info.LastDispatchedTo.empty() ? ErrUnambiguousTimeout : inner;
    r->cancelWithCallback(MakeTimeoutError(start, operation, why, &info));
  }));
}

}  // namespace hdcore
