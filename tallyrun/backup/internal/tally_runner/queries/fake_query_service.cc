#include "backup/internal/tally_runner/queries/fake_query_service.h"

namespace queries {

bool CannedRows::Next() {
  if (next_ >= rows_.size()) return false;
  current_ = next_++;
  return true;
}

base::Result<std::unique_ptr<QueryRows>> FakeQueryService::Query(std::string_view statement,
                                                                 const QueryOptions& options) {
  calls_.push_back({std::string(statement), options});
  Answer answer;
  if (!answers_.empty()) {
    answer = std::move(answers_.front());
    answers_.pop_front();
  }
  if (answer.query_error) return answer.query_error;
  const std::string meta =
      std::string(R"({"status":")") + (answer.stream_error ? "fatal" : "success") + R"("})";
  return std::unique_ptr<QueryRows>(
      std::make_unique<CannedRows>(std::move(answer.rows), std::move(answer.stream_error), meta));
}

}  // namespace queries
