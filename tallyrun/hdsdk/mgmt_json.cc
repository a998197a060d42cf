#include "hdsdk/mgmt_json.h"

#include <sstream>

#include "hdsdk/errors.h"
#include "hdsdk/logging.h"
#include "hdsdk/mgmt_frame.h"

namespace hdsdk {

using nlohmann::json;

const json* JsonMember(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end()) {
    const std::string lower = LowerAscii(key);
    for (auto i = obj.begin(); i != obj.end(); ++i) {
      if (LowerAscii(i.key()) == lower) {
        it = i;
        break;
      }
    }
  }
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<std::string> ErrorsMessage(const std::string& body) {
  const json doc = json::parse(body, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  std::string message;
  const json* errors = JsonMember(doc, "errors");
  if (errors == nullptr) return message;
  if (!errors->is_object()) return std::nullopt;
  for (const json& text : *errors) {
    if (!text.is_string()) return std::nullopt;
    message = text.get<std::string>();
  }
  return message;
}

base::Error ErrorsAnswerError(const MgmtRequest& req, const MgmtResponse& resp,
                              const std::string& body, bool bad_request_invalid) {
  if (base::Error rate = CheckForRateLimitError(resp.StatusCode, body)) {
    return MakeGenericMgmtError(rate, &req, &resp, body);
  }
  std::optional<std::string> message = ErrorsMessage(body);
  if (!message) {
    LogExf(LogDebug, 1, "Failed to unmarshal error body: {}", "not an object of error texts");
    return MakeGenericMgmtError(base::New(body), &req, &resp, body);
  }
  const std::string lower = LowerAscii(*message);
  base::Error inner;
  if (lower.find("bucket with given name already exists") != std::string::npos) {
    inner = ErrBucketExists;
  } else if (bad_request_invalid && resp.StatusCode == 400) {
    inner = ErrInvalidArgument;
  } else {
    inner = base::New(lower);
  }
  return MakeGenericMgmtError(inner, &req, &resp, body);
}

base::Result<json> FirstJsonValue(const std::string& text, const char* what) {
  std::istringstream in(text);
  json value;
  try {
    in >> value;
  } catch (const json::exception& e) {
    return base::Errorf("failed to decode {} response: {}", what, e.what());
  }
  return value;
}

std::optional<std::string> ReadErrorBody(const MgmtResponse& resp, const char* what) {
  if (!resp.Body) return std::string();
  base::Result<std::string> body = ReadAll(*resp.Body);
  if (!body.ok()) {
    LogExf(LogDebug, 1, "{}: {}", what, body.error().Message());
    return std::nullopt;
  }
  return std::move(*body);
}

}  // namespace hdsdk
