#include "hdsdk/mgmt_errors.h"

#include "hdsdk/error_records.h"
#include "hdsdk/logging.h"

namespace hdsdk {

base::Result<std::string> ReadAll(hdcore::ReadCloser& body) {
  std::string out;
  char buf[4096];
  while (true) {
    auto n = body.Read(buf, sizeof(buf));
    if (!n.ok()) return n.error();
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

base::Error MakeGenericMgmtError(base::Error err, const MgmtRequest* req, const MgmtResponse* resp,
                                 std::string error_text) {
  if (!err) {
    LogExf(LogError, 1, "makeGenericMgmtError got an empty error");
    err = base::New("unknown error");
  }
  HTTPError out;
  out.InnerError = std::move(err);
  out.ErrorText = std::move(error_text);
  if (req != nullptr) out.UniqueID = req->UniqueID;
  if (resp != nullptr) {
    out.Endpoint = resp->Endpoint;
    out.StatusCode = resp->StatusCode;
  }
  return base::Make<HTTPError>(std::move(out));
}

base::Error MakeMgmtBadStatusError(const std::string& message, const MgmtRequest* req,
                                   const MgmtResponse* resp) {
  return MakeMgmtStatusError(base::New(message), req, resp);
}

base::Error MakeMgmtStatusError(base::Error err, const MgmtRequest* req, const MgmtResponse* resp) {
  std::string text;
  if (resp != nullptr && resp->Body) {
    auto body = ReadAll(*resp->Body);
    if (body.ok()) {
      text = std::move(body.value());
    } else {
      LogExf(LogDebug, 1, "failed to read http body: {}", body.error().Message());
    }
  }
  return MakeGenericMgmtError(std::move(err), req, resp, std::move(text));
}

}  // namespace hdsdk
