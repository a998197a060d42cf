#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "hdcore/capture_logger_testutil.h"
#include "hdcore/ids.h"
#include "hdcore/transaction_atr.h"
#include "hdcore/transaction_cluster_testutil.h"
#include "hdcore/transactions_await.h"
#include "hdcore/transactions_lost_cleaner.h"
#include "testing/child_process.h"

namespace hdcore {
namespace {

constexpr int kDefaultCid = 0;
constexpr int kUsersCid = 8;
const std::string kRecord = kClientRecordKey;

std::string Heartbeat(int64_t ms) {
  uint64_t ns = static_cast<uint64_t>(ms) * 1000000;
  std::string out = "0x";
  for (int i = 0; i < 8; ++i) out += fmt::format("{:02x}", (ns >> (8 * i)) & 0xFF);
  return out;
}

// The ids of table positions first, first + step, ... below `end`.
std::vector<std::string> Ids(int first, int step, int end) {
  std::vector<std::string> out;
  for (int i = first; i < end; i += step) out.push_back(atrIDForIndex(i));
  return out;
}

TEST(ClientRecords, TheShareFollowsThePlaceAmongFreshClients) {
  using namespace std::chrono;
  const int64_t now = 1'000'000'000;
  auto rec = [](int64_t hb_ms, int64_t expires = 80000) {
    return jsonClientRecord{Heartbeat(hb_ms), expires, 1024};
  };
  struct Case {
    const char* name;
    jsonClientRecords records;
    std::string me;
    int num_atrs;
    nanoseconds window;
    int n, k;
    std::vector<std::string> expired;
    std::vector<std::string> share;
    int64_t pause;
  } cases[] = {
      {"alone, no entry yet", {}, "m", 1024, 60s, 1, 0, {}, Ids(0, 1, 1024), 58},
      {"middle of three",
       {{{"a", rec(now)}, {"c", rec(now)}}},
       "b",
       1024,
       60s,
       3,
       1,
       {},
       Ids(1, 3, 1024),
       175},
      {"own stale entry still counts",
       {{{"m", rec(now - 999999)}}},
       "m",
       1024,
       60s,
       1,
       0,
       {},
       Ids(0, 1, 1024),
       58},
      {"exactly expires_ms old is expired, one younger is active",
       {{{"a", rec(now - 80000)}, {"c", rec(now - 79999)}}},
       "b",
       1024,
       60s,
       2,
       0,
       {"a"},
       Ids(0, 2, 1024),
       117},
      {"unreadable heartbeat counts as expired",
       {{{"a", {"garbage", 80000, 1024}}, {"z", {"", 80000, 1024}}}},
       "m",
       1024,
       60s,
       1,
       0,
       {"a", "z"},
       Ids(0, 1, 1024),
       58},
      {"upper case sorts first",
       {{{"Ab", rec(now)}}},
       "ab",
       1024,
       60s,
       2,
       1,
       {},
       Ids(1, 2, 1024),
       117},
      {"empty share waits a window",
       {{{"a", rec(now)}, {"b", rec(now)}}},
       "c",
       2,
       2s,
       3,
       2,
       {},
       {},
       2000},
      {"num_atrs above the table is clamped", {}, "m", 5000, 60s, 1, 0, {}, Ids(0, 1, 1024), 58},
      {"num_atrs below one is raised", {}, "m", -3, 60s, 1, 0, {}, Ids(0, 1, 1), 60000},
      {"short window pauses 1 ms", {}, "m", 1024, 500ms, 1, 0, {}, Ids(0, 1, 1024), 1},
  };
  for (const auto& c : cases) {
    const auto d = parseClientRecords(c.records, c.me, now, c.num_atrs, c.window);
    EXPECT_EQ(d.NumActiveClients, c.n) << c.name;
    EXPECT_EQ(d.IndexOfThisClient, c.k) << c.name;
    EXPECT_EQ(d.ExpiredClientIDs, c.expired) << c.name;
    EXPECT_EQ(d.NumExistingClients, c.n + static_cast<int>(c.expired.size())) << c.name;
    EXPECT_EQ(d.AtrsHandledByClient, c.share) << c.name;
    EXPECT_EQ(d.CheckAtrEveryNMillis, c.pause) << c.name;
    EXPECT_FALSE(d.OverrideActive) << c.name;
  }
  EXPECT_EQ(parseClientRecords({{{"a", rec(now)}, {"c", rec(now)}}}, "b", now, 1024, 60s)
                .AtrsHandledByClient.size(),
            341u);
}

TEST(ClientRecords, AnActiveOverrideIsReadAndAnExpiredOneIsNot) {
  const int64_t now = 5000;
  jsonClientRecords r;
  r.Override = jsonClientOverride{true, now * 1000000 + 1};
  auto d = parseClientRecords(r, "m", now, 1024, std::chrono::seconds(60));
  EXPECT_TRUE(d.OverrideEnabled);
  EXPECT_TRUE(d.OverrideActive);
  EXPECT_EQ(d.AtrsHandledByClient.size(), 1024u);
  r.Override->Expires = now * 1000000;
  EXPECT_FALSE(parseClientRecords(r, "m", now, 1024, std::chrono::seconds(60)).OverrideActive);
  auto decoded = decodeClientRecords(
      R"({"clients":{"x":{"heartbeat_ms":"0x0000000000000000","expires_ms":5,"num_atrs":7}},)"
      R"("override":{"enabled":true,"expires":9}})");
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->Clients.at("x").ExpiresMS, 5);
  EXPECT_EQ(decoded->Clients.at("x").NumATRs, 7);
  EXPECT_EQ(decoded->Override->Expires, 9);
  EXPECT_FALSE(decodeClientRecords(R"({"clients":[]})").ok());
}

TEST(ClientRecords, AnUpdateRemovesAtMostTwelveExpiredEntries) {
  std::vector<std::string> expired;
  for (int i = 0; i < 20; ++i) expired.push_back("x" + std::to_string(i));
  const auto specs = clientRecordUpdateSpecs("me", std::chrono::seconds(60), 1024, expired);
  ASSERT_EQ(specs.size(), 16u);
  EXPECT_EQ(specs[1].Value.str(), "80000");
  EXPECT_EQ(specs[15].Path, "records.clients.x11");
  EXPECT_EQ(specs[15].Op, memd::CmdSubDocDelete);
}

// Client-record hooks that fail while the client plays dead.
class DeadableHooks : public TransactionDefaultClientRecordHooks {
 public:
  std::atomic<bool> dead{false};
  void BeforeGetRecord(HookCallback cb) override { cb(dead ? base::New("dead") : base::Error()); }
  void BeforeRemoveClient(HookCallback cb) override {
    cb(dead ? base::New("dead") : base::Error());
  }
};

class LostCleanupTest : public TransactionClusterTest {
 protected:
  void TearDown() override {
    for (auto& c : cleaners_) c->Close();
    TransactionClusterTest::TearDown();
  }
  TransactionsConfig LostConfig(Client& c, std::chrono::nanoseconds window) {
    TransactionsConfig tc;
    tc.DurabilityLevel = TransactionDurabilityLevel::None;
    tc.KeyValueTimeout = 2500ms;
    tc.ExpirationTime = 15s;
    tc.CleanupWindow = window;
    tc.CleanupQueueSize = 100;
    tc.Internal.NumATRs = 1024;
    tc.Internal.CleanUpHooks = std::make_shared<TransactionDefaultCleanupHooks>();
    tc.Internal.ClientRecordHooks = std::make_shared<TransactionDefaultClientRecordHooks>();
    auto a = c.agent;
    tc.BucketAgentProvider = [a](const std::string& b) -> base::Result<TransactionBucketAgent> {
      if (b != "default") return base::New("no agent for bucket " + b);
      return TransactionBucketAgent{a, ""};
    };
    return tc;
  }
  stdLostTransactionCleaner& Lost(const TransactionsConfig& tc) {
    cleaners_.push_back(std::make_unique<stdLostTransactionCleaner>(tc));
    cleaners_.back()->Start();
    return *cleaners_.back();
  }
  // The record's clients, or an empty object.
  Json Clients(int cid = kDefaultCid) {
    const std::string text =
        fc_.Get("/_fake/kv/doc?cid=" + std::to_string(cid) + "&key=" + "_txn%3Aclient-record");
    const Json d = Json::parse(text, nullptr, false);
    if (d.is_discarded() || !d.contains("xattrs") || !d["xattrs"].contains("records") ||
        !d["xattrs"]["records"].contains("clients")) {
      return Json::object();
    }
    return d["xattrs"]["records"]["clients"];
  }
  bool Eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (cond()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return cond();
  }
  // The record updates (mutations without the add flag) in the log.
  std::vector<size_t> UpdatePositions(const Json& log, int cid = kDefaultCid) {
    std::vector<size_t> out;
    for (size_t i = 0; i < log.size(); ++i) {
      const auto& e = log[i];
      if (e["opcode"] == memd::CmdSubDocMultiMutation && e["key"] == kRecord && e["cid"] == cid &&
          e["docflags"] == 0 && e["specs"].size() >= 4) {
        out.push_back(i);
      }
    }
    return out;
  }
  base::Result<TransactionClientRecordDetails> Process(stdLostTransactionCleaner& l, Client& c,
                                                       const std::string& id) {
    base::Result<TransactionClientRecordDetails> out = base::New("no answer");
    l.ProcessClient(c.agent, "", "", "", id, [&](auto r) { out = std::move(r); });
    return out;
  }
  void AdvanceClock(int64_t ms) {
    ASSERT_EQ(fc_.Control("/_fake/kv/clock", Json{{"advanceMs", ms}}.dump()), 200);
  }
  int64_t ServerNowMs(Client& c) {
    Store(c, "clock", "{}");
    LookupInOptions o;
    o.Ops = {{memd::CmdSubDocGet, kSubdocFlagXattrPath, "$vbucket.HLC", {}}};
    o.Key = memd::Bytes("clock");
    o.ScopeName = "app";
    o.CollectionName = "users";
    auto r = txn_await::Await<LookupInResult>([&](auto cb) { return c.agent->LookupIn(o, cb); });
    EXPECT_FALSE(r.err);
    return *decodeHLCNowSecs(r.res->Ops[0].Value.view()) * 1000;
  }

