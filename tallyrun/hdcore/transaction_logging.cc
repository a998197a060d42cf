#include "hdcore/transaction_logging.h"

#include <fmt/args.h>
#include <fmt/chrono.h>

#include <cstdio>
#include <ctime>

namespace hdcore {
namespace {

std::string OrDefault(const std::string& name) { return name.empty() ? "_default" : name; }

// The standard logger's line: date, time, text.
void StderrLine(const std::string& text) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s %s", stamp, text.c_str());
}

}  // namespace

std::string TransactionLogItem::String() const {
  fmt::dynamic_format_arg_store<fmt::format_context> store;
  for (const auto& a : args) store.push_back(a);
  std::string message;
  try {
    message = fmt::vformat(fmt, store);
  } catch (const fmt::format_error&) {
    message = fmt;
  }
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(timestamp.time_since_epoch()) % 1000;
  const std::time_t secs = std::chrono::system_clock::to_time_t(timestamp);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:02}:{:02}:{:02}.{:03} {}/{} {}", tm.tm_hour, tm.tm_min, tm.tm_sec,
                     ms.count(), txnID, attemptID, message);
}

base::Error NoopTransactionLogger::Log(LogLevel level, int depth, std::string_view txn_id,
                                       std::string_view attempt_id, std::string_view format,
                                       fmt::format_args args) {
  if (level >= logDirectlyBelowLevel) return base::Error();
  CoreLogger* logger = internal::logger_slot.load(std::memory_order_acquire);
  if (logger == nullptr) return base::Error();
  const std::string prefixed = fmt::format("{}/{} {}", txn_id, attempt_id, format);
  if (auto err = logger->Log(level, depth + 1, prefixed, args)) internal::ReportLoggerError(err);
  return base::Error();
}

void internalTransactionLogWrapper::deliver(std::string_view attempt_id, LogLevel level,
                                            std::string_view format, fmt::format_args args) const {
  if (auto err = wrapped_->Log(level, 1, txnID_, attempt_id.substr(0, 5), format, args)) {
    StderrLine("Transaction logger error occurred (" + err.Message() + ")\n");
  }
}

std::string loggableKey::Text(bool with_empty_key) const {
  std::string out = bucket + "." + OrDefault(scope) + "." + OrDefault(collection);
  if (with_empty_key || !key.empty()) out += "." + key;
  return out;
}

std::string loggableDocKey::String() const {
  const RedactionLevel level = LogRedactionLevel();
  return level == RedactPartial || level == RedactFull ? redacted() : Text(true);
}

std::string loggableATRKey::String() const {
  return LogRedactionLevel() == RedactFull ? redacted() : Text(false);
}

}  // namespace hdcore
