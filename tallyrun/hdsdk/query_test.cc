#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "hdcore/random_testutil.h"
#include "hdsdk/async_op.h"
#include "hdsdk/errors.h"
#include "hdsdk/provider_wrappers.h"
#include "hdsdk/query.h"
#include "hdsdk/transaction_errors.h"

namespace hdsdk {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(QueryOptions, RequestBody) {
  struct Case {
    const char* name;
    QueryOptions opts;
    json want;  // the body without "client_context_id" when generated
  };
  QueryOptions named;
  named.NamedParameters = {{"id", "1"}, {"$kept", "\"x\""}};
  QueryOptions raw;
  raw.Raw = {{"metrics", "true"}, {"scan_cap", "\"7\""}};
  raw.ScanCap = 512;
  QueryOptions waits;
  waits.ScanWait = 1500ms;
  waits.Metrics = true;
  waits.PositionalParameters = std::vector<std::string>{};
  waits.ScanConsistency = QueryScanConsistency::RequestPlus;
  waits.UseReplica = QueryUseReplicaLevel::On;
  waits.Readonly = true;
  const std::vector<Case> cases = {
      {"zero options", QueryOptions{}, {{"metrics", false}}},
      {"named parameters get a $", named, {{"metrics", false}, {"$id", 1}, {"$kept", "x"}}},
      {"raw replaces scan_cap but not metrics", raw, {{"metrics", false}, {"scan_cap", "7"}}},
      {"waits, empty args, consistency, replica",
       waits,
       {{"scan_wait", "1.5s"},
        {"args", json::array()},
        {"scan_consistency", "request_plus"},
        {"use_replica", "on"},
        {"readonly", true}}},
  };
  for (const auto& c : cases) {
    auto body = c.opts.toMap();
    ASSERT_TRUE(body.ok()) << c.name << ": " << body.error().Message();
    ASSERT_TRUE(body->contains("client_context_id")) << c.name;
    EXPECT_EQ((*body)["client_context_id"].get<std::string>().size(), 36u) << c.name;
    body->erase("client_context_id");
    EXPECT_EQ(*body, c.want) << c.name;
  }
  QueryOptions given;
  given.ClientContextID = "mine";
  EXPECT_EQ((*given.toMap())["client_context_id"], "mine");
}

TEST(QueryOptions, Refusals) {
  QueryOptions both;
  both.ScanConsistency = QueryScanConsistency::NotBounded;
  both.ConsistentWith = std::make_shared<MutationState>();
  auto err = both.toMap().error();
  EXPECT_EQ(err.Message(),
            "invalid arguments: ScanConsistency and ConsistentWith must be used exclusively");
  EXPECT_TRUE(base::Is(err, ErrInvalidArgument));
  QueryOptions bad;
  bad.ScanConsistency = static_cast<QueryScanConsistency>(7);
  EXPECT_EQ(bad.toMap().error().Message(), "invalid arguments: Unexpected consistency option");
  QueryOptions replica;
  replica.UseReplica = static_cast<QueryUseReplicaLevel>(3);
  EXPECT_EQ(replica.toMap().error().Message(),
            "invalid arguments: Unexpected replica level option");
  QueryOptions not_json;
  not_json.NamedParameters = {{"x", "{nope"}};
  EXPECT_FALSE(not_json.toMap().ok());
}

TEST(QueryOptions, FailingRandomSourceIsAnError) {
  hdcore::FailingRandomSource failing;
  QueryOptions generated;
  base::Result<json> m = generated.toMap();
  ASSERT_FALSE(m.ok());
  EXPECT_NE(m.error().Message().find("failed to generate a random UUID"), std::string::npos);
  QueryOptions given;
  given.ClientContextID = "ctx";
  EXPECT_TRUE(given.toMap().ok());
}

class ListReader : public QueryRowReader {
 public:
  explicit ListReader(std::vector<std::string> rows) : rows_(std::move(rows)) {}
  base::Error Close() override { return {}; }
  std::string Endpoint() const override { return "n1"; }
  base::Error Err() override { return {}; }
  base::Result<std::string> MetaData() override {
    return std::string(R"({"requestID":"r","status":"success",
        "metrics":{"elapsedTime":"12.5ms","executionTime":"bad","resultCount":3},
        "warnings":[{"code":5,"msg":"w"}]})");
  }
  std::optional<std::string> NextRow() override {
    if (next_ >= rows_.size()) return std::nullopt;
    return rows_[next_++];
  }
  base::Result<std::string> PreparedName() override { return std::string(); }