  bool Staged(const std::string& key) {
    const Json d = Doc(kUsersCid, key);
    return d.contains("xattrs") && d["xattrs"].contains("txn");
  }

  std::vector<std::unique_ptr<stdLostTransactionCleaner>> cleaners_;
};

TEST_F(LostCleanupTest, AFirstPassCreatesTheRecordAndLooksUpEveryIdOnce) {
  auto& c = NewClient();
  auto& lost = Lost(LostConfig(c, 1s));
  const TransactionLostATRLocation here{"default", "", ""};
  lost.AddATRLocation(here);
  lost.AddATRLocation(here);  // one loop only
  ASSERT_EQ(lost.ATRLocations().size(), 1u);
  Json log;
  ASSERT_TRUE(Eventually([&] {
    log = Json::parse(fc_.Get("/_fake/kv/log"));
    return UpdatePositions(log).size() >= 2;
  }));
  // The record is made with the add flag, read again, then updated.
  size_t create = log.size();
  for (size_t i = 0; i < log.size() && create == log.size(); ++i) {
    if (log[i]["key"] == kRecord && log[i]["opcode"] == memd::CmdSubDocMultiMutation) create = i;
  }
  ASSERT_LT(create, log.size());
  const auto& made = log[create];
  EXPECT_EQ(made["docflags"], kSubdocDocFlagAddDoc);
  ASSERT_EQ(made["specs"].size(), 2u);
  EXPECT_EQ(made["specs"][0]["op"], memd::CmdSubDocDictAdd);
  EXPECT_EQ(made["specs"][0]["flags"], kSubdocFlagXattrPath);
  EXPECT_EQ(made["specs"][0]["path"], "records.clients");
  EXPECT_EQ(made["specs"][0]["value"], "{}");
  EXPECT_EQ(made["specs"][1]["op"], memd::CmdSet);
  EXPECT_EQ(made["specs"][1]["value"], std::string(1, '\0'));

  const auto updates = UpdatePositions(log);
  const auto& up = log[updates[0]];
  const std::string p = "records.clients." + lost.uuid() + ".";
  struct Spec {
    int op, flags;
    std::string path, value;
  };
  const std::vector<Spec> want = {{0xC8, 0x15, p + "heartbeat_ms", "\"${Mutation.CAS}\""},
                                  {0xC8, 0x04, p + "expires_ms", "21000"},
                                  {0xC8, 0x04, p + "num_atrs", "1024"},
                                  {0x01, 0x00, "", std::string(1, '\0')}};
  ASSERT_EQ(up["specs"].size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(up["specs"][i]["op"], want[i].op) << i;
    EXPECT_EQ(up["specs"][i]["flags"], want[i].flags) << i;
    EXPECT_EQ(up["specs"][i]["path"], want[i].path) << i;
    EXPECT_EQ(up["specs"][i]["value"], want[i].value) << i;
  }
  // One lookup per ATR id, in table order, between the two updates.
  std::vector<std::string> swept;
  for (size_t i = updates[0]; i < updates[1]; ++i) {
    const auto& e = log[i];
    if (e["opcode"] == memd::CmdSubDocMultiLookup && e["key"] != kRecord) {
      swept.push_back(e["key"]);
      ASSERT_EQ(e["specs"].size(), 2u);
      EXPECT_EQ(e["specs"][0]["path"], "attempts");
      EXPECT_EQ(e["specs"][1]["path"], "$vbucket.HLC");
    }
  }
  EXPECT_EQ(swept, Ids(0, 1, 1024));

  const Json rec = Doc(kDefaultCid, kRecord);
  EXPECT_EQ(rec["body"], std::string(1, '\0'));
  EXPECT_EQ(rec["flags"], 0x03000000);
  const Json me = rec["xattrs"]["records"]["clients"][lost.uuid()];
  EXPECT_EQ(me["heartbeat_ms"].get<std::string>().size(), 18u);
  EXPECT_EQ(me["expires_ms"], 21000);
  EXPECT_EQ(me["num_atrs"], 1024);

  // Close takes this client out of the record and leaves nothing running.
  const auto start = std::chrono::steady_clock::now();
  lost.Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_FALSE(Clients().contains(lost.uuid()));
  EXPECT_TRUE(lost.ATRLocations().empty());
  // The agent's own polls go on; no sub-document request does.
  auto subdoc = [&] {
    return Requests(memd::CmdSubDocMultiLookup).size() +
           Requests(memd::CmdSubDocMultiMutation).size();
  };
  const size_t after = subdoc();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(subdoc(), after);
  lost.AddATRLocation(here);
  EXPECT_TRUE(lost.ATRLocations().empty());
}

// Cleanup hooks that record when each ATR read begins and make it slow.
class SlowATRGetHooks : public TransactionDefaultCleanupHooks {
 public:
  void BeforeATRGet(const std::string&, HookCallback cb) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      starts.push_back(std::chrono::steady_clock::now());
    }
    std::this_thread::sleep_for(200ms);
    cb(base::Error());
  }
  std::vector<std::chrono::steady_clock::time_point> Starts() {
    std::lock_guard<std::mutex> lock(mu);
    return starts;
  }
  std::mutex mu;  // guards starts
  std::vector<std::chrono::steady_clock::time_point> starts;
};

