#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "hdcore/capture_logger_testutil.h"
#include "hdcore/transaction_cluster_testutil.h"
#include "testing/child_process.h"

namespace hdcore {
namespace {

constexpr int kATRs = 0;
constexpr int kUsers = 8;

std::unique_ptr<stdTransactionsCleaner> MakeCleaner(std::shared_ptr<Agent> agent,
                                                    uint32_t size = 10) {
  return std::make_unique<stdTransactionsCleaner>(stdTransactionsCleanerConfig{
      std::make_shared<TransactionDefaultCleanupHooks>(), size,
      [agent](const std::string& bucket) -> base::Result<TransactionBucketAgent> {
        if (bucket != "default") return base::New("no agent for bucket " + bucket);
        return TransactionBucketAgent{agent, ""};
      },
      2500ms, TransactionDurabilityLevel::None});
}

TransactionsCleanupAttempt Clean(stdTransactionsCleaner& cleaner, std::shared_ptr<Agent> agent,
                                 const TransactionsCleanupRequest& req) {
  std::promise<TransactionsCleanupAttempt> p;
  cleaner.CleanupAttempt(agent, "", req, true, [&](auto out) { p.set_value(std::move(out)); });
  return p.get_future().get();
}

// The request that an attempt's ATR entry describes, as lost cleanup would
// build it.
TransactionsCleanupRequest FromEntry(const Json& atr, const std::string& atr_id,
                                     const std::string& attempt, TransactionAttemptState state) {
  TransactionsCleanupRequest req;
  req.AttemptID = attempt;
  req.AtrID = atr_id;
  req.AtrBucketName = "default";
  req.AtrScopeName = "_default";
  req.AtrCollectionName = "_default";
  req.State = state;
  const Json& entry = atr["xattrs"]["attempts"][attempt];
  for (auto [list, name] : {std::pair{&req.Inserts, "ins"}, std::pair{&req.Replaces, "rep"},
                            std::pair{&req.Removes, "rem"}}) {
    if (!entry.contains(name)) continue;
    for (const auto& m : entry[name]) {
      list->push_back({m["col"], m["scp"], m["bkt"], m["id"]});
    }
  }
  return req;
}

class TransactionCleanupTest : public TransactionCapsTest {
 protected:
  // An attempt of `c` with a staged insert "ins", replace "rep" and remove
  // "rem", its entry marked `state`.
  std::shared_ptr<Transaction> StageAll(Client& c, const std::string& state) {
    Store(c, "rep", R"({"v":0})");
    Store(c, "rem", R"({"v":0})");
    auto t = Begin(c);
    EXPECT_TRUE(Insert(*t, c, "ins", R"({"v":1})").ok());
    auto rep = Get(*t, c, "rep");
    EXPECT_TRUE(Replace(*t, *rep, R"({"v":2})").ok());
    auto rem = Get(*t, c, "rem");
    EXPECT_TRUE(Remove(*t, *rem).ok());
    if (state != "PENDING") MarkEntry(c, *t, state);
    return t;
  }
  // The request the attempt's own client queues.
  TransactionsCleanupRequest RequestOf(Transaction& t, TransactionAttemptState state) {
    const auto a = t.Attempt();
    TransactionsCleanupRequest req;
    req.AttemptID = a.ID;
    req.AtrID = a.AtrID;
    req.AtrBucketName = a.AtrBucketName;
    req.AtrScopeName = a.AtrScopeName;
    req.AtrCollectionName = a.AtrCollectionName;
    req.State = state;
    for (const auto& m : t.GetMutations()) {
      TransactionsDocRecord rec{m.CollectionName, m.ScopeName, m.BucketName, m.Key};
      (m.OpType == TransactionStagedMutationType::Insert    ? req.Inserts
       : m.OpType == TransactionStagedMutationType::Replace ? req.Replaces
                                                            : req.Removes)
          .push_back(rec);
    }
    return req;
  }
  // An attempt of `c` that staged a replace of "held" and stays pending.
  std::shared_ptr<Transaction> Hold(Client& c) {
    Store(c, "held", R"({"v":0})");
    auto o = Begin(c);
    auto d = Get(*o, c, "held");
    EXPECT_TRUE(Replace(*o, *d, R"({"v":1})").ok());
    return o;
  }
  bool Staged(const std::string& key) {
    const Json d = Doc(kUsers, key);
    return d.contains("xattrs") && d["xattrs"].contains("txn");
  }
};

TEST_P(TransactionCleanupTest, CommittedAttemptIsRolledForwardDocByDoc) {
  auto& c = NewClient();
  auto t = StageAll(c, "COMMITTED");
  auto req = RequestOf(*t, TransactionAttemptState::Committed);
  ASSERT_EQ(req.Inserts.size(), 1u);
  const uint64_t rep_cas = Doc(kUsers, "rep")["cas"];
  const uint64_t rem_cas = Doc(kUsers, "rem")["cas"];
  auto cleaner = MakeCleaner(c.agent);
  const auto out = Clean(*cleaner, c.agent, req);
  EXPECT_TRUE(out.Success);
  EXPECT_EQ(Plain(c, "ins")->first, R"({"v":1})");
  EXPECT_EQ(Plain(c, "rep")->first, R"({"v":2})");
  EXPECT_TRUE(base::Is(Plain(c, "rem").error(), ErrDocumentNotFound));
  EXPECT_FALSE(Staged("ins"));
  EXPECT_FALSE(Staged("rep"));
  // The insert over its tombstone is an add, never a blind upsert.
  EXPECT_EQ(Requests(memd::CmdAdd, "ins").size(), 1u);
  EXPECT_TRUE(Requests(memd::CmdSet, "ins").empty());
  // Flags and binary content only where the bucket has binary attributes.
  EXPECT_EQ(Plain(c, "ins")->second, BinaryXattr() ? kJSONCommonFlags : 0u);
  EXPECT_EQ(Requests(memd::CmdSubDocMultiLookup, "rep").back()["specs"].size(),
            BinaryXattr() ? 3u : 2u);
  const auto rep_write = Requests(memd::CmdSubDocMultiMutation, "rep").back();
  EXPECT_EQ(rep_write["cas"], rep_cas);
  ASSERT_EQ(rep_write["specs"].size(), 2u);
  EXPECT_EQ(rep_write["specs"][0]["op"], memd::CmdSubDocDelete);
  EXPECT_EQ(rep_write["specs"][1]["op"], memd::CmdSet);
  EXPECT_EQ(Requests(memd::CmdDelete, "rem").back()["cas"], rem_cas);
  EXPECT_FALSE(Doc(kATRs, req.AtrID)["xattrs"]["attempts"].contains(req.AttemptID));
}

TEST_P(TransactionCleanupTest, AbortedAttemptLosesItsStagingsAndItsInsert) {
  auto& c = NewClient();
  auto t = StageAll(c, "ABORTED");
  auto req = RequestOf(*t, TransactionAttemptState::Aborted);
  auto cleaner = MakeCleaner(c.agent);
  EXPECT_TRUE(Clean(*cleaner, c.agent, req).Success);
  for (const char* k : {"ins", "rep", "rem"}) {
    EXPECT_FALSE(Staged(k)) << k;
    const auto last = Requests(memd::CmdSubDocMultiMutation, k).back();
    EXPECT_EQ(last["docflags"], 0x04) << k;
    ASSERT_EQ(last["specs"].size(), 1u) << k;
    EXPECT_EQ(last["specs"][0]["path"], "txn");
  }
  EXPECT_EQ(Plain(c, "rep")->first, R"({"v":0})");
  EXPECT_EQ(Plain(c, "rem")->first, R"({"v":0})");
  EXPECT_TRUE(base::Is(Plain(c, "ins").error(), ErrDocumentNotFound));
}

TEST_P(TransactionCleanupTest, PendingAttemptTouchesNoDocumentAndGuardsItsEntry) {
  auto& c = NewClient();
  auto t = StageAll(c, "PENDING");
  auto req = RequestOf(*t, TransactionAttemptState::Pending);
  auto cleaner = MakeCleaner(c.agent);
  const size_t doc_writes = Requests(memd::CmdSubDocMultiMutation, "rep").size();
  EXPECT_TRUE(Clean(*cleaner, c.agent, req).Success);
  EXPECT_EQ(Requests(memd::CmdSubDocMultiMutation, "rep").size(), doc_writes);
  const auto atr_write = Requests(memd::CmdSubDocMultiMutation, req.AtrID).back();
  ASSERT_EQ(atr_write["specs"].size(), 2u);
  EXPECT_EQ(atr_write["specs"][0]["op"], memd::CmdSubDocDictAdd);
  EXPECT_EQ(atr_write["specs"][0]["path"], "attempts." + req.AttemptID + ".p");
  EXPECT_EQ(atr_write["specs"][1]["path"], "attempts." + req.AttemptID);
  EXPECT_FALSE(Doc(kATRs, req.AtrID)["xattrs"]["attempts"].contains(req.AttemptID));
  // The entry gone already: still a success.
  EXPECT_TRUE(Clean(*cleaner, c.agent, req).Success);
  // An unset level took the cleaner's.
  EXPECT_EQ(Clean(*cleaner, c.agent, req).Request->DurabilityLevel,
            TransactionDurabilityLevel::None);
  // Only a missing entry counts as removed: with the whole ATR gone the
  // cleanup fails.
  DeleteOptions del;
  del.Key = memd::Bytes(req.AtrID);
  del.ScopeName = req.AtrScopeName;
  del.CollectionName = req.AtrCollectionName;
  std::promise<base::Error> deleted;
  ASSERT_TRUE(
      c.agent->Delete(del, [&](const DeleteResult*, const base::Error& e) { deleted.set_value(e); })
          .ok());
  ASSERT_FALSE(deleted.get_future().get());
  EXPECT_FALSE(Clean(*cleaner, c.agent, req).Success);
}

TEST_P(TransactionCleanupTest, ChangedOrForeignDocumentsAreLeftAlone) {
  auto& c = NewClient();
  auto t = StageAll(c, "COMMITTED");
  auto req = RequestOf(*t, TransactionAttemptState::Committed);
  // "rep"'s body changed behind the staging; "rem" now carries another
  // attempt's staging.
  MutateInOptions body;
  body.Key = memd::Bytes("rep");
  body.ScopeName = "app";
  body.CollectionName = "users";
  body.Ops = {{memd::CmdSet, 0, "", memd::Bytes(R"({"v":"changed"})")}};
  ASSERT_FALSE(Mutate(c, body));
  MutateInOptions foreign;
  foreign.Key = memd::Bytes("rem");
  foreign.ScopeName = "app";
  foreign.CollectionName = "users";
  foreign.Ops = {{memd::CmdSubDocDictSet, kSubdocFlagXattrPath, "txn.id.atmpt",
                  memd::Bytes(R"("someone-else")")}};
  ASSERT_FALSE(Mutate(c, foreign));
  auto cleaner = MakeCleaner(c.agent);
  CaptureLogger logs;
  EXPECT_TRUE(Clean(*cleaner, c.agent, req).Success);
  // The checksum skip is worth a warning: someone wrote past a staging.
  EXPECT_TRUE(logs.Has(LogWarn, "Skipping cleanup of default.app.users.rep"));
  EXPECT_FALSE(logs.Contains("Skipping cleanup of default.app.users.rem"));
  EXPECT_EQ(Plain(c, "rep")->first, R"({"v":"changed"})");
  EXPECT_TRUE(Staged("rep"));
  EXPECT_TRUE(Staged("rem"));
  EXPECT_EQ(Plain(c, "rem")->first, R"({"v":0})");
  EXPECT_EQ(Plain(c, "ins")->first, R"({"v":1})");
}

TEST_P(TransactionCleanupTest, AQueueOfTwoDropsTheThirdAndADrainReportsEveryOutcome) {
  auto& c = NewClient();
  auto t = StageAll(c, "ABORTED");
  auto good = RequestOf(*t, TransactionAttemptState::Aborted);
  auto lost = good;
  lost.AtrBucketName = "elsewhere";
  lost.AttemptID = "other";
  auto cleaner = MakeCleaner(c.agent, 2);  // no worker: only the drain takes
  EXPECT_TRUE(cleaner->AddRequest(good));
  EXPECT_TRUE(cleaner->AddRequest(lost));
  EXPECT_FALSE(cleaner->AddRequest(good));
  EXPECT_EQ(cleaner->QueueLength(), 2);
  std::vector<TransactionsCleanupAttempt> outcomes;
  cleaner->ForceCleanupQueue([&](auto got) { outcomes = std::move(got); });
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_TRUE(outcomes[0].Success);
  EXPECT_TRUE(outcomes[0].IsReqular);
  EXPECT_FALSE(outcomes[1].Success);
  EXPECT_FALSE(outcomes[1].IsReqular);
  EXPECT_EQ(outcomes[1].AttemptID, "other");
  EXPECT_EQ(cleaner->QueueLength(), 0);
  EXPECT_FALSE(Staged("rep"));
  const auto units = cleaner->GetAndResetResourceUnits();
  EXPECT_FALSE(cleaner->GetAndResetResourceUnits());
  (void)units;
  bool empty_called = false;
  cleaner->ForceCleanupQueue([&](auto got) { empty_called = got.empty(); });
  EXPECT_TRUE(empty_called);
}

// The worker goes on past a request whose bucket it cannot resolve.
TEST_P(TransactionCleanupTest, AnUnresolvableBucketFailsOnlyItsRequest) {
  auto& c = NewClient();
  auto t = StageAll(c, "ABORTED");
  auto good = RequestOf(*t, TransactionAttemptState::Aborted);
  auto lost = good;
  lost.AtrBucketName = "elsewhere";
  auto cleaner = MakeCleaner(c.agent);
  cleaner->Start();
  EXPECT_TRUE(cleaner->AddRequest(lost));
  EXPECT_TRUE(cleaner->AddRequest(good));
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (Staged("rep") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(Staged("rep"));
  cleaner->Close();
}

TEST_P(TransactionCleanupTest, AbandonedAttemptBlocksWritersOnlyThroughThePoll) {
  auto& owner = NewClient();
  auto& writer = NewClient();
  auto o = Hold(owner);
  // The owner goes away without committing or rolling back.
  auto t = Begin(writer);
  auto seen = Get(*t, writer, "held");
  const auto start = std::chrono::steady_clock::now();
  auto blocked = Replace(*t, *seen, R"({"v":2})");
  ASSERT_NE(Failed(blocked), nullptr);
  EXPECT_TRUE(Failed(blocked)->Retry());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // Cleanup of the abandoned attempt lets the next attempt through at once.
  auto cleaner = MakeCleaner(owner.agent);
  EXPECT_TRUE(
      Clean(*cleaner, owner.agent, RequestOf(*o, TransactionAttemptState::Pending)).Success);
  auto t2 = Begin(writer);
  auto again = Get(*t2, writer, "held");
  const auto start2 = std::chrono::steady_clock::now();
  ASSERT_TRUE(Replace(*t2, *again, R"({"v":2})").ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start2, 500ms);
  ASSERT_FALSE(Commit(*t2));
  EXPECT_EQ(Plain(writer, "held")->first, R"({"v":2})");
}

TEST_P(TransactionCleanupTest, ADeletedATRReleasesAWaiter) {
  auto& owner = NewClient();
  auto& writer = NewClient();
  auto o = Hold(owner);
  auto t = Begin(writer);
  auto seen = Get(*t, writer, "held");
  std::thread drop([&] {
    std::this_thread::sleep_for(300ms);
    DeleteOptions del;
    del.Key = memd::Bytes(o->Attempt().AtrID);
    std::promise<base::Error> p;
    ASSERT_TRUE(
        owner.agent->Delete(del, [&](const DeleteResult*, const base::Error& e) { p.set_value(e); })
            .ok());
    EXPECT_FALSE(p.get_future().get());
  });
  const auto start = std::chrono::steady_clock::now();
  auto through = Replace(*t, *seen, R"({"v":2})");
  drop.join();
  ASSERT_TRUE(through.ok()) << through.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);  // before the poll's bound
}

INSTANTIATE_TEST_SUITE_P(Capabilities, TransactionCleanupTest, kCapabilityRuns, CapsName);

// The child side of the tests below: what it does is in the environment.
// Disabled, so that it runs only when a parent asks for it; without
// HD_TXN_CHILD it skips.
TEST(TransactionChild, DISABLED_Run) {
  const char* role = std::getenv("HD_TXN_CHILD");
  if (role == nullptr) GTEST_SKIP() << "the child of TransactionChildTest: HD_TXN_CHILD is not set";
  auto agent = NewTestAgent(std::string("127.0.0.1:") + std::getenv("HD_TXN_KV_PORT")).value();
  const std::string file = std::getenv("HD_TXN_FILE");
  TransactionsConfig tc;
  tc.DurabilityLevel = TransactionDurabilityLevel::None;
  tc.BucketAgentProvider = [agent](const std::string&) -> base::Result<TransactionBucketAgent> {
    return TransactionBucketAgent{agent, ""};
  };
  if (std::string(role) == "resume") {
    auto mgr = InitTransactions(&tc).value();
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    auto txn = mgr->ResumeTransactionAttempt(text.str(), nullptr);
    ASSERT_TRUE(txn.ok()) << txn.error().Message();
    std::promise<base::Error> p;
    ASSERT_FALSE((*txn)->Commit([&](const base::Error& e) { p.set_value(e); }));
    const auto err = p.get_future().get();
    ASSERT_FALSE(err) << err.Message();
    std::_Exit(0);
  }
  // "crash": stage two replaces, commit, and stop dead once COMMITTED is
  // written, leaving the attempt ids behind.
  struct Freeze : TransactionDefaultHooks {
    std::string file, atr, attempt;
    void AfterATRCommit(HookCallback) override {
      std::ofstream(file) << Json{{"atr", atr}, {"attempt", attempt}}.dump();
    }
  };
  auto hooks = std::make_shared<Freeze>();
  hooks->file = file;
  tc.Internal.Hooks = hooks;
  auto mgr = InitTransactions(&tc).value();
  auto txn = mgr->BeginTransaction(nullptr).value();
  ASSERT_FALSE(txn->NewAttempt());
  for (const char* key : {"crash1", "crash2"}) {
    std::promise<base::Result<TransactionGetResult>> got, rep;
    TransactionGetOptions g;
    g.Agent = agent;
    g.ScopeName = "app";
    g.CollectionName = "users";
    g.Key = key;
    ASSERT_FALSE(txn->Get(g, [&](auto r) { got.set_value(std::move(r)); }));
    auto doc = got.get_future().get();
    ASSERT_TRUE(doc.ok());
    ASSERT_FALSE(
        txn->Replace({*doc, R"({"v":"after"})", 0}, [&](auto r) { rep.set_value(std::move(r)); }));
    ASSERT_TRUE(rep.get_future().get().ok());
  }
  hooks->atr = txn->Attempt().AtrID;
  hooks->attempt = txn->Attempt().ID;
  ASSERT_FALSE(txn->Commit([](const base::Error&) {}));
  for (;;) pause();
}

class TransactionChildTest : public TransactionClusterTest {
 protected:
  pid_t Spawn(const std::string& role, const std::string& file) {
    setenv("HD_TXN_CHILD", role.c_str(), 1);
    setenv("HD_TXN_KV_PORT", std::to_string(fc_.kv_ports()[0]).c_str(), 1);
    setenv("HD_TXN_FILE", file.c_str(), 1);
    const pid_t pid = hd_testing::SpawnChild({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                              "--gtest_filter=TransactionChild.DISABLED_Run"});
    unsetenv("HD_TXN_CHILD");
    return pid;
  }
  std::string TempFile(const std::string& name) {
    return ::testing::TempDir() + "/hd_txn_" + name + "_" + std::to_string(getpid());
  }
};

TEST_F(TransactionChildTest, AnAttemptSerializedHereCommitsInAChildProcess) {
  auto& c = NewClient();
  Store(c, "moved", R"({"v":0})");
  auto t = Begin(c);
  auto d = Get(*t, c, "moved");
  ASSERT_TRUE(Replace(*t, *d, R"({"v":"child"})").ok());
  ASSERT_TRUE(Insert(*t, c, "born", R"({"v":"new"})").ok());
  std::promise<base::Result<std::string>> p;
  ASSERT_FALSE(t->SerializeAttempt([&](auto r) { p.set_value(std::move(r)); }));
  auto text = p.get_future().get();
  ASSERT_TRUE(text.ok()) << text.error().Message();
  const Json rec = Json::parse(*text);
  ASSERT_EQ(rec["mutations"].size(), 2u);
  EXPECT_EQ(rec["mutations"][0]["type"], "REPLACE");
  EXPECT_EQ(rec["mutations"][1]["type"], "INSERT");
  EXPECT_EQ(rec["config"]["kvTimeoutMs"], 2500);
  const std::string file = TempFile("resume");
  std::ofstream(file) << *text;
  const pid_t pid = Spawn("resume", file);
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(Plain(c, "moved")->first, R"({"v":"child"})");
  EXPECT_EQ(Plain(c, "born")->first, R"({"v":"new"})");
  std::remove(file.c_str());
}

TEST_F(TransactionChildTest, AChildKilledAfterItsCommittedWriteReadsCommittedEverywhere) {
  auto& a = NewClient();
  auto& b = NewClient();
  Store(a, "crash1", R"({"v":"before"})");
  Store(a, "crash2", R"({"v":"before"})");
  const std::string file = TempFile("crash");
  std::remove(file.c_str());
  const pid_t pid = Spawn("crash", file);
  ASSERT_GT(pid, 0);
  Json ids;
  for (int i = 0; i < 1000 && ids.is_null(); ++i) {
    std::this_thread::sleep_for(10ms);
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    if (!text.str().empty()) ids = Json::parse(text.str(), nullptr, false);
  }
  ASSERT_FALSE(ids.is_null());
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  for (Client* c : {&a, &b}) {
    auto t = Begin(*c);
    auto got = GetMulti(*t, *c, {"crash1", "crash2"});
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->Values[0], R"({"v":"after"})");
    EXPECT_EQ(got->Values[1], R"({"v":"after"})");
    auto one = Get(*t, *c, "crash2");
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(one->Value, R"({"v":"after"})");
  }
  const std::string atr = ids["atr"], attempt = ids["attempt"];
  auto req = FromEntry(Doc(kATRs, atr), atr, attempt, TransactionAttemptState::Committed);
  ASSERT_EQ(req.Replaces.size(), 2u);
  auto cleaner = MakeCleaner(a.agent);
  EXPECT_TRUE(Clean(*cleaner, a.agent, req).Success);
  EXPECT_EQ(Plain(b, "crash1")->first, R"({"v":"after"})");
  EXPECT_EQ(Plain(b, "crash2")->first, R"({"v":"after"})");
  EXPECT_FALSE(Doc(kATRs, atr)["xattrs"]["attempts"].contains(attempt));
  std::remove(file.c_str());
}

TEST(TransactionResume, ARecordIsCheckedBeforeAnythingIsBuilt) {
  TransactionsConfig tc;
  auto mgr = InitTransactions(&tc).value();
  const std::string base =
      R"({"id":{"txn":"t","atmpt":"a"},"atr":{"bkt":"","scp":"","coll":"","id":""},)"
      R"("config":{"kvTimeoutMs":2500,"durabilityLevel":"NONE","numAtrs":1024},)"
      R"("state":{"timeLeftMs":1000},"mutations":[]})";
  struct Case {
    std::string from, to, message;
  } cases[] = {
      {R"("txn":"t")", R"("txn":"")", "invalid txn data - no transaction id"},
      {R"("durabilityLevel":"NONE")", R"("durabilityLevel":"")",
       "invalid txn data - no durability level"},
      {R"("durabilityLevel":"NONE")", R"("durabilityLevel":"none")",
       "invalid durability level string"},
      {R"("timeLeftMs":1000)", R"("timeLeftMs":0)",
       "invalid txn data - time left must be greater than 0"},
      {R"("kvTimeoutMs":2500)", R"("kvTimeoutMs":-1)",
       "invalid txn data - operation timeout must be greater than 0"},
      {R"("numAtrs":1024)", R"("numAtrs":1025)",
       "invalid txn data - num atrs must be greater than 0 and less than 1024"},
      {R"("atmpt":"a")", R"("atmpt":"")", "invalid txn data - no attempt id"},
      {R"("mutations":[])",
       R"("mutations":[{"bkt":"b","scp":"","coll":"","id":"k","cas":"1","type":"INSERT"},)"
       R"({"bkt":"b","scp":"","coll":"","id":"k2","cas":"","type":"INSERT"}])",
       "no bucket agent provider was specified"},
  };
  for (const auto& c : cases) {
    std::string text = base;
    text.replace(text.find(c.from), c.from.size(), c.to);
    auto txn = mgr->ResumeTransactionAttempt(text, nullptr);
    ASSERT_FALSE(txn.ok()) << c.to;
    EXPECT_EQ(txn.error().Message(), c.message) << c.to;
  }
  // The resume's own provider serves the resumed transaction's later
  // operations; the staged mutations are rebuilt through the manager's.
  std::vector<std::string> resume_asked;
  ResumeTransactionOptions opts;
  opts.BucketAgentProvider =
      [&resume_asked](const std::string& b) -> base::Result<TransactionBucketAgent> {
    resume_asked.push_back(b);
    return TransactionBucketAgent{nullptr, ""};
  };
  const std::string one_mutation =
      R"([{"bkt":"b","scp":"","coll":"","id":"k","cas":"1","type":"INSERT"}])";
  {
    std::string text = base;
    text.replace(text.find("[]"), 2, one_mutation);
    auto txn = mgr->ResumeTransactionAttempt(text, &opts);
    ASSERT_FALSE(txn.ok());
    EXPECT_EQ(txn.error().Message(), "no bucket agent provider was specified");
    EXPECT_TRUE(resume_asked.empty());
  }
  mgr->Close();

  // With a manager provider the mutations themselves are checked, in order.
  std::vector<std::string> asked;
  TransactionsConfig with_agents;
  with_agents.BucketAgentProvider =
      [&asked](const std::string& b) -> base::Result<TransactionBucketAgent> {
    asked.push_back(b);
    return TransactionBucketAgent{nullptr, "obo"};
  };
  auto served = InitTransactions(&with_agents).value();
  for (const auto& [muts, message] : std::vector<std::pair<std::string, std::string>>{
           {R"([{"bkt":"b","id":"k","cas":"1","type":"INSERT"},{"bkt":"b","id":"k2","type":"X"}])",
            "invalid staged mutation - no cas"},
           {R"([{"bkt":"b","id":"k","cas":"1","type":"insert"}])", "invalid mutation type string"},
           {R"([{"bkt":"b","id":"k","cas":"12x","type":"INSERT"}])",
            R"(parsing "12x": invalid syntax)"},
           {R"([{"bkt":"b","id":"k","cas":"-1","type":"INSERT"}])",
            R"(parsing "-1": invalid syntax)"},
           {R"([{"bkt":"b","id":"k","cas":"18446744073709551616","type":"INSERT"}])",
            R"(parsing "18446744073709551616": value out of range)"},
           {R"([{"id":"k","cas":"1","type":"INSERT"}])", "invalid staged mutation - no bucket"}}) {
    std::string text = base;
    text.replace(text.find("[]"), 2, muts);
    auto txn = served->ResumeTransactionAttempt(text, &opts);
    ASSERT_FALSE(txn.ok()) << muts;
    EXPECT_EQ(txn.error().Message(), message) << muts;
  }
  asked.clear();
  std::string text = base;
  text.replace(text.find("[]"), 2,
               R"([{"bkt":"b1","scp":"s","coll":"c","id":"k","cas":"18446744073709551615",)"
               R"("type":"REPLACE"}])");
  text.replace(text.find(R"("bkt":"")"), 8, R"("bkt":"atrs")");
  text.replace(text.find(R"("id":"")"), 7, R"("id":"_txn:atr-5")");
  auto txn = served->ResumeTransactionAttempt(text, &opts);
  ASSERT_TRUE(txn.ok()) << txn.error().Message();
  EXPECT_EQ(asked, (std::vector<std::string>{"atrs", "b1"}));
  EXPECT_TRUE(resume_asked.empty());
  served->Close();
}

}  // namespace
}  // namespace hdcore
