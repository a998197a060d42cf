#include "hdcore/kv_error_map.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/strconv.h"
#include "hdcore/errors.h"
#include "hdcore/logging.h"
#include "hdcore/memd/codes.h"

namespace hdcore {
namespace {

using Json = nlohmann::json;

// Object members matched without regard to letter case.
const Json* Member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() == key.size() && std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) {
          return std::tolower(a) == std::tolower(b);
        })) {
      return &it.value();
    }
  }
  return nullptr;
}

template <typename T>
T Field(const Json& obj, std::string_view key) {
  const Json* v = Member(obj, key);
  if (v == nullptr || v->is_null()) return T();
  return v->get<T>();
}

std::string FormatMap(const KvErrorMap& m) {
  std::string out = fmt::format("{{Version:{} Revision:{} Errors:map[", m.Version, m.Revision);
  bool first = true;
  for (const auto& [code, e] : m.Errors) {
    if (!first) out += ' ';
    first = false;
    out += fmt::format(
        "{}:{{Name:{} Description:{} Attributes:[{}] Retry:{{Strategy:{} Interval:{} "
        "After:{} Ceil:{} MaxDuration:{}}}}}",
        code, e.Name, e.Description, fmt::join(e.Attributes, " "), e.Retry.Strategy,
        e.Retry.Interval, e.Retry.After, e.Retry.Ceil, e.Retry.MaxDuration);
  }
  return out + "]}";
}

}  // namespace

std::chrono::nanoseconds KvErrorMapRetry::CalculateRetryDelay(uint32_t retry_count) const {
  int64_t delay = 0;
  if (retry_count == 0) {
    delay = After;
  } else if (Strategy == "constant") {
    delay = Interval;
  } else if (Strategy == "linear") {
    delay = Interval * retry_count;
  } else if (Strategy == "exponential") {
    delay = Interval;
    for (uint32_t i = 1; i < retry_count; ++i) {
      delay *= Interval;
      if (Ceil > 0 && delay > Ceil) break;
    }
  }
  if (Ceil > 0 && delay > Ceil) delay = Ceil;
  return std::chrono::milliseconds(delay);
}

base::Result<KvErrorMap> ParseKvErrorMap(std::string_view document) {
  try {
    const Json doc = Json::parse(document);
    KvErrorMap m;
    m.Version = Field<int64_t>(doc, "version");
    m.Revision = Field<int64_t>(doc, "revision");
    if (const Json* errors = Member(doc, "errors"); errors && errors->is_object()) {
      for (auto it = errors->begin(); it != errors->end(); ++it) {
        const std::string& name = it.key();
        auto code = base::ParseInt(name, 16);
        if (!code.ok()) return code.error();
        const Json& e = it.value();
        KvErrorMapError entry;
        entry.Name = Field<std::string>(e, "name");
        entry.Description = Field<std::string>(e, "desc");
        entry.Attributes = Field<std::vector<std::string>>(e, "attrs");
        if (const Json* r = Member(e, "retry"); r && r->is_object()) {
          entry.Retry.Strategy = Field<std::string>(*r, "strategy");
          entry.Retry.Interval = Field<int64_t>(*r, "interval");
          entry.Retry.After = Field<int64_t>(*r, "after");
          entry.Retry.Ceil = Field<int64_t>(*r, "ceil");
          entry.Retry.MaxDuration = Field<int64_t>(*r, "max-duration");
        }
        m.Errors[static_cast<uint16_t>(*code)] = std::move(entry);
      }
    }
    return m;
  } catch (const std::exception& e) {
    return base::New(e.what());
  }
}

bool ErrMapComponent::Update(const std::shared_ptr<const KvErrorMap>& expected,
                             std::shared_ptr<const KvErrorMap> next) {
  if (!next) {
    LogExf(LogError, 1, "Attempted to update to nil kvErrorMap");
    return false;
  }
  auto current = expected;
  return map_.compare_exchange(current, std::move(next));
}