// Each ATR of the share waits a whole pause first, however long the read
// before it took: 4 ids over 1.2 s pause 300 ms, and each read takes 200 ms.
TEST_F(LostCleanupTest, EachATRReadWaitsAWholePause) {
  auto& c = NewClient();
  auto tc = LostConfig(c, 1200ms);
  tc.Internal.NumATRs = 4;
  auto hooks = std::make_shared<SlowATRGetHooks>();
  tc.Internal.CleanUpHooks = hooks;
  auto& lost = Lost(tc);
  lost.AddATRLocation({"default", "", ""});
  ASSERT_TRUE(Eventually([&] { return hooks->Starts().size() >= 4; }));
  const auto starts = hooks->Starts();
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_GE(starts[i] - starts[i - 1], 490ms) << i;
  }
}

// The removal at close gives its request the whole key-value timeout: a
// reply that comes after the 500 ms of the removal still takes the client
// out of the record.
TEST_F(LostCleanupTest, ASlowRemovalAtCloseStillLands) {
  auto& c = NewClient();
  auto& lost = Lost(LostConfig(c, 60s));
  lost.AddATRLocation({"default", "", ""});
  ASSERT_TRUE(Eventually([&] { return Clients().contains(lost.uuid()); }));
  Faults(Json::array({{{"opcode", memd::CmdSubDocMultiMutation},
                       {"key", kRecord},
                       {"action", "delay"},
                       {"seconds", 1.0}}}));
  const auto start = std::chrono::steady_clock::now();
  lost.Close();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_FALSE(Clients().contains(lost.uuid()));
}

TEST_F(LostCleanupTest, ThreeClientsSplitTheIdsAndSurvivorsTakeOverAStoppedOne) {
  auto& c = NewClient();
  auto tc = LostConfig(c, 1s);
  auto dead_hooks = std::make_shared<DeadableHooks>();
  std::vector<stdLostTransactionCleaner*> all;
  for (int i = 0; i < 3; ++i) {
    auto t = tc;
    if (i == 2) t.Internal.ClientRecordHooks = dead_hooks;
    all.push_back(&Lost(t));
    all.back()->AddATRLocation({"default", "", ""});
  }
  ASSERT_TRUE(Eventually([&] { return Clients().size() == 3; }));
  std::vector<std::string> ids;
  for (auto* l : all) ids.push_back(l->uuid());
  std::sort(ids.begin(), ids.end());
  std::set<std::string> covered;
  for (auto* l : all) {
    auto d = Process(*l, c, l->uuid());
    ASSERT_TRUE(d.ok()) << d.error().Message();
    EXPECT_EQ(d->NumActiveClients, 3);
    const int k = static_cast<int>(std::find(ids.begin(), ids.end(), l->uuid()) - ids.begin());
    EXPECT_EQ(d->IndexOfThisClient, k);
    EXPECT_EQ(d->AtrsHandledByClient, Ids(k, 3, 1024));
    covered.insert(d->AtrsHandledByClient.begin(), d->AtrsHandledByClient.end());
  }
  EXPECT_EQ(covered.size(), 1024u);

  // The third stops without leaving the record.
  auto* gone = all[2];
  dead_hooks->dead = true;
  gone->Close();
  ASSERT_TRUE(Clients().contains(gone->uuid()));
  // Its entry outlives it until "expires_ms" has passed on the server clock.
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(Clients().contains(gone->uuid()));
  AdvanceClock(25000);
  ASSERT_TRUE(Eventually([&] { return !Clients().contains(gone->uuid()); }));
  ASSERT_TRUE(Eventually([&] {
    auto d = Process(*all[0], c, all[0]->uuid());
    return d.ok() && d->NumActiveClients == 2 && d->ExpiredClientIDs.empty();
  }));
  std::set<std::string> survivors;
  for (int i = 0; i < 2; ++i) {
    auto d = Process(*all[i], c, all[i]->uuid());
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->AtrsHandledByClient.size(), 512u);
    survivors.insert(d->AtrsHandledByClient.begin(), d->AtrsHandledByClient.end());
  }
  EXPECT_EQ(survivors.size(), 1024u);
}

