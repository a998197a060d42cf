#include "hdcorerpc/status_error.h"

#include <iterator>

#include <fmt/format.h>

namespace hdcorerpc {

std::string CodeName(int code) {
  static constexpr const char* kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  if (code >= 0 && code < static_cast<int>(std::size(kNames))) return kNames[code];
  return fmt::format("Code({})", code);
}

std::string StatusError::Message() const {
  return fmt::format("rpc error: code = {} desc = {}", CodeName(Code), Msg);
}

}  // namespace hdcorerpc
