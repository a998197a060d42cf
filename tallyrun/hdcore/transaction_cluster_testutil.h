#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "hdcore/agent.h"
#include "hdcore/error_records.h"
#include "hdcore/errors.h"
#include "hdcore/memd/codes.h"
#include "hdcore/transactions_manager.h"
#include "testing/fake_cluster.h"

// The fixture of the transaction tests on the fake cluster: clients with
// their own managers, and helpers that wait for one operation.
namespace hdcore {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Reaches into an attempt where no public path leads.
class transactionAttemptTestPeer {
 public:
  static void SetATR(transactionAttempt& a, std::shared_ptr<Agent> agent, std::string key) {
    a.atrAgent_ = std::move(agent);
    a.atrKey_ = std::move(key);
    a.state_ = TransactionAttemptState::Pending;
  }
  static void AddStaged(transactionAttempt& a, transactionStagedMutation m) {
    a.stagedMutations_.push_back(std::move(m));
  }
  static void Aborted(transactionAttempt& a, transactionAttempt::ErrorCallback cb) {
    a.setATRAbortedLocked(std::move(cb));
  }
};

class StaticAuth : public AuthProvider {
 public:
  base::Result<std::vector<UserPassPair>> Credentials(const AuthCredsRequest&) override {
    return std::vector<UserPassPair>{{"user", "pa55word"}};
  }
  bool SupportsNonTLS() override { return true; }
  bool SupportsTLS() override { return true; }
};

// An agent of the bucket "default" on the fake cluster's KV node at
// `kv_address`, with collections, as every client of these tests uses.
inline base::Result<std::shared_ptr<Agent>> NewTestAgent(const std::string& kv_address) {
  AgentConfig cfg;
  cfg.BucketName = "default";
  cfg.SeedConfig.MemdAddrs = {kv_address};
  cfg.SecurityConfig.Auth = std::make_shared<StaticAuth>();
  cfg.SecurityConfig.AuthMechanisms = {"PLAIN"};
  cfg.IoConfig.UseCollections = true;
  return Agent::New(cfg);
}

// Runs a hook's step through a test function, which must call back (it
// runs on an I/O task, so it must not block).
class ScriptedHooks : public TransactionDefaultHooks {
 public:
  std::function<void(HookCallback)> before_removing_doc;
  void BeforeRemovingDocDuringStagedInsert(const std::string& key, HookCallback cb) override {
    if (!before_removing_doc) return cb(base::Error());
    before_removing_doc(std::move(cb));
  }
};

// One client: its agent and transactions manager.
struct Client {
  std::shared_ptr<Agent> agent;
  std::shared_ptr<TransactionsManager> mgr;
};

class TransactionClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hd_testing::FakeCluster::Options o;
    o.config_json = fmt::format(
        R"({{"kv": {{"bucket": "default", "nodes": [{{"host": "127.0.0.1"}}],
        "numVBuckets": 16, "users": {{"user": "pa55word"}}, "collections": {{"app.users": 8}},
        "removeCapabilities": {}}}}})",
        Json(removed_capabilities_).dump());
    ASSERT_TRUE(fc_.Start(o)) << fc_.error();
  }
  void TearDown() override {
    for (auto& c : clients_) {
      c.mgr->Close();
      c.agent->Close();
    }
  }
  Client& NewClient(TransactionDurabilityLevel level = TransactionDurabilityLevel::None,
                    std::shared_ptr<TransactionHooks> hooks = nullptr,
                    const std::function<void(TransactionsConfig&)>& tweak = nullptr) {
    auto agent = NewTestAgent("127.0.0.1:" + std::to_string(fc_.kv_ports()[0]));
    EXPECT_TRUE(agent.ok()) << agent.error().Message();
    TransactionsConfig tc;
    tc.DurabilityLevel = level;
    tc.KeyValueTimeout = 2500ms;
    tc.ExpirationTime = 15s;
    tc.Internal.Hooks = std::move(hooks);
    auto a = *agent;
    tc.BucketAgentProvider = [a](const std::string&) -> base::Result<TransactionBucketAgent> {
      return TransactionBucketAgent{a, ""};
    };
    if (tweak) tweak(tc);
    clients_.push_back({a, InitTransactions(&tc).value()});
    return clients_.back();
  }
  std::shared_ptr<Transaction> Begin(Client& c) {
    auto txn = c.mgr->BeginTransaction(nullptr).value();
    EXPECT_FALSE(txn->NewAttempt());
    return txn;
  }

  template <typename Start>
  base::Result<TransactionGetResult> Wait(Start start) {
    auto p = std::make_shared<std::promise<base::Result<TransactionGetResult>>>();
    auto f = p->get_future();
    auto err = start([p](base::Result<TransactionGetResult> r) { p->set_value(std::move(r)); });
    if (err) return err;
    if (f.wait_for(20s) != std::future_status::ready) return base::New("no answer");
    return f.get();
  }
  base::Result<TransactionGetResult> Get(Transaction& t, Client& c, const std::string& key,
                                         bool no_ryow = false) {
    TransactionGetOptions o;
    o.Agent = c.agent;
    o.ScopeName = "app";
    o.CollectionName = "users";
    o.Key = key;
    o.NoRYOW = no_ryow;
    return Wait([&](auto cb) { return t.Get(o, cb); });
  }
  base::Result<TransactionGetResult> Insert(Transaction& t, Client& c, const std::string& key,
                                            const std::string& value) {
    TransactionInsertOptions o;
    o.Agent = c.agent;
    o.ScopeName = "app";
    o.CollectionName = "users";
    o.Key = key;
    o.Value = value;
    return Wait([&](auto cb) { return t.Insert(o, cb); });
  }
  base::Result<TransactionGetResult> Replace(Transaction& t, const TransactionGetResult& doc,
                                             const std::string& value) {
    TransactionReplaceOptions o{doc, value, 0};
    return Wait([&](auto cb) { return t.Replace(o, cb); });
  }
  base::Result<TransactionGetResult> Remove(Transaction& t, const TransactionGetResult& doc) {
    TransactionRemoveOptions o{doc};
    return Wait([&](auto cb) { return t.Remove(o, cb); });
  }

  base::Error WaitErr(const std::function<base::Error(transactionAttempt::ErrorCallback)>& start) {
    auto p = std::make_shared<std::promise<base::Error>>();
    auto f = p->get_future();
    if (auto err = start([p](const base::Error& e) { p->set_value(e); })) return err;
    if (f.wait_for(30s) != std::future_status::ready) return base::New("no answer");
    return f.get();
  }
  base::Error Commit(Transaction& t) {
    return WaitErr([&](auto cb) { return t.Commit(cb); });
  }
  base::Error Rollback(Transaction& t) {
    return WaitErr([&](auto cb) { return t.Rollback(cb); });
  }
  base::Result<TransactionGetMultiResult> GetMulti(
      Transaction& t, Client& c, const std::vector<std::string>& keys,
      TransactionGetMultiMode mode = TransactionGetMultiMode::GetMultiDefault) {
    TransactionGetMultiOptions o;
    for (const auto& k : keys) o.Specs.push_back({c.agent, "app", "users", k});
    o.Mode = mode;
    auto p = std::make_shared<std::promise<base::Result<TransactionGetMultiResult>>>();
    auto f = p->get_future();
    auto err = t.GetMulti(
        o, [p](base::Result<TransactionGetMultiResult> r) { p->set_value(std::move(r)); });
    if (err) return err;
    if (f.wait_for(30s) != std::future_status::ready) return base::New("no answer");
    return f.get();
  }
  // A plain get's body and flags, or its error.
  base::Result<std::pair<std::string, uint32_t>> Plain(Client& c, const std::string& key) {
    GetOptions o;
    o.Key = memd::Bytes(key);
    o.ScopeName = "app";
    o.CollectionName = "users";
    auto p = std::make_shared<std::promise<base::Result<std::pair<std::string, uint32_t>>>>();
    auto f = p->get_future();
    auto op = c.agent->Get(o, [p](const GetResult* r, const base::Error& e) {
      if (e) return p->set_value(e);
      p->set_value(std::make_pair(r->Value.str(), r->Flags));
    });
    if (!op.ok()) return op.error();
    return f.get();
  }
  // Adds one-shot faults to the fake's KV service.
  void Faults(const Json& faults) {
    ASSERT_EQ(fc_.Control("/_fake/kv/faults", Json{{"faults", faults}}.dump()), 200);
  }

  // A plain KV write of a committed document.
  void Store(Client& c, const std::string& key, const std::string& value) {
    SetOptions o;
    o.Key = memd::Bytes(key);
    o.ScopeName = "app";
    o.CollectionName = "users";
    o.Value = memd::Bytes(value);
    o.Flags = 0x02000000;
    auto p = std::make_shared<std::promise<base::Error>>();
    auto f = p->get_future();
    ASSERT_TRUE(
        c.agent->Set(o, [p](const StoreResult*, const base::Error& e) { p->set_value(e); }).ok());
    ASSERT_FALSE(f.get());
  }
  base::Error PlainGet(Client& c, const std::string& key) {
    GetOptions o;
    o.Key = memd::Bytes(key);
    o.ScopeName = "app";
    o.CollectionName = "users";
    auto p = std::make_shared<std::promise<base::Error>>();
    auto f = p->get_future();
    EXPECT_TRUE(
        c.agent->Get(o, [p](const GetResult*, const base::Error& e) { p->set_value(e); }).ok());
    return f.get();
  }
  // Sets an attempt's ATR entry state, as the commit of another client
  // would.
  void MarkEntry(Client& c, Transaction& t, const std::string& state) {
    const auto a = t.Attempt();
    MutateInOptions o;
    o.Key = memd::Bytes(a.AtrID);
    o.Ops = {{memd::CmdSubDocDictSet, kSubdocFlagXattrPath, "attempts." + a.ID + ".st",
              memd::Bytes("\"" + state + "\"")}};
    auto p = std::make_shared<std::promise<base::Error>>();
    auto f = p->get_future();
    ASSERT_TRUE(
        c.agent->MutateIn(o, [p](const MutateInResult*, const base::Error& e) { p->set_value(e); })
            .ok());
    const auto err = f.get();
    ASSERT_FALSE(err) << err.Message();
  }
  base::Error Mutate(Client& c, MutateInOptions o) {
    auto p = std::make_shared<std::promise<base::Error>>();
    auto f = p->get_future();
    auto op =
        c.agent->MutateIn(o, [p](const MutateInResult*, const base::Error& e) { p->set_value(e); });
    if (!op.ok()) return op.error();
    return f.get();
  }
  Json Doc(int cid, const std::string& key) {
    std::string escaped;
    for (unsigned char ch : key) {
      if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.') {
        escaped += static_cast<char>(ch);
      } else {
        escaped += fmt::format("%{:02X}", ch);
      }
    }
    return Json::parse(fc_.Get("/_fake/kv/doc?cid=" + std::to_string(cid) + "&key=" + escaped));
  }
  std::vector<Json> Requests(int opcode, const std::string& key = "") {
    std::vector<Json> out;
    for (const auto& e : Json::parse(fc_.Get("/_fake/kv/log"))) {
      if (e["opcode"] == opcode && (key.empty() || e["key"] == key)) out.push_back(e);
    }
    return out;
  }

  std::vector<std::string> removed_capabilities_;  // set before SetUp
  hd_testing::FakeCluster fc_;
  std::deque<Client> clients_;  // references stay valid as it grows
};