TEST_F(LostCleanupTest, AnEntryIsLostOnlyOnceItsExpiryHasStrictlyPassed) {
  auto& c = NewClient();
  auto tc = LostConfig(c, 60s);
  stdLostTransactionCleaner lost(tc);  // not started: the test drives it
  const std::string atr = atrIDForIndex(0);
  CaptureLogger logs;
  for (int round = 0; round < 5; ++round) {
    const int64_t now = ServerNowMs(c);
    auto entry = [](int64_t tst_ms, const char* st, int exp, const char* extra = "") {
      return fmt::format(R"({{"tst":"{}","st":"{}","exp":{}{}}})", Heartbeat(tst_ms), st, exp,
                         extra);
    };
    const std::string attempts =
        "{\"a-lost\":" + entry(now - 1001, "PENDING", 1000) +
        ",\"b-edge\":" + entry(now - 1000, "PENDING", 1000) +
        ",\"c-committing\":" + entry(now - 99999, "COMMITTING", 10) +
        R"(,"d-badtst":{"tst":"0x12","st":"PENDING","exp":0})" +
        ",\"e-aborted\":" + entry(now - 99999, "ABORTED", 10, R"(,"d":"n")") + "}";
    MutateInOptions o;
    o.Key = memd::Bytes(atr);
    o.Flags = kSubdocDocFlagMkDoc;
    o.Ops = {{memd::CmdSubDocDictSet, kSubdocFlagXattrPath, "attempts", memd::Bytes(attempts)}};
    ASSERT_FALSE(Mutate(c, o));
    std::vector<TransactionsCleanupAttempt> outcomes;
    TransactionProcessATRStats stats;
    base::Error err;
    lost.ProcessATR(c.agent, "", "", "", atr, [&](auto out, auto st, const base::Error& e) {
      outcomes = std::move(out);
      stats = st;
      err = e;
    });
    if (ServerNowMs(c) != now) continue;  // the second turned meanwhile
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(stats.NumEntries, 5);
    EXPECT_EQ(stats.NumEntriesExpired, 2);
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0].AttemptID, "a-lost");
    EXPECT_TRUE(outcomes[0].Success);
    EXPECT_FALSE(outcomes[0].IsReqular);
    EXPECT_EQ(outcomes[0].Request->State, TransactionAttemptState::Pending);
    EXPECT_EQ(outcomes[0].Request->DurabilityLevel, TransactionDurabilityLevel::Majority);
    EXPECT_EQ(outcomes[0].Request->Age, 1001ms);
    EXPECT_EQ(outcomes[0].Request->AtrBucketName, "default");
    EXPECT_TRUE(outcomes[0].Request->ForwardCompat.empty());
    EXPECT_EQ(outcomes[1].AttemptID, "e-aborted");
    EXPECT_EQ(outcomes[1].Request->State, TransactionAttemptState::Aborted);
    EXPECT_EQ(outcomes[1].Request->DurabilityLevel, TransactionDurabilityLevel::None);
    EXPECT_TRUE(logs.Contains("failed to parse CAS value 0x12 for attempt d-badtst"));
    const Json left = Doc(kDefaultCid, atr)["xattrs"]["attempts"];
    EXPECT_FALSE(left.contains("a-lost"));
    EXPECT_FALSE(left.contains("e-aborted"));
    EXPECT_TRUE(left.contains("b-edge"));
    EXPECT_TRUE(left.contains("c-committing"));
    EXPECT_TRUE(left.contains("d-badtst"));

    // A missing ATR is silent; an empty one reports nothing.
    logs.Clear();
    lost.ProcessATR(c.agent, "", "", "", atrIDForIndex(1),
                    [&](auto out, auto st, const base::Error& e) {
                      EXPECT_TRUE(out.empty());
                      EXPECT_EQ(st.NumEntries, 0);
                      EXPECT_TRUE(base::Is(e, ErrDocumentNotFound)) << e.Message();
                    });
    EXPECT_FALSE(logs.Contains("failed to get atr"));
    o.Ops = {{memd::CmdSubDocDictSet, kSubdocFlagXattrPath, "attempts", memd::Bytes("{}")}};
    ASSERT_FALSE(Mutate(c, o));
    lost.ProcessATR(c.agent, "", "", "", atr, [&](auto out, auto st, const base::Error& e) {
      EXPECT_TRUE(out.empty());
      EXPECT_EQ(st.NumEntries, 0);
      EXPECT_FALSE(e);
    });
    lost.Close();
    return;
  }
  FAIL() << "the server clock never held still for a sweep";
}

TEST_F(LostCleanupTest, ManyLocationsAtStartNeverStallTheCleaner) {
  auto& c = NewClient();
  auto tc = LostConfig(c, 1s);
  tc.LostCleanupATRLocationProvider = [] {
    std::vector<TransactionLostATRLocation> locs;
    for (int i = 0; i < 25; ++i) locs.push_back({"bucket" + std::to_string(i), "", ""});
    return base::Result<std::vector<TransactionLostATRLocation>>(locs);
  };
  auto& lost = Lost(tc);
  lost.AddATRLocation({"default", "", ""});
  ASSERT_TRUE(Eventually([&] { return Clients().contains(lost.uuid()); }));
  EXPECT_EQ(lost.ATRLocations().size(), 26u);
}