void ErrMapComponent::StoreErrorMap(std::string_view document) {
  auto parsed = ParseKvErrorMap(document);
  if (!parsed.ok()) {
    LogDebugf("Failed to parse kv error map ({})", parsed.error().Message());
    return;
  }
  LogDebugf("Fetched error map: {}", FormatMap(*parsed));
  auto next = std::make_shared<const KvErrorMap>(std::move(*parsed));
  for (;;) {
    auto current = map_.load();
    if (current && next->Revision < current->Revision) return;
    if (Update(current, next)) return;
  }
}

bool ErrMapComponent::ShouldRetry(uint16_t status) const {
  auto m = map_.load();
  if (!m) return false;
  auto it = m->Errors.find(status);
  if (it == m->Errors.end()) return false;
  for (const auto& a : it->second.Attributes) {
    if (a == "auto-retry" || a == "retry-now" || a == "retry-later") return true;
  }
  return false;
}

base::Error ErrMapComponent::EnhanceKvError(const base::Error& err, const memd::Packet* reply,
                                            const KvRequestInfo* request) const {
  KeyValueError kv;
  kv.InnerError = err;
  if (request) {
    kv.DocumentKey = request->Key;
    kv.BucketName = bucket_name_;
    kv.ScopeName = request->ScopeName;
    kv.CollectionName = request->CollectionName;
    kv.CollectionID = request->CollectionID;
    kv.RetryReasons = request->RetryReasons;
    kv.RetryAttempts = request->RetryAttempts;
    kv.LastDispatchedTo = request->LastDispatchedTo;
    kv.LastDispatchedFrom = request->LastDispatchedFrom;
    kv.LastConnectionID = request->LastConnectionID;
    kv.Internal.resource_units = request->Units;
  }
  if (reply) {
    kv.StatusCode = reply->Status;
    kv.Opaque = reply->Opaque;
    if (auto m = map_.load()) {
      if (auto it = m->Errors.find(reply->Status); it != m->Errors.end()) {
        if (base::As<UnknownKvStatusCodeError>(err) != nullptr) {
          kv.InnerError = base::Errorf("{} (0x{:02x})", it->second.Description, reply->Status);
        }
        kv.ErrorName = it->second.Name;
        kv.ErrorDescription = it->second.Description;
      }
    }
    if (reply->Datatype & 0x01) {
      try {
        const Json body = Json::parse(reply->Value.view());
        const Json& e = body.at("error");
        kv.Context = e.value("context", std::string());
        kv.Ref = e.value("ref", std::string());
      } catch (const std::exception&) {
        // A body that is not the expected JSON carries no context.
      }
    }
  }
  return base::Make<KeyValueError>(std::move(kv));
}

