#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "hdsdk/cluster.h"
#include "hdsdk/collection.h"
#include "hdsdk/errors.h"
#include "hdsdk/service_errors.h"
#include "hdsdk/transaction_attempt_context.h"
#include "hdsdk/transaction_errors.h"
#include "hdsdk/transaction_hooks.h"
#include "hdsdk/transactions_cluster_testutil.h"
#include "hdsdk/transactions_provider_core.h"

namespace hdsdk {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Two KV nodes, each announcing a query node of its own.
class TransactionsQueryTest : public TxnClusterTest {
 protected:
  void Connect(const TransactionsConfig& txns = {}) {
    json kv = Description(2);
    kv["queryNodes"] = 2;
    Start(kv, 2s, 10s, txns);
  }

  std::vector<json> QueryRequests() { return json::parse(fc_.Get("/_fake/query/requests")); }

  void Script(const json& responses) {
    ASSERT_EQ(fc_.Control("/_fake/query/script", json{{"responses", responses}}.dump()), 200);
  }

  // A run that moves into query mode and adds 1 to `id`, so that it ends in
  // a COMMIT.
  base::Result<TransactionResult> RunIncrement(const std::string& id,
                                               const TransactionOptions* opts = nullptr) {
    return cluster_->Transactions()->Run(
        [&](TransactionAttemptContext& ctx) -> base::Error {
          auto q = ctx.Query("SELECT 1", nullptr);
          if (!q.ok()) return q.error();
          return Increment(ctx, *coll_, id);
        },
        opts);
  }

