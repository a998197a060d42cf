#pragma once

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "hdcore/logging.h"

// Log lines of transactions, tagged with the transaction and the attempt.
namespace hdcore {

// The per-transaction sink an application may supply. `format` is a fmt
// template over `args`. Must accept concurrent calls.
class TransactionLogger {
 public:
  virtual ~TransactionLogger() = default;
  virtual base::Error Log(LogLevel level, int depth, std::string_view txn_id,
                          std::string_view attempt_id, std::string_view format,
                          fmt::format_args args) = 0;
};

// One kept line.
struct TransactionLogItem {
  LogLevel Level = LogInfo;
  std::vector<std::string> args;  // already as text
  std::string txnID;
  std::string attemptID;
  std::chrono::system_clock::time_point timestamp;
  std::string fmt;  // a fmt template over args
  // "HH:MM:SS.mmm txn/attempt message" (local time).
  std::string String() const;
};

// The default: lines more severe than the threshold go to the core's
// logger as "txn/attempt <line>"; the others are dropped. Keeps nothing.
class NoopTransactionLogger : public TransactionLogger {
 public:
  explicit NoopTransactionLogger(LogLevel log_directly_below_level)
      : logDirectlyBelowLevel(log_directly_below_level) {}
  base::Error Log(LogLevel level, int depth, std::string_view txn_id, std::string_view attempt_id,
                  std::string_view format, fmt::format_args args) override;
  std::vector<TransactionLogItem> Logs() const { return {}; }

  const LogLevel logDirectlyBelowLevel;
};

// The attempt's log front: shortens the attempt id to five characters and
// reports a failing logger on standard error instead of failing the step.
class internalTransactionLogWrapper {
 public:
  internalTransactionLogWrapper() = default;
  // `txn_id` is the prefix to log: the first five characters of the id.
  internalTransactionLogWrapper(std::shared_ptr<TransactionLogger> wrapped, std::string txn_id)
      : wrapped_(std::move(wrapped)), txnID_(std::move(txn_id)) {}

  template <typename... Args>
  void logExf(std::string_view attempt_id, LogLevel level, fmt::format_string<Args...> format,
              const Args&... args) const {
    if (!wrapped_) return;
    const fmt::string_view f = format;
    deliver(attempt_id, level, std::string_view(f.data(), f.size()),
            fmt::make_format_args(args...));
  }
  template <typename... Args>
  void logInfof(std::string_view attempt_id, fmt::format_string<Args...> format,
                const Args&... args) const {
    logExf(attempt_id, LogInfo, format, args...);
  }

  const std::shared_ptr<TransactionLogger>& wrapped() const { return wrapped_; }
  const std::string& txnID() const { return txnID_; }

 private:
  void deliver(std::string_view attempt_id, LogLevel level, std::string_view format,
               fmt::format_args args) const;

  std::shared_ptr<TransactionLogger> wrapped_;
  std::string txnID_;
};

// A key of a log line: bucket, scope and collection ("_default" when
// empty) and the key.
class loggableKey : public RedactableLogValue {
 public:
  loggableKey(std::string bucket, std::string scope, std::string collection, std::string key)
      : bucket(std::move(bucket)),
        scope(std::move(scope)),
        collection(std::move(collection)),
        key(std::move(key)) {}
  // The text as redaction asks for it.
  virtual std::string String() const = 0;
  std::string LogString() const override { return String(); }
  std::string Redacted(RedactionLevel) const override { return String(); }

  std::string bucket, scope, collection, key;

 protected:
  // bucket.scope.collection, then "." and the key unless it is omitted.
  std::string Text(bool with_empty_key) const;
};

// bucket.scope.collection.key; user data under partial or full redaction.
class loggableDocKey : public loggableKey {
 public:
  using loggableKey::loggableKey;
  std::string String() const override;
  std::string redacted() const { return "<ud>" + Text(true) + "</ud>"; }
};

// bucket.scope.collection[.key]; metadata under full redaction.
class loggableATRKey : public loggableKey {
 public:
  using loggableKey::loggableKey;
  std::string String() const override;
  std::string redacted() const { return "<md>" + Text(false) + "</md>"; }
};

}  // namespace hdcore
