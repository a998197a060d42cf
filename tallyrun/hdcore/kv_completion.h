#pragma once

#include <memory>

#include "hdcore/crud_types.h"
#include "hdcore/errors.h"
#include "hdcore/memd_request.h"
#include "hdcore/tracer_component.h"

namespace hdcore {

// The completion of one command: errors pass on unchanged, a reply of the
// wrong shape becomes "failed to parse server response", the handler is
// finished before the caller hears back.
template <typename Result, typename Decode>
MemdCallback Completion(std::shared_ptr<OpTelemetryHandler> handler, KvCallback<Result> cb,
                        Decode decode) {
  return [handler, cb = std::move(cb), decode](const MemdQResponse* resp, MemdQRequest* req,
                                               const base::Error& err) {
    if (err) {
      handler->Finish();
      cb(nullptr, err);
      return;
    }
    Result res;
    if (resp == nullptr || resp->Packet == nullptr || !decode(*resp->Packet, *req, res)) {
      handler->Finish();
      cb(nullptr, Twin(ErrServerResponseParse));
      return;
    }
    if (auto units = req->ResourceUnits()) res.Internal.ResourceUnits = *units;
    handler->Finish();
    cb(&res, base::Error());
  };
}

}  // namespace hdcore