TEST_F(LostCleanupTest, DamagedRecordsAreRepairedRatherThanFailingEveryPass) {
  auto& c = NewClient();
  // A record without "records".
  SetOptions o;
  o.Key = memd::Bytes(kRecord);
  o.Value = memd::Bytes(std::string(1, '\0'));
  std::promise<base::Error> stored;
  ASSERT_TRUE(
      c.agent->Set(o, [&](const StoreResult*, const base::Error& e) { stored.set_value(e); }).ok());
  ASSERT_FALSE(stored.get_future().get());
  auto& lost = Lost(LostConfig(c, 1s));
  lost.AddATRLocation({"default", "", ""});
  ASSERT_TRUE(Eventually([&] { return Clients().contains(lost.uuid()); }));
  // Another client's heartbeat that cannot be read: expired, and removed.
  MutateInOptions bad;
  bad.Key = memd::Bytes(kRecord);
  bad.Ops = {{memd::CmdSubDocDictSet, kSubdocFlagXattrPath, "records.clients.zz-bad",
              memd::Bytes(R"({"heartbeat_ms":"garbage","expires_ms":21000})")}};
  ASSERT_FALSE(Mutate(c, bad));
  ASSERT_TRUE(Eventually([&] { return !Clients().contains("zz-bad"); }));
  EXPECT_TRUE(Clients().contains(lost.uuid()));
}

TEST_F(LostCleanupTest, ADroppedCollectionEndsItsLocation) {
  auto& c = NewClient();
  auto& lost = Lost(LostConfig(c, 1s));
  lost.AddATRLocation({"default", "app", "users"});
  ASSERT_TRUE(Eventually([&] { return Clients(kUsersCid).contains(lost.uuid()); }));
  ASSERT_EQ(fc_.Control("/_fake/kv/drop", R"({"collection":"app.users"})"), 200);
  ASSERT_TRUE(Eventually([&] { return lost.ATRLocations().empty(); }));
}

// The child side of the crash test: it stages {"n": n + 1, "by": "child"}
// on four documents, writes its ids to HD_LOST_FILE and stops dead where
// HD_LOST_CHILD says: "pending" after staging, "committed" and "aborted"
// with the first two documents committed or rolled back. Disabled, so that
// it runs only when a parent asks for it; without HD_LOST_CHILD it skips.
TEST(LostCleanupChild, DISABLED_Run) {
  const char* role_env = std::getenv("HD_LOST_CHILD");
  if (role_env == nullptr) GTEST_SKIP() << "the child of LostCrashTest: HD_LOST_CHILD is not set";
  const std::string role = role_env;
  auto agent = NewTestAgent(std::string("127.0.0.1:") + std::getenv("HD_LOST_KV_PORT")).value();
  struct Freeze : TransactionDefaultHooks {
    std::string file;
    Json ids;
    std::atomic<int> docs{0};
    void Stop() { std::ofstream(file) << ids.dump(); }
    void Third(HookCallback cb) {
      if (++docs == 3) return Stop();  // never goes on
      cb(base::Error());
    }
    void BeforeDocCommitted(const std::string&, HookCallback cb) override { Third(cb); }
    void BeforeDocRolledBack(const std::string&, HookCallback cb) override { Third(cb); }
  };
  auto hooks = std::make_shared<Freeze>();
  hooks->file = std::getenv("HD_LOST_FILE");
  TransactionsConfig tc;
  tc.DurabilityLevel = TransactionDurabilityLevel::None;
  tc.ExpirationTime = 2s;
  tc.Internal.Hooks = hooks;
  tc.BucketAgentProvider = [agent](const std::string&) -> base::Result<TransactionBucketAgent> {
    return TransactionBucketAgent{agent, ""};
  };
  auto mgr = InitTransactions(&tc).value();
  auto txn = mgr->BeginTransaction(nullptr).value();
  ASSERT_FALSE(txn->NewAttempt());
  for (int i = 0; i < 4; ++i) {
    std::promise<base::Result<TransactionGetResult>> got, rep;
    TransactionGetOptions g;
    g.Agent = agent;
    g.ScopeName = "app";
    g.CollectionName = "users";
    g.Key = role + std::to_string(i);
    ASSERT_FALSE(txn->Get(g, [&](auto r) { got.set_value(std::move(r)); }));
    auto doc = got.get_future().get();
    ASSERT_TRUE(doc.ok()) << doc.error().Message();
    const int n = Json::parse(doc->Value)["n"];
    const std::string value = Json{{"n", n + 1}, {"by", "child"}}.dump();
    ASSERT_FALSE(txn->Replace({*doc, value, 0}, [&](auto r) { rep.set_value(std::move(r)); }));
    ASSERT_TRUE(rep.get_future().get().ok());
  }
  hooks->ids = Json{{"atr", txn->Attempt().AtrID}, {"attempt", txn->Attempt().ID}};
  if (role == "pending") hooks->Stop();
  if (role == "committed") {
    ASSERT_FALSE(txn->Commit([](const base::Error&) {}));
  } else if (role == "aborted") {
    ASSERT_FALSE(txn->Rollback([](const base::Error&) {}));
  }
  for (;;) pause();
}

class LostCrashTest : public LostCleanupTest {
 protected:
  pid_t Spawn(const std::string& role, const std::string& file) {
    setenv("HD_LOST_CHILD", role.c_str(), 1);
    setenv("HD_LOST_KV_PORT", std::to_string(fc_.kv_ports()[0]).c_str(), 1);
    setenv("HD_LOST_FILE", file.c_str(), 1);
    const pid_t pid = hd_testing::SpawnChild({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                              "--gtest_filter=LostCleanupChild.DISABLED_Run"});
    unsetenv("HD_LOST_CHILD");
    return pid;
  }
  Json WaitForIds(const std::string& file) {
    for (int i = 0; i < 2000; ++i) {
      std::ifstream in(file);
      std::stringstream text;
      text << in.rdbuf();
      if (!text.str().empty()) {
        Json ids = Json::parse(text.str(), nullptr, false);
        if (!ids.is_discarded()) return ids;
      }
      std::this_thread::sleep_for(10ms);
    }
    return Json();
  }
  Client& Survivor() {
    return NewClient(TransactionDurabilityLevel::None, nullptr, [](TransactionsConfig& tc) {
      tc.CleanupClientAttempts = true;
      tc.CleanupLostAttempts = true;
      tc.CleanupWindow = 1s;
    });
  }
};

