#include "hdsdk/transport_logger.h"

#include <nlohmann/json.hpp>

#include "hdsdk/json_text.h"
#include "hdsdk/logging.h"

namespace hdsdk {

LogField StringField(std::string key, const std::string& value) {
  return {std::move(key), DumpJSON(nlohmann::json(value))};
}

LogField IntField(std::string key, int64_t value) {
  return {std::move(key), std::to_string(value)};
}

int SdkLevelFor(EntryLevel level) {
  switch (level) {
    case EntryLevel::kInfo:
      return LogInfo;
    case EntryLevel::kWarn:
      return LogWarn;
    case EntryLevel::kError:
    case EntryLevel::kDPanic:
    case EntryLevel::kPanic:
    case EntryLevel::kFatal:
      return LogError;
    case EntryLevel::kDebug:
      break;
  }
  return LogDebug;
}

std::string LazyLogEntry::Text() const {
  std::string out = message;
  bool first = true;
  auto add = [&](const LogField& f) {
    out += first ? " {" : ", ";
    first = false;
    out += DumpJSON(nlohmann::json(f.key));
    out += ": ";
    out += f.json;
  };
  if (bound) {
    for (const LogField& f : *bound) add(f);
  }
  for (const LogField& f : fields) add(f);
  if (!first) out += "}";
  return out;
}

void TransportLogger::Write(EntryLevel level, std::string message,
                            std::vector<LogField> fields) const {
  LogExf(SdkLevelFor(level), 2, "{}", LazyLogEntry{std::move(message), bound_, std::move(fields)});
}

TransportLogger TransportLogger::With(std::vector<LogField> fields) const {
  auto all = std::make_shared<std::vector<LogField>>();
  if (bound_) *all = *bound_;
  for (LogField& f : fields) all->push_back(std::move(f));
  TransportLogger out;
  out.bound_ = std::move(all);
  return out;
}

hdcorerpc::TransportLogSink TransportLogger::Sink() const {
  return [logger = *this](int level, const std::string& message,
                          const std::vector<hdcorerpc::TransportLogField>& fields) {
    EntryLevel entry = EntryLevel::kDebug;
    if (level == LogError) entry = EntryLevel::kError;
    if (level == LogWarn) entry = EntryLevel::kWarn;
    if (level == LogInfo) entry = EntryLevel::kInfo;
    std::vector<LogField> out;
    out.reserve(fields.size());
    for (const auto& f : fields) out.push_back(StringField(f.Key, f.Value));
    logger.Write(entry, message, std::move(out));
  };
}

TransportLogger NewTransportLogger() { return TransportLogger(); }

}  // namespace hdsdk
