#include "backup/internal/tally_runner/queries/fake_query_service.h"

namespace queries {
namespace {

class FakeRows : public QueryRows {
 public:
  FakeRows(std::vector<std::string> rows, base::Error err)
      : rows_(std::move(rows)), err_(std::move(err)) {}

  bool Next() override {
    if (next_ >= rows_.size()) return false;
    current_ = next_++;
    return true;
  }
  std::string_view Row() const override { return rows_[current_]; }
  base::Error Err() override { return err_; }
  base::Result<std::string> MetaData() override {
    return std::string(R"({"status":")") + (err_ ? "fatal" : "success") + R"("})";
  }

 private:
  std::vector<std::string> rows_;
  base::Error err_;
  size_t next_ = 0;
  size_t current_ = 0;
};

}  // namespace

base::Result<std::unique_ptr<QueryRows>> FakeQueryService::Query(std::string_view statement,
                                                                 const QueryOptions& options) {
  calls_.push_back({std::string(statement), options});
  Answer answer;
  if (!answers_.empty()) {
    answer = std::move(answers_.front());
    answers_.pop_front();
  }
  if (answer.query_error) return answer.query_error;
  return std::unique_ptr<QueryRows>(
      std::make_unique<FakeRows>(std::move(answer.rows), std::move(answer.stream_error)));
}

}  // namespace queries