TEST_F(LostCrashTest, SurvivorsCleanUpKilledClientsWithoutLostUpdatesOrDirtyReads) {
  const std::vector<std::string> roles = {"pending", "committed", "aborted"};
  std::vector<std::string> keys;
  auto& a = Survivor();
  auto& b = Survivor();
  for (const auto& role : roles) {
    for (int i = 0; i < 4; ++i) {
      keys.push_back(role + std::to_string(i));
      Store(a, keys.back(), R"({"n":0})");
    }
  }
  std::map<std::string, Json> ids;
  for (const auto& role : roles) {
    const std::string file =
        ::testing::TempDir() + "/hd_lost_" + role + "_" + std::to_string(getpid());
    std::remove(file.c_str());
    const pid_t pid = Spawn(role, file);
    ASSERT_GT(pid, 0);
    ids[role] = WaitForIds(file);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    std::remove(file.c_str());
    ASSERT_FALSE(ids[role].is_null()) << role;
  }
  EXPECT_EQ(Json::parse(Plain(a, "committed0")->first)["n"], 1);
  EXPECT_TRUE(Staged("committed2"));
  EXPECT_FALSE(Staged("aborted0"));
  EXPECT_TRUE(Staged("aborted2"));

  // The survivors count up the documents meanwhile.
  std::atomic<bool> stop{false};
  std::atomic<int> dirty{0};
  std::mutex mu;  // guards done
  std::map<std::string, int> done;
  auto work = [&](Client& c, unsigned seed) {
    std::mt19937 rng(seed);
    while (!stop) {
      const std::string key = keys[rng() % keys.size()];
      auto t = Begin(c);
      auto got = Get(*t, c, key);
      if (!got.ok()) {
        Rollback(*t);
        continue;
      }
      const Json body = Json::parse(got->Value);
      if (body.value("by", "") == "child" && key.rfind("committed", 0) != 0) ++dirty;
      const std::string next = Json{{"n", body["n"].get<int>() + 1}, {"by", "survivor"}}.dump();
      if (!Replace(*t, *got, next).ok()) {
        Rollback(*t);
        continue;
      }
      if (!Commit(*t)) {
        std::lock_guard<std::mutex> lock(mu);
        ++done[key];
      }
    }
  };
  std::thread wa(work, std::ref(a), 1), wb(work, std::ref(b), 2);
  std::this_thread::sleep_for(300ms);
  AdvanceClock(5000);  // past the children's 2 s expiry
  const auto start = std::chrono::steady_clock::now();
  auto entries_gone = [&] {
    for (const auto& [role, id] : ids) {
      const Json atr = Doc(kDefaultCid, id["atr"]);
      if (atr["xattrs"]["attempts"].contains(id["attempt"].get<std::string>())) return false;
    }
    return true;
  };
  const bool cleaned = Eventually(entries_gone, 30s);
  const auto took = std::chrono::steady_clock::now() - start;
  std::this_thread::sleep_for(1500ms);  // the freed documents get written too
  stop = true;
  wa.join();
  wb.join();
  ASSERT_TRUE(cleaned);
  EXPECT_LT(took, 10s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  EXPECT_EQ(dirty, 0);
  for (const auto& key : keys) {
    const int committed_by_child = key.rfind("committed", 0) == 0 ? 1 : 0;
    const Json body = Json::parse(Plain(a, key)->first);
    EXPECT_EQ(body["n"], committed_by_child + done[key]) << key;
    if (key.rfind("pending", 0) != 0) {
      EXPECT_FALSE(Staged(key)) << key;
    }
  }
  for (const auto& c : {&a, &b}) {
    const auto locs = c->mgr->Internal().CleanupLocations();
    ASSERT_EQ(locs.size(), 1u);
    EXPECT_EQ(locs[0].BucketName, "default");
  }
}

// The children of ResumedAttemptTest, one process each, what they do given
// by the environment; the parent steers them through files in HD_RESUME_DIR
// and reads their reports there.
//   "slow" (transaction A): stages {"v":"A"} on x2 and either on x1 or, with
//     HD_RESUME_OP=remove, a remove of x1; commits with parallel unstaging
//     and is held before it unstages x1 (writes "held", waits for "go"; with
//     HD_RESUME_EXPIRE=1 it then also waits out its 4 s expiry); reports
//     its commit in "a_result".
//   "cleaner": sweeps HD_RESUME_ATR once as the lost-attempt cleaner does;
//     reports in "cleaned".
//   "b" (transaction B): stages {"v":"B"} on x1 (an insert where x1 is gone)
//     and x2, writes "b_staged", waits for "b_finish" ("commit" or "abort")
//     and reports in "b_done".
// Disabled, so that it runs only when a parent asks for it; without
// HD_RESUME_ROLE it skips.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The JSON in `path` once it is there and whole (bounded), or null.
Json AwaitFile(const std::string& path, std::chrono::seconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    Json j = Json::parse(ReadWhole(path), nullptr, false);
    if (!j.is_discarded()) return j;
    std::this_thread::sleep_for(10ms);
  }
  return Json();
}

// Writes `j` to `path` whole: a reader never sees half of it.
void WriteFile(const std::string& path, const Json& j) {
  const std::string tmp = path + ".tmp";
  std::ofstream(tmp) << j.dump();
  std::rename(tmp.c_str(), path.c_str());
}