base::Error TranslateMemdError(const base::Error& err, const KvRequestInfo* request) {
  using namespace memd;
  const CmdCode cmd = request ? request->Command : 0;
  const uint64_t cas = request ? request->Cas : 0;
  auto is = [&err](StatusCode s) {
    const base::Error e = KvStatusError(s);
    return e && err == e;
  };
  const base::Error* out = nullptr;
  if (is(StatusKeyNotFound)) {
    out = &ErrDocumentNotFound;
  } else if (is(StatusKeyExists)) {
    const bool cas_cmd = cmd == CmdReplace || cmd == CmdAppend || cmd == CmdPrepend;
    const bool cas_write = (cmd == CmdDelete || cmd == CmdSubDocMultiMutation) && cas != 0;
    out = (cas_cmd || cas_write) ? &ErrCasMismatch : &ErrDocumentExists;
  } else if (is(StatusTooBig)) {
    out = &ErrValueTooLarge;
  } else if (is(StatusInvalidArgs)) {
    out = &ErrInvalidArgument;
  } else if (is(StatusNotStored)) {
    out = cmd == CmdAdd ? &ErrDocumentExists : &ErrDocumentNotStored;
  } else if (is(StatusBadDelta)) {
    out = &ErrDeltaInvalid;
  } else if (is(StatusNotMyVBucket)) {
    out = &ErrNotMyVBucket;
  } else if (is(StatusLocked)) {
    out = cmd == CmdUnlockKey ? &ErrCasMismatch : &ErrDocumentLocked;
  } else if (is(StatusNotLocked)) {
    out = &ErrDocumentNotLocked;
  } else if (is(StatusAuthStale)) {
    out = &ErrAuthenticationStale;
  } else if (is(StatusAuthError) || is(StatusAccessError)) {
    out = &ErrAuthenticationFailure;
  } else if (is(0x30) || is(0x31) || is(0x32) || is(0x33)) {
    out = &ErrRateLimitedFailure;
  } else if (is(0x34)) {
    out = &ErrQuotaLimitedFailure;
  } else if (is(StatusUnknownCommand) || is(StatusNotSupported)) {
    out = &ErrUnsupportedOperation;
  } else if (is(StatusInternalError)) {
    out = &ErrInternalServerFailure;
  } else if (is(StatusBusy)) {
    out = cmd == CmdRangeScanCreate ? &ErrBusy : &ErrTemporaryFailure;
  } else if (is(StatusTmpFail)) {
    out = &ErrTemporaryFailure;
  } else if (is(StatusCollectionUnknown)) {
    out = &ErrCollectionNotFound;
  } else if (is(StatusScopeUnknown)) {
    out = &ErrScopeNotFound;
  } else if (is(StatusStreamIDInvalid)) {
    out = &ErrInvalidStreamID;
  } else if (is(StatusDurabilityInvalidLevel)) {
    out = &ErrDurabilityLevelNotAvailable;
  } else if (is(StatusDurabilityImpossible)) {
    out = &ErrDurabilityImpossible;
  } else if (is(StatusSyncWriteInProgress)) {
    out = &ErrDurableWriteInProgress;
  } else if (is(StatusSyncWriteAmbiguous)) {
    out = &ErrDurabilityAmbiguous;
  } else if (is(StatusSyncWriteReCommitInProgress)) {
    out = &ErrDurableWriteReCommitInProgress;
  } else if (is(StatusRangeScanCancelled)) {
    out = &ErrRangeScanCancelled;
  } else if (is(StatusRangeScanMore)) {
    out = &ErrRangeScanMore;
  } else if (is(StatusRangeScanComplete)) {
    out = &ErrRangeScanComplete;
  } else if (is(StatusRangeScanVbUUIDNotEqual)) {
    out = &ErrRangeScanVbUUIDMismatch;
  } else if (is(StatusSubDocPathNotFound)) {
    out = &ErrPathNotFound;
  } else if (is(StatusSubDocPathMismatch)) {
    out = &ErrPathMismatch;
  } else if (is(StatusSubDocPathInvalid)) {
    out = &ErrPathInvalid;
  } else if (is(StatusSubDocPathTooBig)) {
    out = &ErrPathTooBig;
  } else if (is(StatusSubDocDocTooDeep)) {
    out = &ErrPathTooDeep;
  } else if (is(StatusSubDocCantInsert)) {
    out = &ErrValueInvalid;
  } else if (is(StatusSubDocNotJSON)) {
    out = &ErrValueNotJSON;
  } else if (is(StatusSubDocBadRange)) {
    out = &ErrNumberTooBig;
  } else if (is(StatusSubDocBadDelta)) {
    out = &ErrDeltaInvalid;
  } else if (is(StatusSubDocPathExists)) {
    out = &ErrPathExists;
  } else if (is(StatusSubDocValueTooDeep)) {
    out = &ErrValueTooDeep;
  } else if (is(StatusSubDocXattrUnknownVAttr)) {
    out = &ErrXattrUnknownVirtualAttribute;
  } else if (is(StatusSubDocXattrCannotModifyVAttr)) {
    out = &ErrXattrCannotModifyVirtualAttribute;
  } else if (is(StatusSubDocCanOnlyReviveDeletedDocuments)) {
    out = &ErrDocumentAlreadyAlive;
  } else if (err == ErrXattrUnknownMacro) {
    out = &ErrXattrUnknownMacro;
  } else if (err == ErrXattrInvalidFlagCombo) {
    out = &ErrXattrInvalidFlagCombo;
  } else if (err == ErrXattrInvalidKeyCombo) {
    out = &ErrXattrInvalidKeyCombo;
  } else if (err == ErrXattrInvalidOrder) {
    out = &ErrXattrInvalidOrder;
  }
  if (out == nullptr) return err;
  return Twin(*out);
}

}  // namespace hdcore