// The server capabilities a run leaves out.
struct Caps {
  const char* name;
  std::vector<std::string> removed;
};

// The fixture run once per server: with and without revive and binary
// attributes.
class TransactionCapsTest : public TransactionClusterTest,
                            public ::testing::WithParamInterface<Caps> {
 protected:
  TransactionCapsTest() { removed_capabilities_ = GetParam().removed; }
  bool Revive() const { return !Removed("subdoc.ReviveDocument"); }
  bool BinaryXattr() const { return !Removed("subdoc.BinaryXattr"); }
  bool Removed(const std::string& cap) const {
    const auto& r = GetParam().removed;
    return std::find(r.begin(), r.end(), cap) != r.end();
  }
};

inline const auto kCapabilityRuns =
    ::testing::Values(Caps{"all", {}}, Caps{"noRevive", {"subdoc.ReviveDocument"}},
                      Caps{"noBinaryXattr", {"subdoc.BinaryXattr"}},
                      Caps{"neither", {"subdoc.ReviveDocument", "subdoc.BinaryXattr"}});
inline std::string CapsName(const ::testing::TestParamInfo<Caps>& info) { return info.param.name; }

inline const TransactionOperationFailedError* Failed(const base::Result<TransactionGetResult>& r) {
  return r.ok() ? nullptr : AsOperationFailed(r.error());
}

}  // namespace hdcore
