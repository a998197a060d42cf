#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "hdsdk/query.h"

// SQL++ statements inside a transaction: their options and their fully read
// result.
namespace hdsdk {

class Scope;

// JSON values (parameters, raw members) are given as JSON texts.
struct TransactionQueryOptions {
  QueryScanConsistency ScanConsistency = QueryScanConsistency::Unset;  // unset: request plus
  std::string Profile;
  uint32_t ScanCap = 0;
  uint32_t PipelineBatch = 0;
  uint32_t PipelineCap = 0;
  std::chrono::nanoseconds ScanWait{0};
  bool Readonly = false;
  std::string ClientContextID;
  std::optional<std::vector<std::string>> PositionalParameters;
  std::map<std::string, std::string> NamedParameters;
  bool FlexIndex = false;
  std::map<std::string, std::string> Raw;
  bool Prepared = false;
  const hdsdk::Scope* Scope = nullptr;  // not owned; none: cluster level
};

// Every row of a statement, read before the statement returned.
class TransactionQueryResult {
 public:
  TransactionQueryResult() = default;
  TransactionQueryResult(std::vector<std::string> rows, QueryMetaData meta, std::string endpoint)
      : results_(std::move(rows)), metadata_(std::move(meta)), endpoint_(std::move(endpoint)) {}

  bool Next();
  // The current row: ErrNoResult before the first Next.
  base::Error Row(std::string* raw_json) const;
  base::Error Row(nlohmann::json* value) const;
  // The next unread row, or ErrNoResult.
  base::Error One(std::string* raw_json);
  base::Error One(nlohmann::json* value);
  const QueryMetaData& MetaData() const { return metadata_; }
  // The node that served the statement.
  const std::string& Endpoint() const { return endpoint_; }

 private:
  std::vector<std::string> results_;
  size_t idx_ = 0;
  std::optional<std::string> rowBytes_;
  QueryMetaData metadata_;
  std::string endpoint_;
};

}  // namespace hdsdk
