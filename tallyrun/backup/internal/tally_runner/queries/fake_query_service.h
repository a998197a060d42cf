#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "backup/internal/tally_runner/queries/query_service.h"

namespace queries {

// Rows held in memory, with the error and metadata to report after them.
class CannedRows : public QueryRows {
 public:
  CannedRows(std::vector<std::string> rows, base::Error err, std::string meta)
      : rows_(std::move(rows)), err_(std::move(err)), meta_(std::move(meta)) {}

  bool Next() override;
  std::string_view Row() const override { return rows_[current_]; }
  base::Error Err() override { return err_; }
  base::Result<std::string> MetaData() override { return meta_; }

 private:
  std::vector<std::string> rows_;
  base::Error err_;
  std::string meta_;
  size_t next_ = 0;
  size_t current_ = 0;
};

// A query service for tests: answers statements in call order from a queue
// of canned answers (an empty, successful result once the queue is empty) and
// records what it was asked.
class FakeQueryService : public QueryService {
 public:
  struct Answer {
    std::vector<std::string> rows;  // JSON text per row
    base::Error query_error;        // fails Query itself
    base::Error stream_error;       // reported by Err after the rows
  };
  struct Call {
    std::string statement;
    QueryOptions options;
  };

  void Push(Answer answer) { answers_.push_back(std::move(answer)); }
  const std::vector<Call>& calls() const { return calls_; }

  base::Result<std::unique_ptr<QueryRows>> Query(std::string_view statement,
                                                 const QueryOptions& options) override;

 private:
  std::deque<Answer> answers_;
  std::vector<Call> calls_;
};

}  // namespace queries
