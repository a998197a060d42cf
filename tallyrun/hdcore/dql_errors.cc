#include "hdcore/dql_errors.h"

#include <re2/re2.h>
#include <strings.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

#include "hdcore/errors.h"
#include "hdcore/json_token_reader.h"
#include "hdcore/string_body.h"

namespace hdcore {

namespace {

using Json = nlohmann::json;

base::Error Wrapped(const base::Error& fixed) { return Twin(fixed); }

base::Error Feature(std::string message) {
  return base::Make<WrappedError>(std::move(message), Twin(ErrFeatureNotAvailable));
}

bool Contains(const std::string& s, std::string_view part) {
  return s.find(part) != std::string::npos;
}

// The member of `obj` named `name` in any case; the last one wins.
const Json* Member(const Json& obj, const char* name) {
  const Json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (strcasecmp(it.key().c_str(), name) == 0) found = &it.value();
  }
  return found;
}

// Descriptors in array order; none when any element has the wrong shape.
std::optional<std::vector<DQLErrorDesc>> ReadDescriptors(const std::string& raw) {
  Json list = Json::parse(raw, nullptr, false);
  if (list.is_discarded() || !(list.is_array() || list.is_null())) return std::nullopt;
  std::vector<DQLErrorDesc> out;
  if (list.is_null()) return out;
  for (const Json& e : list) {
    DQLErrorDesc d;
    if (e.is_null()) {
      out.push_back(d);
      continue;
    }
    if (!e.is_object()) return std::nullopt;
    if (const Json* code = Member(e, "code"); code && !code->is_null()) {
      if (!code->is_number_integer()) return std::nullopt;
      if (code->is_number_unsigned()) {
        if (code->get<uint64_t>() > UINT32_MAX) return std::nullopt;
        d.Code = static_cast<uint32_t>(code->get<uint64_t>());
      } else {
        const int64_t v = code->get<int64_t>();
        if (v < 0 || v > UINT32_MAX) return std::nullopt;
        d.Code = static_cast<uint32_t>(v);
      }
    }
    if (const Json* msg = Member(e, "msg"); msg && !msg->is_null()) {
      if (!msg->is_string()) return std::nullopt;
      d.Message = msg->get<std::string>();
    }
    if (const Json* reason = Member(e, "reason"); reason && !reason->is_null()) {
      if (!reason->is_object()) return std::nullopt;
      if (!reason->empty()) d.Reason = reason->dump();
    }
    if (const Json* retry = Member(e, "retry"); retry && !retry->is_null()) {
      if (!retry->is_boolean()) return std::nullopt;
      d.Retry = retry->get<bool>();
    }
    out.push_back(std::move(d));
  }
  return out;
}

// Failures of the data service during a DML statement.
base::Error Extract12009(const DQLErrorDesc& desc, const std::string& lower_msg) {
  if (!desc.Reason.empty()) {
    Json reason = Json::parse(desc.Reason, nullptr, false);
    const Json* code = reason.is_object() ? Member(reason, "code") : nullptr;
    // A code that is no number names no known failure.
    if (code && code->is_number()) {
      switch (static_cast<int64_t>(code->get<double>())) {
        case 12033:
          return Wrapped(ErrCasMismatch);
        case 17014:
          return Wrapped(ErrDocumentNotFound);
        case 17012:
          return Wrapped(ErrDocumentExists);
        default:
          break;
      }
    }
    return Wrapped(ErrDMLFailure);
  }
  if (Contains(lower_msg, "cas mismatch")) return Wrapped(ErrCasMismatch);
  return Wrapped(ErrDMLFailure);
}

bool Matches(const std::string& s, const RE2& re) { return re.ok() && RE2::PartialMatch(s, re); }

base::Error Classify(const DQLErrorDesc& desc) {
  static const RE2 kIndexNotFound(".*?ndex .*? not found.*");
  static const RE2 kIndexDoesNotExist(".*?ndex does not exist.*");
  static const RE2 kIndexExists(".*?ndex .*? already exist.*");
  std::string msg = desc.Message;
  std::transform(msg.begin(), msg.end(), msg.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const uint32_t code = desc.Code;
  switch (code) {
    case 1065:
      if (Contains(msg, "query_context")) {
        return Feature("this server requires that a query context be used for queries");
      }
      if (Contains(msg, "preserve_expiry")) {
        return Feature("this server does not support preserve expiry");
      }
      if (Contains(msg, "use_replica")) return Feature("this server does not support use replica");
      return base::Error();
    case 1080:
      return Wrapped(ErrUnambiguousTimeout);
    case 1191:
    case 1192:
    case 1193:
    case 1194:
      return Wrapped(ErrRateLimitedFailure);
    case 1197:
      return Feature("this server requires that a query context be used for queries");
    case 3000:
      return Wrapped(ErrParsingFailure);
    case 3230:
      if (Contains(msg, "advisor") || Contains(msg, "advise")) {
        return Feature("query index advisor is not supported on community edition");
      }
      if (Contains(msg, "query window functions")) {
        return Feature("query window functions are not supported on community edition");
      }
      return base::Error();
    case 4040:
    case 4050:
    case 4060:
    case 4070:
    case 4080:
    case 4090:
      return Wrapped(ErrPreparedStatementFailure);
    case 4300:
      return Wrapped(ErrIndexExists);
    case 5000:
      if (Matches(msg, kIndexNotFound) || Matches(msg, kIndexDoesNotExist)) {
        return Wrapped(ErrIndexNotFound);
      }
      if (Matches(msg, kIndexExists)) return Wrapped(ErrIndexExists);
      if (Contains(msg,
                   "limit for number of indexes that can be created per scope has been reached")) {
        return Wrapped(ErrQuotaLimitedFailure);
      }
      return Wrapped(ErrInternalServerFailure);
    case 12004:
    case 12016:
      return Wrapped(ErrIndexNotFound);
    case 12009:
      return Extract12009(desc, msg);
    case 13014:
      return Wrapped(ErrAuthenticationFailure);
    default:
      break;
  }
  switch (code / 1000) {
    case 4:
      return Wrapped(ErrPlanningFailure);
    case 5:
      return Wrapped(ErrInternalServerFailure);
    case 10:
      return Wrapped(ErrAuthenticationFailure);
    case 12:
    case 14:
      return Wrapped(ErrIndexFailure);
    default:
      return base::Error();
  }
}

}  // namespace

std::optional<std::string> RawErrorsMember(std::string_view body) {
  StringBody src{std::string(body)};
  JsonTokenReader reader(&src);
  base::Result<JsonTokenReader::Token> open = reader.ReadToken();
  if (!open.ok() || open->delim != '{') return std::nullopt;
  std::optional<std::string> found;
  for (;;) {
    base::Result<JsonTokenReader::Token> tok = reader.ReadToken();
    if (!tok.ok()) return std::nullopt;
    if (tok->delim == '}') break;
    if (!tok->IsString()) return std::nullopt;
    base::Result<std::string> name = JsonTokenReader::DecodeString(tok->raw);
    base::Result<std::string> value = reader.ReadRaw();
    if (!name.ok() || !value.ok()) return std::nullopt;
    if (strcasecmp(name->c_str(), "errors") == 0) found = std::move(*value);
  }
  return found;
}

ParsedDQLError ParseDQLError(std::string_view body) {
  ParsedDQLError out;
  std::optional<std::string> raw = RawErrorsMember(body);
  if (!raw) {
    // Not an object, or one without "errors".
    return out;
  }
  if (std::optional<std::vector<DQLErrorDesc>> descs = ReadDescriptors(*raw)) {
    out.Errors = std::move(*descs);
  }
  if (!out.Errors.empty()) out.Err = Classify(out.Errors.front());
  if (!out.Err) out.ErrorText = *raw;
  return out;
}

}  // namespace hdcore