TEST(ResumedAttemptChild, DISABLED_Run) {
  const char* role_env = std::getenv("HD_RESUME_ROLE");
  if (role_env == nullptr)
    GTEST_SKIP() << "a child of ResumedAttemptTest: HD_RESUME_ROLE is not set";
  const std::string role = role_env;
  const std::string dir = std::getenv("HD_RESUME_DIR");
  auto agent = NewTestAgent(std::string("127.0.0.1:") + std::getenv("HD_RESUME_KV_PORT")).value();
  TransactionsConfig tc;
  tc.DurabilityLevel = TransactionDurabilityLevel::None;
  tc.KeyValueTimeout = 2500ms;
  tc.Internal.NumATRs = 1024;
  tc.Internal.CleanUpHooks = std::make_shared<TransactionDefaultCleanupHooks>();
  tc.Internal.ClientRecordHooks = std::make_shared<TransactionDefaultClientRecordHooks>();
  tc.BucketAgentProvider = [agent](const std::string&) -> base::Result<TransactionBucketAgent> {
    return TransactionBucketAgent{agent, ""};
  };
  if (role == "cleaner") {
    stdLostTransactionCleaner lost(tc);
    Json out;
    lost.ProcessATR(agent, "", "", "", std::getenv("HD_RESUME_ATR"),
                    [&](auto outcomes, auto stats, const base::Error& e) {
                      out = {{"err", e ? e.Message() : ""},
                             {"expired", stats.NumEntriesExpired},
                             {"success", !outcomes.empty() && outcomes[0].Success}};
                    });
    lost.Close();
    WriteFile(dir + "/cleaned", out);
    std::_Exit(0);
  }
  auto doc = [&](Transaction& t, const std::string& key) {
    std::promise<base::Result<TransactionGetResult>> got;
    TransactionGetOptions g;
    g.Agent = agent;
    g.ScopeName = "app";
    g.CollectionName = "users";
    g.Key = key;
    EXPECT_FALSE(t.Get(g, [&](auto r) { got.set_value(std::move(r)); }));
    return got.get_future().get();
  };
  auto store = [&](Transaction& t, const std::string& key, const std::string& value, bool remove) {
    std::promise<base::Result<TransactionGetResult>> done;
    auto cb = [&](auto r) { done.set_value(std::move(r)); };
    auto got = doc(t, key);
    if (!got.ok()) {
      TransactionInsertOptions o{agent, "", "app", "users", key, value, 0};
      EXPECT_FALSE(t.Insert(o, cb));
    } else if (remove) {
      EXPECT_FALSE(t.Remove({*got}, cb));
    } else {
      EXPECT_FALSE(t.Replace({*got, value, 0}, cb));
    }
    auto r = done.get_future().get();
    ASSERT_TRUE(r.ok()) << key << ": " << r.error().Message();
  };
  auto finish = [&](Transaction& t, bool commit) {
    std::promise<base::Error> p;
    auto cb = [&](const base::Error& e) { p.set_value(e); };
    EXPECT_FALSE(commit ? t.Commit(cb) : t.Rollback(cb));
    return p.get_future().get();
  };
  if (role == "b") {
    auto mgr = InitTransactions(&tc).value();
    auto t = mgr->BeginTransaction(nullptr).value();
    ASSERT_FALSE(t->NewAttempt());
    store(*t, "x1", R"({"v":"B"})", false);
    store(*t, "x2", R"({"v":"B"})", false);
    WriteFile(dir + "/b_staged", {{"attempt", t->Attempt().ID}});
    const Json what = AwaitFile(dir + "/b_finish");
    const auto err = finish(*t, what == "commit");
    WriteFile(dir + "/b_done", {{"err", err ? err.Message() : ""}});
    mgr->Close();
    std::_Exit(0);
  }
  // "slow"
  const bool expire = std::string(std::getenv("HD_RESUME_EXPIRE")) == "1";
  struct Hold : TransactionDefaultHooks {
    std::string dir;
    Json ids;
    std::chrono::steady_clock::time_point expired_after;
    std::vector<std::thread> waiters;  // joined before the process ends
    void Held(const std::string& key, HookCallback cb) {
      if (key != "x1") return cb(base::Error());
      WriteFile(dir + "/held", ids);
      // The wait runs on a thread of its own: a hook must not block its
      // KV task.
      waiters.emplace_back([this, cb] {
        AwaitFile(dir + "/go");
        std::this_thread::sleep_until(expired_after);
        cb(base::Error());
      });
    }
    void BeforeDocCommitted(const std::string& key, HookCallback cb) override { Held(key, cb); }
    void BeforeDocRemoved(const std::string& key, HookCallback cb) override { Held(key, cb); }
  };
  auto hooks = std::make_shared<Hold>();
  hooks->dir = dir;
  tc.ExpirationTime = expire ? 4s : 60s;
  tc.Internal.Hooks = hooks;
  tc.Internal.EnableParallelUnstaging = true;
  tc.Internal.UnstagingParallelismLimit = 1000;
  auto mgr = InitTransactions(&tc).value();
  auto t = mgr->BeginTransaction(nullptr).value();
  hooks->expired_after = std::chrono::steady_clock::now() + (expire ? 4001ms : 0ms);
  ASSERT_FALSE(t->NewAttempt());
  store(*t, "x1", R"({"v":"A"})", std::string(std::getenv("HD_RESUME_OP")) == "remove");
  store(*t, "x2", R"({"v":"A"})", false);
  hooks->ids = {{"atr", t->Attempt().AtrID}, {"attempt", t->Attempt().ID}};
  const auto err = finish(*t, true);
  const auto* failed = AsOperationFailed(err);
  WriteFile(dir + "/a_result", {{"err", err ? err.Message() : ""},
                                {"reason", failed ? failed->ToRaise() : 0},
                                {"unstagingComplete", t->Attempt().UnstagingComplete}});
  for (auto& w : hooks->waiters) w.join();
  mgr->Close();
  std::_Exit(0);
}

// How transaction B meets A's documents.
struct ResumeCase {
  const char* name;
  bool server_side;   // unstaging by the server ("subdoc.ReviveDocument")
  bool a_removes_x1;  // A's write to x1 is a remove, B's an insert
  bool b_commits;     // else B rolls back
  bool b_first;       // B finishes before A resumes
  bool a_expired;     // A's own clock has passed its expiry when it resumes
};
void PrintTo(const ResumeCase& c, std::ostream* os) { *os << c.name; }

