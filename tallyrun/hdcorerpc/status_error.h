#pragma once

#include <string>
#include <vector>

#include "base/error.h"

// A failed gRPC call as the rest of the stack sees it, without the gRPC
// headers.
namespace hdcorerpc {

// gRPC's status codes, with gRPC's numbers.
enum class StatusCode : int {
  kOk = 0,
  kCancelled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// One detail of a failed status, as the rich error model carries it. Only
// the fields the SDK reads are kept; a detail of any other type (or one that
// does not decode) is kOther.
struct StatusDetail {
  enum class Kind { kOther, kErrorInfo, kResourceInfo, kPreconditionFailure };
  Kind kind = Kind::kOther;
  std::string reason;                        // kErrorInfo
  std::string resource_type;                 // kResourceInfo
  std::string resource_name;                 // kResourceInfo
  std::vector<std::string> violation_types;  // kPreconditionFailure, in order
};

// The status a call came back with.
class StatusError : public base::ErrorInfo {
 public:
  StatusError(int code, std::string message, std::vector<StatusDetail> details = {})
      : Code(code), Msg(std::move(message)), Details(std::move(details)) {}
  // "rpc error: code = <Name> desc = <message>"
  std::string Message() const override;

  int Code;  // StatusCode
  std::string Msg;
  std::vector<StatusDetail> Details;  // in the order the server sent them
  // Set by the client, never read from the wire: the call ended without
  // having had a connection it could be written on, so the gateway cannot
  // have seen it. False whenever that is not known.
  bool NeverSent = false;
};

// The code's name as gRPC spells it ("Unavailable", "DeadlineExceeded").
std::string CodeName(int code);

}  // namespace hdcorerpc
