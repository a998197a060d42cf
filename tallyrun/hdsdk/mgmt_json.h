#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "hdsdk/mgmt_errors.h"

// JSON helpers of the management providers. Included by their sources only:
// it brings in the JSON library.
namespace hdsdk {

// The member `key` of `obj` matched without regard to letter case (an
// exact match first); null when absent, JSON null, or `obj` is no object.
const nlohmann::json* JsonMember(const nlohmann::json& obj, std::string_view key);

// The message of one entry of an error answer's "errors" object (empty
// when there is none), or none when the body is not such an answer.
std::optional<std::string> ErrorsMessage(const std::string& body);

// The error of an answer past its 404 handling, as the bucket and view
// areas read it: rate limiting, then the message of its "errors" (lower
// case): "bucket with given name already exists" gives ErrBucketExists,
// another message ErrInvalidArgument for a 400 when `bad_request_invalid`,
// else a plain error of that message; a body that is no such answer a plain
// error of the body. Each wrapped with the body as its error text.
base::Error ErrorsAnswerError(const MgmtRequest& req, const MgmtResponse& resp,
                              const std::string& body, bool bad_request_invalid);

// The first JSON value of `text`; the bytes after it are not read. A
// failure reads "failed to decode <what> response: ...".
base::Result<nlohmann::json> FirstJsonValue(const std::string& text, const char* what);

// The whole body of an answer (empty without one), or none after logging
// "<what>: <failure>" at debug level.
std::optional<std::string> ReadErrorBody(const MgmtResponse& resp, const char* what);

}  // namespace hdsdk
