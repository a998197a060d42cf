#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hdcore/transaction_logging.h"

namespace hdsdk {

using TransactionLogItem = hdcore::TransactionLogItem;

// The log lines of one Run, from the SDK and the core alike; lines more
// severe than info also go to the SDK logger. Thread-safe.
class TransactionLogCollector : public hdcore::TransactionLogger {
 public:
  TransactionLogCollector() { items_.reserve(256); }

  base::Error Log(hdcore::LogLevel level, int depth, std::string_view txn_id,
                  std::string_view attempt_id, std::string_view format,
                  fmt::format_args args) override;
  // A line of the SDK's own, for attempt `attempt_id`.
  template <typename... Args>
  void logExf(const std::string& attempt_id, hdcore::LogLevel level,
              fmt::format_string<Args...> format, Args&&... args) {
    logLine(attempt_id, level, fmt::format(format, std::forward<Args>(args)...));
  }
  // Set once, before the first attempt.
  void setTxnID(const std::string& id);
  std::vector<TransactionLogItem> Logs() const;

 private:
  void logLine(const std::string& attempt_id, hdcore::LogLevel level, std::string line);

  mutable std::mutex lock_;  // guards items_ and txnID_
  std::vector<TransactionLogItem> items_;
  std::string txnID_;
};

}  // namespace hdsdk