  bool Logged(const TransactionResult& r, const std::string& text) {
    for (const auto& item : r.Logs) {
      if (item.fmt.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(TransactionsQueryTest, TheFirstQueryBeginsWorkAndLaterStatementsFollowItsNode) {
  Connect();
  ASSERT_TRUE(coll_->Upsert("acct", json{{"n", 1}}).ok());
  std::set<int> begin_ports;
  for (int run = 0; run < 4; ++run) {
    ASSERT_EQ(fc_.Control("/_fake/reset", "{}"), 200);
    auto res = cluster_->Transactions()->Run(
        [&](TransactionAttemptContext& ctx) -> base::Error {
          auto q = ctx.Query("SELECT 1", nullptr);
          if (!q.ok()) return q.error();
          if (base::Error err = Increment(ctx, *coll_, "acct")) return err;
          auto ins = ctx.Insert(*coll_, "made" + std::to_string(run), json{{"run", run}});
          return ins.ok() ? base::Error() : ins.error();
        },
        nullptr);
    ASSERT_TRUE(res.ok()) << res.error().Message();
    EXPECT_TRUE(res->UnstagingComplete);

    const std::vector<json> sent = QueryRequests();
    std::vector<std::string> statements;
    for (const auto& b : sent) statements.push_back(b["statement"]);
    EXPECT_EQ(statements,
              (std::vector<std::string>{"BEGIN WORK", "SELECT 1", "EXECUTE __get",
                                        "EXECUTE __update", "EXECUTE __insert", "COMMIT"}));
    ASSERT_EQ(sent.size(), 6u);
    const json& begin = sent[0];
    EXPECT_FALSE(begin.contains("txid"));
    EXPECT_TRUE(begin["txdata"].is_object());
    EXPECT_EQ(begin["durability_level"], "majority");
    EXPECT_TRUE(std::regex_match(begin["txtimeout"].get<std::string>(), std::regex("[0-9]+ms")));
    EXPECT_EQ(begin["scan_consistency"], "request_plus");
    EXPECT_FALSE(begin.contains("atrcollection"));
    const std::string attempt = begin["txdata"]["id"]["atmpt"];
    for (size_t i = 1; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i]["txid"], attempt) << statements[i];
      EXPECT_EQ(sent[i]["_port"], begin["_port"]) << statements[i];
    }
    EXPECT_EQ(sent[2]["args"], (json{"default:`default`.`_default`.`_default`", "acct"}));
    EXPECT_EQ(sent[3]["txdata"]["kv"], true);
    EXPECT_TRUE(sent[3]["txdata"]["scas"].is_string());
    begin_ports.insert(begin["_port"].get<int>());
  }
  EXPECT_EQ(Read("acct"), (json{{"n", 5}}));
  EXPECT_EQ(Read("made3"), (json{{"run", 3}}));
  EXPECT_GE(begin_ports.size(), 1u);
}

TEST_F(TransactionsQueryTest, KeyValueWritesBeforeTheFirstQueryCommitWithIt) {
  Connect();
  ASSERT_TRUE(coll_->Upsert("kvfirst", json{{"n", 1}}).ok());
  auto res = cluster_->Transactions()->Run(
      [&](TransactionAttemptContext& ctx) -> base::Error {
        if (base::Error err = Increment(ctx, *coll_, "kvfirst")) return err;
        auto q = ctx.Query("SELECT 1", nullptr);
        if (!q.ok()) return q.error();
        auto ins = ctx.Insert(*coll_, "qsecond", json{{"n", 2}});
        return ins.ok() ? base::Error() : ins.error();
      },
      nullptr);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(Read("kvfirst"), (json{{"n", 2}}));
  EXPECT_EQ(Read("qsecond"), (json{{"n", 2}}));
  const json begin = QueryRequests().at(0);
  ASSERT_EQ(begin["txdata"]["mutations"].size(), 1u);
  EXPECT_EQ(begin["txdata"]["mutations"][0]["id"], "kvfirst");
}

TEST_F(TransactionsQueryTest, AChangeSinceTheReadFailsCommitAndTheRetryLandsBoth) {
  Connect();
  ASSERT_TRUE(coll_->Upsert("raced", json{{"n", 0}}).ok());
  int attempts = 0;
  auto res = cluster_->Transactions()->Run(
      [&](TransactionAttemptContext& ctx) -> base::Error {
        ++attempts;
        auto q = ctx.Query("SELECT 1", nullptr);
        if (!q.ok()) return q.error();
        auto doc = ctx.Get(*coll_, "raced");
        if (!doc.ok()) return doc.error();
        if (attempts == 1) {
          EXPECT_TRUE(coll_->Upsert("raced", json{{"n", 10}}).ok());
        }
        json v;
        if (base::Error err = doc->Content(&v)) return err;
        v["n"] = v["n"].get<int>() + 1;
        auto r = ctx.Replace(*doc, v);
        return r.ok() ? base::Error() : r.error();
      },
      nullptr);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(Read("raced"), (json{{"n", 11}}));
}

TEST_F(TransactionsQueryTest, QueryModeReadsAnswerPlainlyAndRefuseBulkReads) {
  Connect();
  ASSERT_TRUE(coll_->Upsert("there", json{{"n", 1}}).ok());
  auto res = cluster_->Transactions()->Run(
      [&](TransactionAttemptContext& ctx) -> base::Error {
        auto q = ctx.Query("SELECT 1", nullptr);
        if (!q.ok()) return q.error();
        EXPECT_TRUE(base::Is(ctx.Get(*coll_, "missing").error(), ErrDocumentNotFound));
        EXPECT_TRUE(
            base::Is(ctx.Insert(*coll_, "there", json{{"n", 2}}).error(), ErrDocumentExists));
        auto [bulk, err] = ctx.BulkGet({{coll_.get(), "there"}}, nullptr);
        EXPECT_NE(err.Message().find("the BulkGet operation is not available in query mode"),
                  std::string::npos)
            << err.Message();
        return err;
      },
      nullptr);
  ASSERT_FALSE(res.ok());
  EXPECT_NE(base::As<TransactionFailedError>(res.error()), nullptr) << res.error().Message();
  EXPECT_EQ(Read("there"), (json{{"n", 1}}));
  // The refusal forbids a retry: one BEGIN WORK only.
  int begins = 0;
  for (const auto& b : QueryRequests()) begins += b["statement"] == "BEGIN WORK";
  EXPECT_EQ(begins, 1);
}

// A document id that is not valid UTF-8 cannot travel in a query-mode
// statement: each key-value call answers an error and sends nothing.
TEST_F(TransactionsQueryTest, QueryModeKeyValueCallsRefuseAnIdThatIsNotUTF8Unsent) {
  Connect();
  ASSERT_TRUE(coll_->Upsert("there", json{{"n", 1}}).ok());
  const std::string bad("\xff\xfe\xc3");
  size_t before = 0;
  auto res = cluster_->Transactions()->Run(
      [&](TransactionAttemptContext& ctx) -> base::Error {
        auto q = ctx.Query("SELECT 1", nullptr);
        if (!q.ok()) return q.error();
        auto there = ctx.Get(*coll_, "there");
        if (!there.ok()) return there.error();
        before = QueryRequests().size();
        auto get = ctx.Get(*coll_, bad);
        EXPECT_FALSE(get.ok());
        if (!get.ok()) {
          EXPECT_NE(get.error().Message().find("failed to encode the document id"),
                    std::string::npos)
              << get.error().Message();
        }
        EXPECT_EQ(QueryRequests().size(), before);
        return base::Error();
      },
      nullptr);
  // The refused get fails the attempt, and no document changed.
  EXPECT_FALSE(res.ok());
  EXPECT_NE(before, 0u);
  EXPECT_EQ(Read("there"), (json{{"n", 1}}));
}

TEST_F(TransactionsQueryTest, ALambdaErrorRollsBackAndRollbackOfAnUnknownTxidIsSuccess) {
  Connect();
  Script({{{"statement", "ROLLBACK"},
           {"errors", {{{"code", 17004}, {"msg", "Transaction context not found"}}}}}});
  const base::Error boom = base::New("boom");
  auto res = cluster_->Transactions()->Run(
      [&](TransactionAttemptContext& ctx) -> base::Error {
        // Staged in key-value mode, then handed to the query service.
        auto ins = ctx.Insert(*coll_, "poisonq", json{{"n", -1}});
        if (!ins.ok()) return ins.error();
        auto q = ctx.Query("SELECT 1", nullptr);
        if (!q.ok()) return q.error();
        auto ins2 = ctx.Insert(*coll_, "poisonq2", json{{"n", -1}});
        if (!ins2.ok()) return ins2.error();
        return boom;
      },
      nullptr);
  ASSERT_FALSE(res.ok());
  const auto* failed = base::As<TransactionFailedError>(res.error());
  ASSERT_NE(failed, nullptr) << res.error().Message();
  EXPECT_EQ(res.error().Message(), "transaction failed | boom");
  EXPECT_FALSE(Logged(failed->Result(), "Query mode rollback failed"));
  EXPECT_TRUE(base::Is(coll_->Get("poisonq").error(), ErrDocumentNotFound));
  EXPECT_TRUE(base::Is(coll_->Get("poisonq2").error(), ErrDocumentNotFound));
  EXPECT_EQ(QueryRequests().back()["statement"], "ROLLBACK");
}

TEST_F(TransactionsQueryTest, ACommitWhoseAnswerIsLostIsAmbiguousNotFailed) {
  Connect();
  ASSERT_TRUE(coll_->Upsert("amb", json{{"n", 1}}).ok());
  Script({{{"statement", "COMMIT"}, {"applyThenDrop", true}}});
  auto res = RunIncrement("amb");
  ASSERT_FALSE(res.ok());
  EXPECT_NE(base::As<TransactionCommitAmbiguousError>(res.error()), nullptr)
      << res.error().Message();
  EXPECT_EQ(res.error().Message().rfind("transaction commit ambiguous | ", 0), 0u);
  // It was applied; only the answer was lost.
  EXPECT_EQ(Read("amb"), (json{{"n", 2}}));
}

TEST_F(TransactionsQueryTest, ACommitThatTimesOutIsAmbiguousNotExpired) {
  Connect();
  ASSERT_TRUE(coll_->Upsert("slow", json{{"n", 1}}).ok());
  Script({{{"statement", "COMMIT"}, {"stall", 5}}});
  TransactionOptions opts;
  opts.Timeout = 1s;  // the statement's own timeout, 1 s + 2 s + 1 s, ends inside the stall
  auto res = RunIncrement("slow", &opts);
  ASSERT_FALSE(res.ok());
  EXPECT_NE(base::As<TransactionCommitAmbiguousError>(res.error()), nullptr)
      << res.error().Message();
}

// The query service's own "timeout" answer is an expiry decision that
// rolls nothing back: no ROLLBACK follows the COMMIT.
TEST_F(TransactionsQueryTest, ACommitAnswered1080IsExpiredWithoutRollback) {
  Connect();
  ASSERT_TRUE(coll_->Upsert("late", json{{"n", 1}}).ok());
  Script(
      {{{"statement", "COMMIT"}, {"errors", {{{"code", 1080}, {"msg", "Timeout 1s exceeded"}}}}}});
  auto res = RunIncrement("late");
  ASSERT_FALSE(res.ok());
  EXPECT_NE(base::As<TransactionExpiredError>(res.error()), nullptr) << res.error().Message();
  EXPECT_EQ(QueryRequests().back()["statement"], "COMMIT");
  EXPECT_EQ(Read("late"), (json{{"n", 1}}));
}

// A ROLLBACK that fails, by stalling past the statement's timeout, by a
// reset or with an answered error, leaves the outcome to the application's
// own error.
TEST_F(TransactionsQueryTest, AFailedRollbackKeepsTheLambdasError) {
  Connect();
  const struct {
    const char* name;
    json script;
  } cases[] = {
      {"stalled", {{"statement", "ROLLBACK"}, {"stall", 5}}},
      {"reset", {{"statement", "ROLLBACK"}, {"close_before_headers", true}}},
      {"timed out by the service",
       {{"statement", "ROLLBACK"}, {"errors", {{{"code", 1080}, {"msg", "Timeout 1s exceeded"}}}}}},
      {"refused", {{"statement", "ROLLBACK"}, {"errors", {{{"code", 5000}, {"msg", "internal"}}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script(json::array({c.script}));
    TransactionOptions opts;
    opts.Timeout = 1s;  // the ROLLBACK's own timeout, 1 s + 2 s + 1 s, ends inside the stall
    auto res = cluster_->Transactions()->Run(
        [&](TransactionAttemptContext& ctx) -> base::Error {
          auto q = ctx.Query("SELECT 1", nullptr);
          if (!q.ok()) return q.error();
          return base::New("boom");
        },
        &opts);
    ASSERT_FALSE(res.ok());
    const auto* failed = base::As<TransactionFailedError>(res.error());
    ASSERT_NE(failed, nullptr) << res.error().Message();
    EXPECT_EQ(res.error().Message(), "transaction failed | boom");
    EXPECT_EQ(QueryRequests().back()["statement"], "ROLLBACK");
  }
}

TEST_F(TransactionsQueryTest, AnAnsweredCommitErrorKeepsItsDecision) {
  Connect();
  ASSERT_TRUE(coll_->Upsert("refused", json{{"n", 1}}).ok());
  Script({{{"statement", "COMMIT"},
           {"errors",
            {{{"code", 17007},
              {"msg", "Commit failed"},
              {"cause", {{"retry", false}, {"rollback", false}, {"raise", "failed"}}}}}}}});
  auto res = RunIncrement("refused");
  ASSERT_FALSE(res.ok());
  EXPECT_NE(base::As<TransactionFailedError>(res.error()), nullptr) << res.error().Message();
  EXPECT_EQ(Read("refused"), (json{{"n", 1}}));
}

TEST_F(TransactionsQueryTest, AsTransactionRunsTheStatementAsItsOwnTransaction) {
  Connect();
  ASSERT_EQ(fc_.Control("/_fake/query/results",
                        json{{"contains", "SELECT 42"}, {"rows", {{{"v", 42}}}}}.dump()),
            200);
  QueryOptions opts;
  opts.Adhoc = true;
  opts.AsTransaction = std::make_shared<SingleQueryTransactionOptions>();
  const int queries_before = meter_->Count("query");
  auto res = cluster_->Query("SELECT 42", &opts);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  // The outer "query" call and the statement the transaction runs each
  // record one; the transaction's own pass records nothing.
  EXPECT_EQ(meter_->Count("query"), queries_before + 2);
  ASSERT_TRUE((*res)->Next());
  json row;
  ASSERT_FALSE((*res)->Row(&row));
  EXPECT_EQ(row, (json{{"v", 42}}));
  EXPECT_FALSE((*res)->Err());
  const json sent = QueryRequests().at(0);
  EXPECT_EQ(sent["tximplicit"], true);
  EXPECT_EQ(sent["durability_level"], "majority");
  EXPECT_TRUE(sent.contains("txtimeout"));
  EXPECT_FALSE(sent.contains("txid"));
  EXPECT_EQ(QueryRequests().size(), 1u);

  // A key-value function as its own transaction.
  ASSERT_TRUE(coll_->Upsert("implicit", json{{"n", 1}}).ok());
  QueryOptions upd = opts;
  upd.PositionalParameters = std::vector<std::string>{
      R"("default:`default`.`_default`.`_default`")", R"("implicit")", R"({"n":7})", "{}"};
  auto r2 = cluster_->Query("EXECUTE __update", &upd);
  ASSERT_TRUE(r2.ok()) << r2.error().Message();
  EXPECT_EQ(Read("implicit"), (json{{"n", 7}}));

  // With a context it never starts.
  QueryOptions with_ctx = opts;
  with_ctx.Context = base::WithTimeout(base::Context::Background(), 5s).first;
  auto r3 = cluster_->Query("SELECT 42", &with_ctx);
  ASSERT_FALSE(r3.ok());
  EXPECT_NE(r3.error().Message().find("cannot use context and transactions together"),
            std::string::npos);
  EXPECT_EQ(QueryRequests().size(), 2u);
}

TEST_F(TransactionsQueryTest, ASingleQueryTransactionsErrorsAreTransactionErrors) {
  Connect();
  const struct {
    int code;
    bool unambiguous_timeout;
    bool document_exists;
  } cases[] = {{17010, true, false}, {1080, true, false}, {17012, false, true}};
  QueryOptions opts;
  opts.Adhoc = true;
  opts.AsTransaction = std::make_shared<SingleQueryTransactionOptions>();
  for (const auto& c : cases) {
    Script({{{"errors", {{{"code", c.code}, {"msg", "scripted"}}}}}});
    auto res = cluster_->Query("SELECT 1", &opts);
    ASSERT_FALSE(res.ok()) << c.code;
    EXPECT_EQ(base::Is(res.error(), ErrUnambiguousTimeout), c.unambiguous_timeout)
        << c.code << ": " << res.error().Message();
    EXPECT_EQ(base::Is(res.error(), ErrDocumentExists), c.document_exists)
        << c.code << ": " << res.error().Message();
  }
}

// A single-query write whose answer is lost or stalls after it was sent
// may have run: ambiguous, never a plain failure or an unambiguous timeout.
// A read-only statement that stalls is still an unambiguous timeout.
TEST_F(TransactionsQueryTest, ASingleQueryWriteWithoutAnAnswerIsAmbiguous) {
  Connect();
  const struct {
    const char* name;
    json script;
    bool readonly;
    bool applied;
  } cases[] = {
      {"reset after sending",
       {{"statement", "EXECUTE __update"}, {"applyThenDrop", true}},
       false,
       true},
      {"stalled", {{"statement", "EXECUTE __update"}, {"stall", 5}}, false, false},
      {"stalled read-only", {{"statement", "EXECUTE __update"}, {"stall", 5}}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(coll_->Upsert("lost", json{{"n", 1}}).ok());
    Script(json::array({c.script}));
    QueryOptions opts;
    opts.Adhoc = true;
    opts.Readonly = c.readonly;
    opts.Timeout = 1s;  // the statement's own timeout, 1 s + 2 s + 1 s, ends inside the stall
    opts.AsTransaction = std::make_shared<SingleQueryTransactionOptions>();
    opts.PositionalParameters = std::vector<std::string>{
        R"("default:`default`.`_default`.`_default`")", R"("lost")", R"({"n":7})", "{}"};
    auto res = cluster_->Query("EXECUTE __update", &opts);
    ASSERT_FALSE(res.ok());
    const base::Error& err = res.error();
    if (c.readonly) {
      EXPECT_TRUE(err == ErrUnambiguousTimeout) << err.Message();
      continue;
    }
    EXPECT_NE(base::As<TransactionCommitAmbiguousError>(err), nullptr) << err.Message();
    EXPECT_EQ(err.Message().rfind("transaction commit ambiguous | ", 0), 0u) << err.Message();
    EXPECT_FALSE(base::Is(err, ErrUnambiguousTimeout)) << err.Message();
    if (c.applied) {
      EXPECT_EQ(Read("lost"), (json{{"n", 7}})) << "it ran; only the answer was lost";
    }
  }
}

// A single-query write whose connection resets once its rows have begun
// may have run: Err and Close answer ambiguous. A read-only statement's
// broken stream is a plain failure; one reset before its first row fails
// the Query itself, ambiguous for a write.
TEST_F(TransactionsQueryTest, ASingleQueryWriteWhoseStreamBreaksIsAmbiguous) {
  Connect();
  const struct {
    const char* name;
    int cut_after_rows;
    bool readonly;
  } cases[] = {
      {"write, reset after its first row", 1, false},
      {"write, reset before its first row", 0, false},
      {"read-only, reset after its first row", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script({{{"statement", "UPDATE"},
             {"rows", {{{"n", 1}}, {{"n", 2}}}},
             {"cut_after_rows", c.cut_after_rows}}});
    QueryOptions opts;
    opts.Adhoc = true;
    opts.Readonly = c.readonly;
    opts.AsTransaction = std::make_shared<SingleQueryTransactionOptions>();
    auto res = cluster_->Query("UPDATE `default` SET n = n + 1 RETURNING n", &opts);
    base::Error err;
    if (c.cut_after_rows == 0) {
      ASSERT_FALSE(res.ok());
      err = res.error();
    } else {
      ASSERT_TRUE(res.ok()) << res.error().Message();
      EXPECT_TRUE((*res)->Next());
      EXPECT_FALSE((*res)->Next());
      err = (*res)->Err();
      base::Error closed = (*res)->Close();
      EXPECT_EQ(base::As<TransactionCommitAmbiguousError>(closed) != nullptr, !c.readonly)
          << closed.Message();
    }
    ASSERT_TRUE(err);
    if (c.readonly) {
      EXPECT_NE(base::As<TransactionFailedError>(err), nullptr) << err.Message();
      continue;
    }
    const auto* amb = base::As<TransactionCommitAmbiguousError>(err);
    ASSERT_NE(amb, nullptr) << err.Message();
    EXPECT_EQ(err.Message().rfind("transaction commit ambiguous | ", 0), 0u) << err.Message();
    EXPECT_FALSE(amb->Result().TransactionID.empty());
  }
}

// A write statement of a query-mode attempt whose answer is lost or stalls
// may have run on the node: the attempt never commits it, even when the
// application goes on past the error, and nothing of it lands. A read-only
// statement's failure leaves the attempt free to commit.
TEST_F(TransactionsQueryTest, AQueryModeWriteWithoutAnAnswerIsNeverCommitted) {
  Connect();
  const struct {
    const char* name;
    json script;
    bool readonly;
    bool return_error;
  } cases[] = {
      {"reset after sending, error ignored",
       {{"statement", "EXECUTE __update"}, {"applyThenDrop", true}},
       false,
       false},
      {"reset after sending, error returned",
       {{"statement", "EXECUTE __update"}, {"applyThenDrop", true}},
       false,
       true},
      {"stalled, error ignored", {{"statement", "EXECUTE __update"}, {"stall", 5}}, false, false},
      {"read-only reset before its answer, error ignored",
       {{"statement", "EXECUTE __update"}, {"close_before_headers", true}},
       true,
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "qlost" + std::to_string(n++);
    ASSERT_TRUE(coll_->Upsert(id, json{{"n", 1}}).ok());
    Script(json::array({c.script}));
    TransactionOptions txn;
    txn.Timeout = 1s;  // the statement's own timeout, 1 s + 2 s + 1 s, ends inside the stall
    base::Error seen;
    auto res = cluster_->Transactions()->Run(
        [&](TransactionAttemptContext& ctx) -> base::Error {
          auto q = ctx.Query("SELECT 1", nullptr);
          if (!q.ok()) return q.error();
          TransactionQueryOptions o;
          o.Readonly = c.readonly;
          o.PositionalParameters = std::vector<std::string>{
              R"("default:`default`.`_default`.`_default`")", json(id).dump(), R"({"n":7})", "{}"};
          auto r = ctx.Query("EXECUTE __update", &o);
          if (!r.ok()) seen = r.error();
          return c.return_error ? seen : base::Error();
        },
        &txn);
    if (c.readonly) {  // resent, or failed: either way the attempt commits
      EXPECT_TRUE(res.ok()) << res.error().Message();
      continue;
    }
    EXPECT_TRUE(seen) << "the statement answered";
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(base::As<TransactionCommitAmbiguousError>(res.error()), nullptr)
        << res.error().Message();
    EXPECT_EQ(Read(id), (json{{"n", 1}})) << "committed a write whose answer was lost";
    for (const json& r : QueryRequests()) {
      EXPECT_NE(r.value("statement", ""), "COMMIT") << r.dump();
    }
  }
}

// Records which attempt each hook call saw.
class RecordingHooks : public TransactionHooks {
 public:
  base::Error BeforeStagedInsert(const TransactionAttemptContext& ctx,
                                 const std::string& key) override {
    std::lock_guard<std::mutex> lock(mu_);
    seen_[key] = ctx.attemptID();
    return key == "refused" ? refusal_ : base::Error();
  }
  base::Error BeforeQuery(const TransactionAttemptContext&, const std::string& st) override {
    return st == "SELECT refused" ? refusal_ : base::Error();
  }
  std::map<std::string, std::string> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  const base::Error refusal_ = base::New("refused by hook");

 private:
  std::mutex mu_;
  std::map<std::string, std::string> seen_;
};

TEST_F(TransactionsQueryTest, HooksOfOverlappingRunsSeeTheirOwnAttempt) {
  auto hooks = std::make_shared<RecordingHooks>();
  TransactionsConfig cfg;
  cfg.Internal.Hooks = hooks;
  Connect(cfg);
  std::mutex mu;
  std::map<std::string, std::string> inserted;  // key -> attempt that staged it
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        const std::string key = "h" + std::to_string(t) + "-" + std::to_string(i);
        auto res = cluster_->Transactions()->Run(
            [&](TransactionAttemptContext& ctx) -> base::Error {
              {
                std::lock_guard<std::mutex> lock(mu);
                inserted[key] = ctx.attemptID();
              }
              std::this_thread::sleep_for(5ms);  // let the runs overlap
              auto r = ctx.Insert(*coll_, key, json{{"t", t}});
              return r.ok() ? base::Error() : r.error();
            },
            nullptr);
        if (!res.ok()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(hooks->seen(), inserted);
}

TEST_F(TransactionsQueryTest, AHookErrorReachesTheStepAndPerRunHooksWin) {
  Connect();
  auto hooks = std::make_shared<RecordingHooks>();
  TransactionOptions opts;
  opts.Internal.Hooks = hooks;
  auto res = cluster_->Transactions()->Run(
      [&](TransactionAttemptContext& ctx) -> base::Error {
        auto r = ctx.Insert(*coll_, "refused", json{{"n", 1}});
        return r.ok() ? base::Error() : r.error();
      },
      &opts);
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(base::Is(res.error(), hooks->refusal_)) << res.error().Message();
  EXPECT_TRUE(base::Is(coll_->Get("refused").error(), ErrDocumentNotFound));

  // BeforeQuery stops the statement before it is sent.
  ASSERT_EQ(fc_.Control("/_fake/reset", "{}"), 200);
  auto q = cluster_->Transactions()->Run(
      [&](TransactionAttemptContext& ctx) -> base::Error {
        auto r = ctx.Query("SELECT refused", nullptr);
        return r.ok() ? base::Error() : r.error();
      },
      &opts);
  ASSERT_FALSE(q.ok());
  EXPECT_TRUE(base::Is(q.error(), hooks->refusal_)) << q.error().Message();
  for (const auto& b : QueryRequests()) EXPECT_NE(b["statement"], "SELECT refused");

  // A run without hooks of its own is not seen by these.
  auto plain = cluster_->Transactions()->Run(
      [&](TransactionAttemptContext& ctx) -> base::Error {
        auto r = ctx.Insert(*coll_, "unhooked", json{{"n", 1}});
        return r.ok() ? base::Error() : r.error();
      },
      nullptr);
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
  EXPECT_EQ(hooks->seen().count("unhooked"), 0u);
}

// Fails the key-value commit at a chosen step.
class CommitFaults : public TransactionHooks {
 public:
  bool ambiguous = false, after_commit = false;
  base::Error AfterATRCommit(const TransactionAttemptContext&) override {
    return ambiguous ? ErrAmbiguous : base::Error();
  }
  base::Error BeforeATRCommitAmbiguityResolution(const TransactionAttemptContext&) override {
    return ErrHard;  // the entry cannot be read back
  }
  base::Error BeforeDocCommitted(const TransactionAttemptContext&, const std::string&) override {
    return after_commit ? ErrHard : base::Error();
  }
};

TEST_F(TransactionsQueryTest, KeyValueCommitAmbiguityAndFailureAfterCommitEndAsTheTableSays) {
  Connect();
  ASSERT_TRUE(coll_->Upsert("amb-kv", json{{"n", 1}}).ok());
  ASSERT_TRUE(coll_->Upsert("post-kv", json{{"n", 1}}).ok());
  auto faults = std::make_shared<CommitFaults>();
  TransactionOptions opts;
  opts.Internal.Hooks = faults;
  auto run = [&](const std::string& id) {
    return cluster_->Transactions()->Run(
        [&](TransactionAttemptContext& ctx) { return Increment(ctx, *coll_, id); }, &opts);
  };
  faults->ambiguous = true;
  auto amb = run("amb-kv");
  ASSERT_FALSE(amb.ok());
  const auto* a = base::As<TransactionCommitAmbiguousError>(amb.error());
  ASSERT_NE(a, nullptr) << amb.error().Message();
  EXPECT_EQ(amb.error().Message().rfind("transaction commit ambiguous | ", 0), 0u)
      << amb.error().Message();
  EXPECT_FALSE(a->Result().UnstagingComplete);

  faults->ambiguous = false;
  faults->after_commit = true;
  auto post = run("post-kv");
  ASSERT_TRUE(post.ok()) << post.error().Message();
  EXPECT_FALSE(post->UnstagingComplete);

  // Every run let go of what it held: the hooks are free once the caller
  // drops them (hook threads still finishing may hold them a moment).
  std::weak_ptr<CommitFaults> weak = faults;
  opts.Internal.Hooks.reset();
  faults.reset();
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!weak.expired() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(weak.expired()) << "a run kept its hooks, and with them its transaction";
}

TEST_F(TransactionsQueryTest, ABulkReplicaReadNeedsAPreferredServerGroup) {
  Connect();
  ASSERT_TRUE(coll_->Upsert("r1", json{{"n", 1}}).ok());
  auto res = cluster_->Transactions()->Run(
      [&](TransactionAttemptContext& ctx) -> base::Error {
        auto [bulk, err] =
            ctx.BulkGetReplicaFromPreferredServerGroup({{coll_.get(), "r1"}}, nullptr);
        EXPECT_NE(err.Message().find(
                      "PreferredServerGroup must have previously been set in ClusterOptions"),
                  std::string::npos)
            << err.Message();
        return err;
      },
      nullptr);
  ASSERT_FALSE(res.ok());
  EXPECT_NE(base::As<TransactionFailedError>(res.error()), nullptr);
}

TEST(TransactionCleanupAttemptTest, CarriesTheCoreRequestWithoutItsForwardCompatibility) {
  hdcore::TransactionsCleanupAttempt core;
  core.Success = true;
  core.IsReqular = true;
  core.AttemptID = "a1";
  core.AtrID = "_txn:atr-7";
  core.AtrCollectionName = "c";
  core.AtrScopeName = "s";
  core.AtrBucketName = "b";
  EXPECT_FALSE(cleanupAttemptFromCore(core).Request.has_value());

  hdcore::TransactionsCleanupRequest req;
  req.AttemptID = "a1";
  req.AtrID = "_txn:atr-7";
  req.AtrCollectionName = "c";
  req.AtrScopeName = "s";
  req.AtrBucketName = "b";
  req.Inserts = {{"c1", "s1", "b1", "ins"}};
  req.Replaces = {{"c2", "s2", "b2", "rep1"}, {"c2", "s2", "b2", "rep2"}};
  req.Removes = {{"c3", "s3", "b3", "rem"}};
  req.State = hdcore::TransactionAttemptState::Committed;
  req.ForwardCompat["CL_E"] = {};
  core.Request = req;
  const TransactionCleanupAttempt out = cleanupAttemptFromCore(core);
  EXPECT_TRUE(out.Success);
  EXPECT_TRUE(out.IsReqular);
  EXPECT_EQ(out.AttemptID, "a1");
  EXPECT_EQ(out.AtrID, "_txn:atr-7");
  EXPECT_EQ(out.AtrBucketName + "/" + out.AtrScopeName + "/" + out.AtrCollectionName, "b/s/c");
  ASSERT_TRUE(out.Request.has_value());
  const TransactionCleanupRequest& r = *out.Request;
  EXPECT_EQ(r.AttemptID, "a1");
  EXPECT_EQ(r.AtrID, "_txn:atr-7");
  EXPECT_EQ(r.AtrBucketName + "/" + r.AtrScopeName + "/" + r.AtrCollectionName, "b/s/c");
  EXPECT_EQ(r.State, 4);
  EXPECT_TRUE(r.ForwardCompat.empty());
  auto ids = [](const std::vector<TransactionDocRecord>& recs) {
    std::string out;
    for (const auto& d : recs)
      out += d.BucketName + "/" + d.ScopeName + "/" + d.CollectionName + "/" + d.ID + " ";
    return out;
  };
  EXPECT_EQ(ids(r.Inserts), "b1/s1/c1/ins ");
  EXPECT_EQ(ids(r.Replaces), "b2/s2/c2/rep1 b2/s2/c2/rep2 ");
  EXPECT_EQ(ids(r.Removes), "b3/s3/c3/rem ");
}

QueryError MakeQueryError(std::vector<uint32_t> codes, std::string text = "") {
  QueryError q;
  q.InnerError = base::New("query error");
  for (uint32_t c : codes) q.Errors.push_back({c, "m"});
  q.ErrorText = std::move(text);
  return q;
}

TEST(TransactionQueryErrorsTest, TranslationTable) {
  using hdcore::TransactionErrorReason;
  const struct {
    std::vector<uint32_t> codes;
    std::string text;
    const base::Error* plain;  // the error expected as it is, or null
    TransactionErrorReason reason;
    bool retry;
  } cases[] = {
      {{17004}, "", &ErrTransactionAttemptNotFoundOnQuery, {}, false},
      {{17012}, "", &ErrDocumentExists, {}, false},
      {{17014}, "", &ErrDocumentNotFound, {}, false},
      {{17015}, "", &ErrCasMismatch, {}, false},
      {{5000, 17014}, "", &ErrDocumentNotFound, {}, false},
      {{1065}, "", nullptr, TransactionErrorReason::ReasonFailed, false},
      {{1080}, "", nullptr, TransactionErrorReason::ReasonExpired, false},
      {{17010}, "", nullptr, TransactionErrorReason::ReasonExpired, false},
      // A cause entry decides; a mapped code in it gives its error.
      {{17999},
       R"([{"code":17999,"msg":"m","cause":{"retry":true,"rollback":true,"raise":"expired"}}])",
       nullptr,
       TransactionErrorReason::ReasonExpired,
       true},
      {{17999},
       R"([{"code":17999,"msg":"m","cause":{"raise":"bogus"}}])",
       nullptr,
       TransactionErrorReason::ReasonFailed,
       false},
      {{17012},
       R"([{"code":17012,"msg":"m","cause":{"raise":"failed"}}])",
       &ErrDocumentExists,
       {},
       false},
      // Not JSON, or no cause: the codes decide.
      {{17014}, "not json", &ErrDocumentNotFound, {}, false},
      {{17014}, R"([{"code":17014}])", &ErrDocumentNotFound, {}, false},
  };
  for (const auto& c : cases) {
    base::Error err = queryMaybeTranslateToTransactionsError(
        base::Make<QueryError>(MakeQueryError(c.codes, c.text)), nullptr);
    const std::string what = std::to_string(c.codes.back()) + " " + c.text;
    if (c.plain != nullptr) {
      EXPECT_TRUE(err == *c.plain) << what << ": " << err.Message();
      continue;
    }
    const auto* f = base::As<TransactionOperationFailedError>(err);
    ASSERT_NE(f, nullptr) << what << ": " << err.Message();
    EXPECT_EQ(f->ToRaise(), c.reason) << what;
    EXPECT_EQ(f->Retry(), c.retry) << what;
  }
  // An unmapped code is the query error itself; a time-out is expiry.
  base::Error other = base::Make<QueryError>(MakeQueryError({4000}));
  EXPECT_TRUE(queryMaybeTranslateToTransactionsError(other, nullptr) == other);
  const base::Error timed_out =
      queryMaybeTranslateToTransactionsError(base::Wrap(ErrTimeout, "slow"), nullptr);
  const auto* t = base::As<TransactionOperationFailedError>(timed_out);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->ToRaise(), TransactionErrorReason::ReasonExpired);
  EXPECT_EQ(t->ErrorClass(), hdcore::TransactionErrorClass::ErrorClassOther);
}

TEST(TransactionQueryErrorsTest, SingleQueryErrorsCarryTheTransactionID) {
  base::Error expired =
      singleQueryErrToTransactionError(base::Make<QueryError>(MakeQueryError({17010})), "txn-1");
  const auto* e = base::As<TransactionExpiredError>(expired);
  ASSERT_NE(e, nullptr) << expired.Message();
  EXPECT_EQ(e->Result().TransactionID, "txn-1");
  EXPECT_FALSE(e->Result().UnstagingComplete);
  base::Error plain = singleQueryErrToTransactionError(base::New("lost"), "txn-2");
  const auto* f = base::As<TransactionFailedError>(plain);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(plain.Message(), "transaction failed | lost");
}

TEST(TransactionQueryResultTest, RowsAreHandedOutOnceInOrder) {
  TransactionQueryResult r({R"({"a":1})", R"({"a":2})"}, QueryMetaData(), "node");
  std::string raw;
  EXPECT_TRUE(r.Row(&raw) == ErrNoResult);
  ASSERT_TRUE(r.Next());
  ASSERT_FALSE(r.Row(&raw));
  EXPECT_EQ(raw, R"({"a":1})");
  json v;
  ASSERT_FALSE(r.One(&v));  // the next unread row, not the first
  EXPECT_EQ(v, (json{{"a", 2}}));
  EXPECT_TRUE(r.One(&v) == ErrNoResult);
  EXPECT_FALSE(r.Next());
}

}  // namespace
}  // namespace hdsdk
