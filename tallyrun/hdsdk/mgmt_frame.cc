#include "hdsdk/mgmt_frame.h"

#include <cctype>

#include "base/url.h"
#include "hdcore/ids.h"
#include "hdsdk/error_records.h"
#include "hdsdk/errors.h"
#include "hdsdk/service_common.h"

namespace hdsdk {

std::string MgmtPath(std::string_view format, std::initializer_list<std::string_view> names) {
  std::string out;
  auto name = names.begin();
  size_t i = 0;
  while (i < format.size()) {
    if (format.compare(i, 2, "%s") == 0 && name != names.end()) {
      out += base::PathSegmentEscape(*name++);
      i += 2;
    } else {
      out += format[i++];
    }
  }
  return out;
}

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A name never reaches another resource: "." and ".." pass the escaping of
// a path segment unchanged and the HTTP client resolves them away
// (DropBucket("..") would send DELETE /pools/default/), so both are refused.
base::Error DotName(std::string_view name) {
  if (name == "." || name == "..") {
    return MakeInvalidArgumentsError("a name cannot be \".\" or \"..\"");
  }
  return base::Error();
}

namespace {

// The fixed parts of the paths hold no dot segment: one there is a name.
base::Error DotSegmentName(std::string_view path) {
  path = path.substr(0, path.find('?'));
  for (size_t at = 0; at <= path.size();) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    if (base::Error err = DotName(path.substr(at, end - at))) return err;
    at = end + 1;
  }
  return base::Error();
}

}  // namespace

base::Error RunMgmtCall(MgmtProvider& provider, const SpanScope& span, const MgmtOptions& opts,
                        MgmtCall call,
                        const std::function<base::Error(const std::string& body)>& on_success) {
  MgmtRequest& req = call.request;
  if (base::Error err = DotSegmentName(req.Path)) return err;
  if (call.unique_id) {
    base::Result<std::string> id = hdcore::TryRandomUUIDString();
    if (!id.ok()) return id.error();
    req.UniqueID = std::move(*id);
  }
  req.Timeout = opts.Timeout;
  req.RetryStrategy = opts.RetryStrategy;
  req.parentSpanCtx = span.Context();
  base::Result<MgmtResponse> resp = provider.executeMgmtRequest(opts.Context, req);
  if (!resp.ok()) {
    if (!call.wrap_send_error) return resp.error();
    return MakeGenericMgmtError(resp.error(), &req, nullptr, "");
  }
  const bool succeeded = call.success(resp->StatusCode);
  internal::ScopeExit close_body([&resp, &call, succeeded] {
    EnsureBodyClosed(resp->Body, succeeded ? call.success_close_log : BodyCloseLog::kColon);
  });
  if (succeeded) {
    if (!on_success) return base::Error();
    std::string body;
    if (resp->Body) {
      base::Result<std::string> read = ReadAll(*resp->Body);
      if (!read.ok()) return read.error();
      body = std::move(*read);
    }
    return on_success(body);
  }
  // A 401 is the authentication failure with the endpoint and the status:
  // it has no body for an area's parser to read, which would give no cause.
  // A 403 (a permission the credentials lack) goes to the area's parser
  // like every other status, so it keeps its body and is never taken for
  // wrong credentials.
  if (resp->StatusCode == 401) {
    return MakeMgmtStatusError(ErrAuthenticationFailure, &req, &*resp);
  }
  if (call.parse_error) {
    if (base::Error err = call.parse_error(req, *resp)) return err;
  }
  return MakeMgmtBadStatusError(call.failure_text, &req, &*resp);
}

}  // namespace hdsdk
