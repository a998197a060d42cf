#include "hdsdk/rpc_error_mapping.h"

#include <nlohmann/json.hpp>

#include "hdsdk/error_records.h"
#include "hdsdk/errors.h"
#include "hdsdk/json_text.h"

namespace hdsdk {

namespace {

using Code = hdcorerpc::StatusCode;
using Detail = hdcorerpc::StatusDetail;

std::string JsonText(const std::string& s) { return DumpJSON(nlohmann::json(s)); }

// The error the first detail names, adding its keys to `context`; none
// when the detail decides nothing.
base::Error FromFirstDetail(const Detail& d, int code,
                            std::map<std::string, std::string>& context) {
  switch (d.kind) {
    case Detail::Kind::kErrorInfo:
      context["reason"] = JsonText(d.reason);
      if (d.reason == "CAS_MISMATCH") return ErrCasMismatch;
      return base::Error();
    case Detail::Kind::kResourceInfo: {
      if (!d.resource_name.empty()) context["resource_name"] = JsonText(d.resource_name);
      context["resource_type"] = JsonText(d.resource_type);
      if (code != static_cast<int>(Code::kNotFound) &&
          code != static_cast<int>(Code::kAlreadyExists)) {
        return base::Error();
      }
      const bool missing = code == static_cast<int>(Code::kNotFound);
      struct Row {
        const char* type;
        const base::Error& not_found;
        const base::Error& exists;
      };
      static const Row kRows[] = {
          {"document", ErrDocumentNotFound, ErrDocumentExists},
          {"path", ErrPathNotFound, ErrPathExists},
          {"bucket", ErrBucketNotFound, ErrBucketExists},
          {"scope", ErrScopeNotFound, ErrScopeExists},
          {"collection", ErrCollectionNotFound, ErrCollectionExists},
          {"queryindex", ErrIndexNotFound, ErrIndexExists},
          {"searchindex", ErrIndexNotFound, ErrIndexExists},
      };
      for (const Row& row : kRows) {
        if (d.resource_type == row.type) return missing ? row.not_found : row.exists;
      }
      return base::Error();
    }
    case Detail::Kind::kPreconditionFailure: {
      if (d.violation_types.empty()) return base::Error();
      const std::string& type = d.violation_types.front();
      context["precondition_violation"] = JsonText(type);
      struct Row {
        const char* type;
        const base::Error& err;
      };
      static const Row kRows[] = {
          {"LOCKED", ErrDocumentLocked},
          {"DOC_NOT_JSON", ErrDocumentNotJSON},
          {"DOC_TOO_DEEP", ErrDocumentTooDeep},
          {"PATH_MISMATCH", ErrPathMismatch},
          {"VALUE_TOO_LARGE", ErrValueTooLarge},
          {"VALUE_OUT_OF_RANGE", ErrValueInvalid},
          {"PATH_VALUE_OUT_OF_RANGE", ErrNumberTooBig},
      };
      for (const Row& row : kRows) {
        if (type == row.type) return row.err;
      }
      return base::Error();
    }
    case Detail::Kind::kOther:
      break;
  }
  return base::Error();
}

base::Error FromCode(const hdcorerpc::StatusError& status, const base::Error& status_err,
                     bool read_only) {
  switch (static_cast<Code>(status.Code)) {
    case Code::kCancelled:
      return ErrRequestCanceled;
    case Code::kInvalidArgument:
      return ErrInvalidArgument;
    case Code::kDeadlineExceeded:
      return read_only ? ErrUnambiguousTimeout : ErrAmbiguousTimeout;
    case Code::kPermissionDenied:
    case Code::kUnauthenticated:
      return WrapError(ErrAuthenticationFailure,
                       "server reported that permission to the resource was denied");
    case Code::kUnimplemented:
      return WrapError(ErrFeatureNotAvailable, status.Msg);
    case Code::kInternal:
      return ErrInternalServerFailure;
    case Code::kUnavailable:
      return ErrServiceNotAvailable;
    default:
      // Callers can still extract the status from the result.
      return status_err;
  }
}

base::Error MapStatus(const hdcorerpc::StatusError& status, const base::Error& status_err,
                      bool read_only) {
  GenericError g;
  g.Context["server"] = JsonText(status.Msg);
  g.Context["details"] = std::to_string(status.Details.size());
  base::Error inner;
  if (!status.Details.empty())
    inner = FromFirstDetail(status.Details.front(), status.Code, g.Context);
  g.InnerError = inner ? inner : FromCode(status, status_err, read_only);
  return base::Make<GenericError>(std::move(g));
}

}  // namespace

base::Error MapRpcErrorToHdsdkError(const base::Error& err, bool read_only) {
  if (const auto* status = base::As<hdcorerpc::StatusError>(err)) {
    return MapStatus(*status, err, read_only);
  }
  GenericError g;
  g.InnerError = err;
  return base::Make<GenericError>(std::move(g));
}

base::Error MapRpcErrorStatusToHdsdkError(const hdcorerpc::StatusError& status, bool read_only) {
  return MapStatus(status, base::Make<hdcorerpc::StatusError>(status), read_only);
}

bool RpcCallNeverSent(const base::Error& err) {
  const auto* status = base::As<hdcorerpc::StatusError>(err);
  return status != nullptr && status->NeverSent;
}

}  // namespace hdsdk
