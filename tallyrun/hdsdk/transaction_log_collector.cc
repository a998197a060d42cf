#include "hdsdk/transaction_log_collector.h"

#include <fmt/format.h>

#include "hdsdk/logging.h"

namespace hdsdk {

namespace {

// The line, kept as a template with no arguments.
std::string Escaped(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (char c : line) {
    out += c;
    if (c == '{' || c == '}') out += c;
  }
  return out;
}

}  // namespace

base::Error TransactionLogCollector::Log(hdcore::LogLevel level, int depth, std::string_view txn_id,
                                         std::string_view attempt_id, std::string_view format,
                                         fmt::format_args args) {
  std::string line;
  try {
    line = fmt::vformat(format, args);
  } catch (const fmt::format_error&) {
    line = std::string(format);
  }
  if (level <= hdcore::LogWarn) {
    LogExf(level, depth + 1, "{}/{} {}", txn_id, attempt_id, line);
  }
  TransactionLogItem item;
  item.Level = level;
  item.txnID = std::string(txn_id);
  item.attemptID = std::string(attempt_id);
  item.timestamp = std::chrono::system_clock::now();
  item.fmt = Escaped(line);
  std::lock_guard<std::mutex> lock(lock_);
  items_.push_back(std::move(item));
  return base::Error();
}

void TransactionLogCollector::logLine(const std::string& attempt_id, hdcore::LogLevel level,
                                      std::string line) {
  std::string txn;
  {
    std::lock_guard<std::mutex> lock(lock_);
    txn = txnID_;
  }
  Log(level, 1, txn, attempt_id.substr(0, 5), "{}", fmt::make_format_args(line));
}

void TransactionLogCollector::setTxnID(const std::string& id) {
  std::lock_guard<std::mutex> lock(lock_);
  txnID_ = id.substr(0, 5);
}

std::vector<TransactionLogItem> TransactionLogCollector::Logs() const {
  std::lock_guard<std::mutex> lock(lock_);
  return items_;
}

}  // namespace hdsdk