 private:
  std::vector<std::string> rows_;
  size_t next_ = 0;
};

TEST(QueryResult, LookAheadOneRawAndMetadata) {
  QueryResult empty(std::make_unique<ListReader>(std::vector<std::string>{}));
  EXPECT_FALSE(empty.Next());
  std::string row;
  EXPECT_TRUE(base::Is(empty.Row(&row), ErrNoResult));
  EXPECT_FALSE(empty.Err());

  QueryResult three(std::make_unique<ListReader>(std::vector<std::string>{"1", "2", "3"}));
  json v;
  ASSERT_FALSE(three.One(&v));
  EXPECT_EQ(v, 1) << "the first row; the others are consumed";
  EXPECT_FALSE(three.Next());

  QueryResult rows(std::make_unique<ListReader>(std::vector<std::string>{"{\"a\":1}", "2"}));
  ASSERT_TRUE(rows.Next());
  ASSERT_FALSE(rows.Row(&row));
  EXPECT_EQ(row, "{\"a\":1}");
  auto md = rows.MetaData();
  ASSERT_TRUE(md.ok()) << md.error().Message();
  EXPECT_EQ(md->RequestID, "r");
  EXPECT_EQ(md->Metrics.ElapsedTime, 12500us);
  EXPECT_EQ(md->Metrics.ExecutionTime, 0ns);
  EXPECT_EQ(md->Metrics.ResultCount, 3u);
  ASSERT_EQ(md->Warnings.size(), 1u);
  EXPECT_EQ(md->Warnings[0].Message, "w");
  QueryResultRaw raw = rows.Raw();
  EXPECT_EQ(rows.Err().Message(), "result object is no longer valid");
  EXPECT_FALSE(rows.Next());
  EXPECT_EQ(raw.NextBytes(), "2") << "the pre-read row first";
  EXPECT_EQ(raw.NextBytes(), std::nullopt);
}

// Hands out views as a reader of received messages does, each good only
// until the call after next: the slot of the view before is overwritten
// first, so a result that reads a row after that sees the wrong bytes.
class TwoSlotReader : public ListReader {
 public:
  using ListReader::ListReader;
  const std::string* NextRowView() override {
    std::string& slot = slots_[turn_++ % 2];
    slot.assign(64, '#');
    std::optional<std::string> row = NextRow();
    if (!row) return nullptr;
    slot = std::move(*row);
    return &slot;
  }

 private:
  std::string slots_[2];
  int turn_ = 0;
};

TEST(QueryResult, RowsReadInPlaceStayTheirsWhileReadingAhead) {
  // Longer than a short string, so the bytes live where the reader put them.
  std::vector<std::string> rows;
  for (int i = 0; i < 5; ++i)
    rows.push_back("{\"n\":" + std::to_string(i) + ",\"pad\":\"" + std::string(40, 'a' + i) +
                   "\"}");

  QueryResult all(std::make_unique<TwoSlotReader>(rows));
  std::vector<std::string> got;
  std::string row;
  while (all.Next()) {
    ASSERT_FALSE(all.Row(&row));
    got.push_back(row);
    json v;
    ASSERT_FALSE(all.Row(&v));
    EXPECT_EQ(v["n"], static_cast<int>(got.size()) - 1);
  }
  EXPECT_EQ(got, rows);
  ASSERT_FALSE(all.Row(&row)) << "the last row stays current after the end";
  EXPECT_EQ(row, rows.back());

  // One after Next reads the rest; the current row is kept.
  QueryResult one(std::make_unique<TwoSlotReader>(rows));
  ASSERT_TRUE(one.Next());
  json first;
  ASSERT_FALSE(one.One(&first));
  EXPECT_EQ(first["n"], 1);
  ASSERT_FALSE(one.Row(&row));
  EXPECT_EQ(row, rows[0]);
  EXPECT_FALSE(one.hasNextRow());
  EXPECT_FALSE(one.Next());

  // Raw after Next gets the row read ahead, then the rest.
  QueryResult raw_from(std::make_unique<TwoSlotReader>(rows));
  ASSERT_TRUE(raw_from.Next());
  ASSERT_TRUE(raw_from.Next());
  EXPECT_TRUE(raw_from.hasNextRow());
  QueryResultRaw raw = raw_from.Raw();
  EXPECT_EQ(raw_from.Row(&row).Message(), "result object is no longer valid");
  for (size_t i = 2; i < rows.size(); ++i) EXPECT_EQ(raw.NextBytes(), rows[i]);
  EXPECT_EQ(raw.NextBytes(), std::nullopt);
}

