#include "hdsdk/mgmt_frame.h"

#include <cctype>

#include "base/url.h"
#include "hdcore/ids.h"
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

base::Error RunMgmtCall(MgmtProvider& provider, const SpanScope& span, const MgmtOptions& opts,
                        MgmtCall call,
                        const std::function<base::Error(const std::string& body)>& on_success) {
  MgmtRequest& req = call.request;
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
  if (call.parse_error) {
    if (base::Error err = call.parse_error(req, *resp)) return err;
  }
  return MakeMgmtBadStatusError(call.failure_text, &req, &*resp);
}

}  // namespace hdsdk
