#include "backup/internal/tally_runner/queries/sdk_query_service.h"

#include "hdsdk/cluster.h"

namespace queries {

namespace {

class SdkRows : public QueryRows {
 public:
  explicit SdkRows(std::unique_ptr<hdsdk::QueryResult> result) : result_(std::move(result)) {}

  bool Next() override {
    if (!result_->Next()) return false;
    return !result_->Row(&row_);
  }
  std::string_view Row() const override { return row_; }
  base::Error Err() override { return result_->Err(); }
  base::Result<std::string> MetaData() override { return result_->Raw().MetaData(); }

 private:
  std::unique_ptr<hdsdk::QueryResult> result_;
  std::string row_;
};

}  // namespace

base::Result<std::unique_ptr<QueryRows>> SdkQueryService::Query(std::string_view statement,
                                                                const QueryOptions& options) {
  hdsdk::QueryOptions opts;
  opts.Adhoc = options.Adhoc;
  auto result = cluster_->Query(std::string(statement), &opts);
  if (!result.ok()) return result.error();
  return std::unique_ptr<QueryRows>(std::make_unique<SdkRows>(std::move(*result)));
}

}  // namespace queries