// A stream that fails after its rows, at Err and at Close.
class FailingListReader : public ListReader {
 public:
  using ListReader::ListReader;
  base::Error Close() override { return base::New("stream broke"); }
  base::Error Err() override { return base::New("stream broke"); }
};

// The raw form keeps the transaction's errors: a broken stream of a
// read-only statement is a failure, one of a statement that may write is
// ambiguous.
TEST(QueryResult, RawOfASingleStatementTransactionAnswersTransactionErrors) {
  enum Mode { kNoTransaction, kReadOnly, kMayWrite };
  for (Mode mode : {kNoTransaction, kReadOnly, kMayWrite}) {
    SCOPED_TRACE(mode);
    QueryResult res(std::make_unique<FailingListReader>(std::vector<std::string>{"1"}));
    if (mode != kNoTransaction) res.setTransactionID("txn-7", mode == kMayWrite);
    QueryResultRaw raw = res.Raw();
    EXPECT_EQ(raw.NextBytes(), "1");
    EXPECT_EQ(raw.NextBytes(), std::nullopt);
    for (base::Error err : {raw.Err(), raw.Close()}) {
      if (mode == kNoTransaction) {
        EXPECT_EQ(base::As<TransactionFailedError>(err), nullptr) << err.Message();
        EXPECT_EQ(err.Message(), "stream broke");
        continue;
      }
      if (mode == kMayWrite) {
        const auto* amb = base::As<TransactionCommitAmbiguousError>(err);
        ASSERT_NE(amb, nullptr) << err.Message();
        EXPECT_EQ(amb->Result().TransactionID, "txn-7");
        EXPECT_EQ(err.Message(), "transaction commit ambiguous | stream broke");
        continue;
      }
      const auto* failed = base::As<TransactionFailedError>(err);
      ASSERT_NE(failed, nullptr) << err.Message();
      EXPECT_EQ(failed->Result().TransactionID, "txn-7");
      EXPECT_NE(err.Message().find("stream broke"), std::string::npos) << err.Message();
    }
    EXPECT_EQ(res.Err().Message(), "result object is no longer valid");
  }
}

TEST(CheckForRateLimitError, StatusAndPhrases) {
  EXPECT_TRUE(base::Is(CheckForRateLimitError(429, "LIMIT(S) EXCEEDED"), ErrRateLimitedFailure));
  EXPECT_FALSE(CheckForRateLimitError(500, "limit(s) exceeded"));
  EXPECT_FALSE(CheckForRateLimitError(429, "something else"));
  EXPECT_TRUE(base::Is(
      CheckForRateLimitError(429, "Maximum number of collections has been reached for scope x"),
      ErrQuotaLimitedFailure));
  EXPECT_TRUE(base::Is(
      CheckForRateLimitError(429,
                             "limit(s) exceeded; maximum number of collections has been reached "
                             "for scope"),
      ErrRateLimitedFailure));
}

class CountingOp : public hdcore::PendingOp {
 public:
  void Cancel() override { ++cancels; }
  std::atomic<int> cancels{0};
};

TEST(AsyncOpManager, DispatchErrorCallbackFirstAndCancel) {
  auto [done_ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  AsyncOpManager ended(done_ctx);
  const base::Error refused = base::New("refused");
  EXPECT_EQ(ended.Wait(base::Result<std::shared_ptr<hdcore::PendingOp>>(refused)), refused)
      << "a dispatch error at once, even with an ended context";

  AsyncOpManager early;
  early.Signal();  // the callback ran before the start call returned
  auto op = std::make_shared<CountingOp>();
  EXPECT_FALSE(early.Wait(std::shared_ptr<hdcore::PendingOp>(op)));
  EXPECT_EQ(op->cancels, 0);

  auto [ctx, stop] = base::WithCancel(base::Context::Background());
  AsyncOpManager waiter(ctx);
  auto signal = waiter.signal();
  std::thread core([&, signal] {
    while (op->cancels == 0) std::this_thread::sleep_for(1ms);
    signal->TrySend(true);  // the core answers the cancelled operation
  });
  stop();
  EXPECT_FALSE(waiter.Wait(std::shared_ptr<hdcore::PendingOp>(op)));
  EXPECT_EQ(op->cancels, 1);
  core.join();
}

}  // namespace
}  // namespace hdsdk