class ResumedAttemptTest : public LostCleanupTest,
                           public ::testing::WithParamInterface<ResumeCase> {
 protected:
  ResumedAttemptTest() {
    if (!GetParam().server_side) removed_capabilities_ = {"subdoc.ReviveDocument"};
  }
  void TearDown() override {
    for (pid_t pid : pids_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
    LostCleanupTest::TearDown();
  }
  pid_t Spawn(const std::string& role, const std::map<std::string, std::string>& env = {}) {
    setenv("HD_RESUME_ROLE", role.c_str(), 1);
    setenv("HD_RESUME_KV_PORT", std::to_string(fc_.kv_ports()[0]).c_str(), 1);
    setenv("HD_RESUME_DIR", dir_.c_str(), 1);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    const pid_t pid = hd_testing::SpawnChild({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                              "--gtest_filter=ResumedAttemptChild.DISABLED_Run"},
                                             -1, STDERR_FILENO);
    unsetenv("HD_RESUME_ROLE");
    if (pid > 0) pids_.push_back(pid);
    return pid;
  }
  // Waits (bounded) for the child to end; true when it exited with 0.
  bool Exited(pid_t pid) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pids_.erase(std::find(pids_.begin(), pids_.end(), pid));
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // One document as the store holds it: its body ("" when it is gone) and
  // the attempt whose staging it carries ("" for none).
  std::pair<std::string, std::string> Stored(const std::string& key) {
    const Json d = Doc(kUsersCid, key);
    std::string body;
    if (d.contains("body") && !d.value("deleted", false)) body = d["body"];
    std::string by;
    if (d.contains("xattrs") && d["xattrs"].contains("txn")) {
      Json txn = d["xattrs"]["txn"];
      if (txn.is_string()) txn = Json::parse(txn.get<std::string>(), nullptr, false);
      by = txn.is_object() ? txn["id"].value("atmpt", "?") : "?";
    }
    return {body, by};
  }
  std::string dir_ = ::testing::TempDir() + "/hd_resume_" + std::to_string(getpid());
  std::vector<pid_t> pids_;
};

TEST_P(ResumedAttemptTest, AResumedAttemptLeavesWhatTheCleanerFinishedAndBWroteSince) {
  const auto& c = GetParam();
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_);
  auto& admin = NewClient();
  const std::string v0 = R"({"v":0})", vA = R"({"v":"A"})", vB = R"({"v":"B"})";
  Store(admin, "x1", v0);
  Store(admin, "x2", v0);
  std::string a_id, b_id;
  // The store after a step: each document's body and the attempt whose
  // staging it carries.
  auto expect = [&](const char* step, const std::string& x1, const std::string* x1_by,
                    const std::string& x2, const std::string* x2_by) {
    const auto s1 = Stored("x1"), s2 = Stored("x2");
    EXPECT_EQ(s1.first, x1) << step;
    EXPECT_EQ(s1.second, x1_by ? *x1_by : "") << step;
    EXPECT_EQ(s2.first, x2) << step;
    EXPECT_EQ(s2.second, x2_by ? *x2_by : "") << step;
  };

  // A commits and is held before x1; x2 is unstaged meanwhile.
  ASSERT_GT(Spawn("slow", {{"HD_RESUME_OP", c.a_removes_x1 ? "remove" : "replace"},
                           {"HD_RESUME_EXPIRE", c.a_expired ? "1" : "0"}}),
            0);
  const Json held = AwaitFile(dir_ + "/held");
  ASSERT_FALSE(held.is_null()) << "A was never held";
  a_id = held["attempt"];
  ASSERT_TRUE(Eventually([&] { return Stored("x2") == std::make_pair(vA, std::string()); }));
  expect("A held", v0, &a_id, vA, nullptr);
  ASSERT_EQ(Doc(kDefaultCid, held["atr"])["xattrs"]["attempts"][a_id]["st"], "COMMITTED");

  // Past A's expiry by the server's clock, another process's cleaner
  // finishes x1 and removes A's entry.
  AdvanceClock(62000);  // the server's clock counts whole seconds
  const pid_t cleaner = Spawn("cleaner", {{"HD_RESUME_ATR", held["atr"]}});
  ASSERT_GT(cleaner, 0);
  ASSERT_TRUE(Exited(cleaner));
  const Json cleaned = AwaitFile(dir_ + "/cleaned", 1s);
  EXPECT_EQ(cleaned["expired"], 1) << cleaned.dump();
  EXPECT_EQ(cleaned["success"], true) << cleaned.dump();
  const std::string x1_after_a = c.a_removes_x1 ? "" : vA;
  expect("cleaned", x1_after_a, nullptr, vA, nullptr);
  EXPECT_FALSE(Doc(kDefaultCid, held["atr"])["xattrs"]["attempts"].contains(a_id));

  // B stages both documents: nothing of A's is staged on them any more.
  ASSERT_GT(Spawn("b"), 0);
  const Json b_staged = AwaitFile(dir_ + "/b_staged");
  ASSERT_FALSE(b_staged.is_null()) << "B never staged";
  b_id = b_staged["attempt"];
  expect("B staged", x1_after_a, &b_id, vA, &b_id);

  auto finish_b = [&] {
    WriteFile(dir_ + "/b_finish", c.b_commits ? "commit" : "abort");
    const Json done = AwaitFile(dir_ + "/b_done");
    ASSERT_FALSE(done.is_null()) << "B never finished";
    EXPECT_EQ(done["err"], "");
    if (c.b_commits) {
      expect("B committed", vB, nullptr, vB, nullptr);
    } else {
      expect("B rolled back", x1_after_a, nullptr, vA, nullptr);
    }
  };
  auto resume_a = [&](const char* step, const std::string* x1_by, const std::string* x2_by) {
    const auto x1 = Stored("x1").first, x2 = Stored("x2").first;
    WriteFile(dir_ + "/go", "go");
    const Json a = AwaitFile(dir_ + "/a_result");
    ASSERT_FALSE(a.is_null()) << "A never finished";
    // A committed; the cleaner finished its unstaging.
    EXPECT_EQ(a["err"], "") << step;
    EXPECT_EQ(a["unstagingComplete"], false) << step;
    expect(step, x1, x1_by, x2, x2_by);
  };
  if (c.b_first) {
    finish_b();
    resume_a("A resumed after B", nullptr, nullptr);
  } else {
    resume_a("A resumed", &b_id, &b_id);
    finish_b();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ResumedAttemptTest,
    ::testing::Values(
        ResumeCase{"ServerSideBAborts", true, false, false, false, false},
        ResumeCase{"ServerSideBAbortsAExpired", true, false, false, false, true},
        ResumeCase{"ServerSideBCommitsLater", true, false, true, false, false},
        ResumeCase{"ServerSideBCommitsLaterAExpired", true, false, true, false, true},
        ResumeCase{"ClientSideBCommitsLater", false, false, true, false, false},
        ResumeCase{"ClientSideBCommitsLaterAExpired", false, false, true, false, true},
        ResumeCase{"ARemovesX1AfterBCommitted", true, true, true, true, false},
        ResumeCase{"ARemovesX1AfterBCommittedAExpired", true, true, true, true, true}),
    [](const ::testing::TestParamInfo<ResumeCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hdcore
