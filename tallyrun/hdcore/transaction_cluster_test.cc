#include <gtest/gtest.h>

#include "hdcore/transaction_cluster_testutil.h"

namespace hdcore {
namespace {

TEST_F(TransactionClusterTest, FirstWriteMakesTheEntryPendingThenStagesATombstone) {
  auto& c = NewClient();
  auto txn = Begin(c);
  auto ins = Insert(*txn, c, "key", R"({ "n" : 1 })");
  ASSERT_TRUE(ins.ok()) << ins.error().Message();
  EXPECT_NE(ins->Cas, 0u);
  EXPECT_TRUE(ins->Value.empty());

  std::vector<Json> muts = Requests(memd::CmdSubDocMultiMutation);
  ASSERT_EQ(muts.size(), 2u);
  const auto& pending = muts[0];
  EXPECT_EQ(pending["key"], "_txn:atr-656-#828");
  EXPECT_EQ(pending["cid"], 0);
  EXPECT_EQ(pending["docflags"], kSubdocDocFlagMkDoc);
  EXPECT_EQ(pending["frames"], "");  // durability NONE sends no frame
  const std::string entry = "attempts." + txn->Attempt().ID + ".";
  struct Spec {
    int op, flags;
    std::string path, value;
  };
  // Sent xattrs first: the body spec moves behind them.
  const std::vector<Spec> want = {
      {0xC7, 0x15, entry + "tst", "\"${Mutation.CAS}\""},
      {0xC7, 0x05, entry + "tid", "\"" + txn->ID() + "\""},
      {0xC7, 0x05, entry + "st", "\"PENDING\""},
      {0xC7, 0x05, entry + "exp", ""},
      {0xC7, 0x05, entry + "d", "\"n\""},
      {0x01, 0x00, "", std::string(1, '\0')},
  };
  ASSERT_EQ(pending["specs"].size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& got = pending["specs"][i];
    EXPECT_EQ(got["op"], want[i].op) << i;
    EXPECT_EQ(got["flags"], want[i].flags) << i;
    EXPECT_EQ(got["path"], want[i].path) << i;
    if (!want[i].value.empty()) {
      EXPECT_EQ(got["value"], want[i].value) << i;
    }
  }
  const int exp_ms = std::stoi(pending["specs"][3]["value"].get<std::string>());
  EXPECT_GT(exp_ms, 14000);
  EXPECT_LE(exp_ms, 15000);

  const auto& staged = muts[1];
  EXPECT_EQ(staged["key"], "key");
  EXPECT_EQ(staged["cid"], 8);
  EXPECT_EQ(staged["cas"], 0);
  EXPECT_EQ(staged["docflags"], 0x0E);
  ASSERT_EQ(staged["specs"].size(), 2u);
  EXPECT_EQ(staged["specs"][0]["op"], 0xC7);
  EXPECT_EQ(staged["specs"][0]["flags"], 0x05);
  const Json txn_json = Json::parse(staged["specs"][0]["value"].get<std::string>());
  EXPECT_EQ(txn_json["op"]["stgd"], Json::parse(R"({"n":1})"));
  EXPECT_EQ(txn_json["atr"]["id"], "_txn:atr-656-#828");
  EXPECT_EQ(staged["specs"][1]["value"], "\"${Mutation.value_crc32c}\"");

  // What the server holds: a tombstone with the staged record, and the
  // entry with the macros expanded.
  const Json doc = Doc(8, "key");
  EXPECT_TRUE(doc["deleted"]);
  EXPECT_EQ(doc["body"], "");
  EXPECT_EQ(doc["xattrs"]["txn"]["op"]["crc32"], "0x00000000");
  const Json atr = Doc(0, "_txn:atr-656-#828");
  const auto& e = atr["xattrs"]["attempts"][txn->Attempt().ID];
  EXPECT_EQ(e["st"], "PENDING");
  EXPECT_EQ(e["tst"].get<std::string>().size(), 18u);
  EXPECT_TRUE(base::Is(PlainGet(c, "key"), ErrDocumentNotFound));

  EXPECT_EQ(txn->Attempt().State, TransactionAttemptState::Pending);
  ASSERT_EQ(txn->GetMutations().size(), 1u);
  EXPECT_EQ(txn->GetMutations()[0].Cas, ins->Cas);

  // Own writes read back, or not.
  auto own = Get(*txn, c, "key");
  ASSERT_TRUE(own.ok()) << own.error().Message();
  EXPECT_EQ(own->Value, R"({"n":1})");
  EXPECT_EQ(own->Flags, 0x02000000u);
  EXPECT_FALSE(own->Meta);
  auto past = Get(*txn, c, "key", true);
  ASSERT_FALSE(past.ok());
  EXPECT_TRUE(base::Is(past.error(), ErrDocumentNotFound));
  EXPECT_EQ(past.error().Message(), "doc was a tombstone: document not found");
  EXPECT_TRUE(txn->CanCommit());

  // A second insert of the same key is a plain error; the attempt goes on.
  auto again = Insert(*txn, c, "key", "{}");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(Failed(again), nullptr);
  EXPECT_TRUE(base::Is(again.error(), ErrDocumentExists));
  EXPECT_TRUE(txn->CanCommit());
}

TEST_F(TransactionClusterTest, ReplaceAndRemoveStageUnderTheReadCasAndLeaveTheBody) {
  auto& c = NewClient();
  Store(c, "a", R"({"v":"a0"})");
  Store(c, "b", R"({"v":"b0"})");
  auto txn = Begin(c);
  auto a = Get(*txn, c, "a");
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_EQ(a->Value, R"({"v":"a0"})");
  EXPECT_FALSE(a->Meta);
  auto rep = Replace(*txn, *a, R"({"v":"a1"})");
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  auto b = Get(*txn, c, "b");
  ASSERT_TRUE(b.ok());
  auto rem = Remove(*txn, *b);
  ASSERT_TRUE(rem.ok()) << rem.error().Message();

  auto staging = Requests(memd::CmdSubDocMultiMutation, "a");
  ASSERT_EQ(staging.size(), 1u);
  EXPECT_EQ(staging[0]["cas"], a->Cas);
  EXPECT_EQ(staging[0]["docflags"], kSubdocDocFlagAccessDeleted);
  ASSERT_EQ(staging[0]["specs"].size(), 5u);
  EXPECT_EQ(staging[0]["specs"][2]["path"], "txn.restore.CAS");
  auto removing = Requests(memd::CmdSubDocMultiMutation, "b");
  ASSERT_EQ(removing.size(), 1u);
  EXPECT_EQ(removing[0]["cas"], b->Cas);
  EXPECT_EQ(removing[0]["extras"], "04");  // no user flags
  const Json removed = Json::parse(removing[0]["specs"][0]["value"].get<std::string>());
  EXPECT_FALSE(removed["id"].contains("op"));
  EXPECT_EQ(removed["aux"], Json::object());

  const Json doc_a = Doc(8, "a");
  EXPECT_EQ(doc_a["body"], R"({"v":"a0"})");
  EXPECT_EQ(doc_a["xattrs"]["txn"]["op"]["type"], "replace");
  EXPECT_EQ(doc_a["xattrs"]["txn"]["restore"]["exptime"], 0);
  EXPECT_EQ(doc_a["xattrs"]["txn"]["restore"]["CAS"].get<std::string>().size(), 18u);
  EXPECT_EQ(Doc(8, "b")["body"], R"({"v":"b0"})");

  // Read your own writes: the replace's content, the remove as missing.
  auto a_again = Get(*txn, c, "a");
  ASSERT_TRUE(a_again.ok());
  EXPECT_EQ(a_again->Value, R"({"v":"a1"})");
  EXPECT_TRUE(base::Is(Get(*txn, c, "b").error(), ErrDocumentNotFound));
  auto b_past = Get(*txn, c, "b", true);
  ASSERT_TRUE(b_past.ok());
  EXPECT_EQ(b_past->Value, R"({"v":"b0"})");

  // A stale read of a document this attempt staged since fails the staging
  // with a CAS mismatch, retryably.
  auto stale = Replace(*txn, *a, R"({"v":"a2"})");
  ASSERT_NE(Failed(stale), nullptr) << (stale.ok() ? "" : stale.error().Message());
  EXPECT_TRUE(Failed(stale)->Retry());
  EXPECT_EQ(Failed(stale)->ErrorClass(), 7);
}

TEST_F(TransactionClusterTest, ASecondClientSeesCommittedBodyUntilTheEntryCommits) {
  auto& writer = NewClient();
  auto& reader = NewClient();
  Store(writer, "d1", R"({"v":0})");
  auto w = Begin(writer);
  auto d = Get(*w, writer, "d1");
  ASSERT_TRUE(d.ok());
  ASSERT_TRUE(Replace(*w, *d, R"({"v":1})").ok());
  ASSERT_TRUE(Insert(*w, writer, "d2", R"({"v":2})").ok());

  auto r = Begin(reader);
  auto seen = Get(*r, reader, "d1");
  ASSERT_TRUE(seen.ok()) << seen.error().Message();
  EXPECT_EQ(seen->Value, R"({"v":0})");
  EXPECT_EQ(seen->Flags, 0x02000000u);
  ASSERT_TRUE(seen->Meta);
  EXPECT_EQ(seen->Meta->TransactionID, w->ID());
  EXPECT_EQ(seen->Meta->ATR.DocID, w->Attempt().AtrID);
  EXPECT_TRUE(base::Is(Get(*r, reader, "d2").error(), ErrDocumentNotFound));

  MarkEntry(writer, *w, "COMMITTED");
  auto committed = Get(*r, reader, "d1");
  ASSERT_TRUE(committed.ok());
  EXPECT_EQ(committed->Value, R"({"v":1})");
  auto inserted = Get(*r, reader, "d2");
  ASSERT_TRUE(inserted.ok()) << inserted.error().Message();
  EXPECT_EQ(inserted->Value, R"({"v":2})");
  EXPECT_TRUE(r->CanCommit());
}

TEST_F(TransactionClusterTest, ABlockingPendingAttemptFailsThePollAfterAboutASecond) {
  auto& owner = NewClient();
  auto& other = NewClient();
  Store(owner, "held", R"({"v":0})");
  auto o = Begin(owner);
  auto d = Get(*o, owner, "held");
  ASSERT_TRUE(Replace(*o, *d, R"({"v":1})").ok());

  auto t = Begin(other);
  auto seen = Get(*t, other, "held");
  ASSERT_TRUE(seen.ok());
  const size_t lookups_before = Requests(memd::CmdSubDocMultiLookup, o->Attempt().AtrID).size();
  const auto start = std::chrono::steady_clock::now();
  auto blocked = Replace(*t, *seen, R"({"v":2})");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_NE(Failed(blocked), nullptr);
  EXPECT_TRUE(Failed(blocked)->Retry());
  EXPECT_EQ(Failed(blocked)->ErrorClass(), 6);
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 2s);
  const size_t polls =
      Requests(memd::CmdSubDocMultiLookup, o->Attempt().AtrID).size() - lookups_before;
  EXPECT_GE(polls, 4u);
  EXPECT_LE(polls, 6u);
  EXPECT_TRUE(t->ShouldRetry());
  EXPECT_FALSE(t->CanCommit());

  // Rolled back: the next attempt overwrites at once.
  MarkEntry(owner, *o, "ROLLED_BACK");
  auto t2 = Begin(other);
  auto again = Get(*t2, other, "held");
  ASSERT_TRUE(again.ok());
  const auto start2 = std::chrono::steady_clock::now();
  auto through = Replace(*t2, *again, R"({"v":3})");
  ASSERT_TRUE(through.ok()) << through.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start2, 500ms);
}

TEST_F(TransactionClusterTest, DeletingALiveDocumentThatBlocksAnInsertCarriesTheCasRead) {
  auto hooks = std::make_shared<ScriptedHooks>();
  auto& owner = NewClient();
  auto& c = NewClient(TransactionDurabilityLevel::Unset, hooks);
  // A live document that carries another transaction's staged insert.
  auto o = Begin(owner);
  ASSERT_TRUE(Insert(*o, owner, "blocked", R"({"v":1})").ok());
  MarkEntry(owner, *o, "ROLLED_BACK");
  // A plain write drops user attributes: put the staging back after it.
  const Json staged_txn = Doc(8, "blocked")["xattrs"]["txn"];
  Store(c, "blocked", R"({"live":true})");
  {
    MutateInOptions m;
    m.Key = memd::Bytes("blocked");
    m.ScopeName = "app";
    m.CollectionName = "users";
    m.Ops = {{memd::CmdSubDocDictSet, kSubdocFlagXattrPath | kSubdocFlagMkDirP, "txn",
              memd::Bytes(staged_txn.dump())}};
    auto p = std::make_shared<std::promise<base::Error>>();
    auto f = p->get_future();
    ASSERT_TRUE(
        c.agent->MutateIn(m, [p](const MutateInResult*, const base::Error& e) { p->set_value(e); })
            .ok());
    ASSERT_FALSE(f.get());
  }
  const uint64_t read_cas = Doc(8, "blocked")["cas"];
  // Someone changes the document between the read and the delete.
  hooks->before_removing_doc = [agent = c.agent](HookCallback cb) {
    SetOptions s;
    s.Key = memd::Bytes("blocked");
    s.ScopeName = "app";
    s.CollectionName = "users";
    s.Value = memd::Bytes(R"({"new":1})");
    auto op = agent->Set(s, [cb](const StoreResult*, const base::Error& e) { cb(e); });
    if (!op.ok()) cb(op.error());
  };
  auto t = Begin(c);
  auto ins = Insert(*t, c, "blocked", R"({"mine":1})");
  ASSERT_NE(Failed(ins), nullptr) << (ins.ok() ? "inserted" : ins.error().Message());
  EXPECT_TRUE(Failed(ins)->Retry());
  auto deletes = Requests(memd::CmdDelete, "blocked");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0]["cas"], read_cas);
  EXPECT_EQ(Doc(8, "blocked")["body"], R"({"new":1})");  // the change survived
  // UNSET durability sent no durability byte with any write.
  for (const auto& m : Requests(memd::CmdSubDocMultiMutation)) EXPECT_EQ(m["frames"], "");
}

// Six writers (two per client) move counters between 20 documents while two
// readers watch; the test plays the commit: it marks the entry COMMITTED,
// then moves each staged body in under the staging's CAS and drops the
// entry. A failed attempt is marked ROLLED_BACK and left for the others.
TEST_F(TransactionClusterTest, ConcurrentAttemptsNeverOverwriteStagingsOrReadDirt) {
  constexpr int kDocs = 20, kWriterRounds = 8;
  Client* clients[] = {&NewClient(), &NewClient(), &NewClient()};
  for (int i = 0; i < kDocs; ++i) Store(*clients[0], "c" + std::to_string(i), R"({"n":0})");

  std::mutex mu;
  std::set<std::string> committed;  // attempts whose entry is (or was) COMMITTED
  std::vector<int> increments(kDocs, 0);
  std::atomic<bool> stop{false};
  std::atomic<int> commits{0}, losses{0};

  auto writer = [&](Client& c, Client& other, unsigned seed) {
    std::mt19937 rng(seed);
    for (int round = 0; round < kWriterRounds; ++round) {
      int i = static_cast<int>(rng() % kDocs), j = static_cast<int>(rng() % (kDocs - 1));
      if (j >= i) ++j;
      auto txn = Begin(c);
      bool ok = true;
      std::vector<int> touched;
      for (int d : {i, j}) {
        auto got = Get(*txn, c, "c" + std::to_string(d));
        ok = got.ok();
        if (!ok) break;
        const int n = Json::parse(got->Value)["n"].get<int>();
        const Json next = {{"n", n + 1}, {"by", txn->Attempt().ID}};
        auto rep = Replace(*txn, *got, next.dump());
        if (!rep.ok()) {
          const auto* f = Failed(rep);
          ASSERT_NE(f, nullptr) << rep.error().Message();
          EXPECT_TRUE(f->Retry()) << rep.error().Message();
          EXPECT_TRUE(f->ErrorClass() == 6 || f->ErrorClass() == 7) << rep.error().Message();
          ok = false;
          break;
        }
        touched.push_back(d);
      }
      const auto attempt = txn->Attempt();
      if (!ok) {
        ++losses;
        if (!attempt.AtrID.empty()) MarkEntry(c, *txn, "ROLLED_BACK");
        continue;
      }
      // While the entry stands PENDING nobody has replaced our stagings.
      for (int d : touched) {
        EXPECT_EQ(Doc(8, "c" + std::to_string(d))["xattrs"]["txn"]["id"]["atmpt"], attempt.ID);
      }
      {
        std::lock_guard<std::mutex> lock(mu);
        committed.insert(attempt.ID);
      }
      MarkEntry(c, *txn, "COMMITTED");
      // Marked COMMITTED, all of the attempt's documents read as staged
      // to another client before any of them is unstaged.
      auto peer = Begin(other);
      for (int d : touched) {
        auto seen = Get(*peer, other, "c" + std::to_string(d));
        ASSERT_TRUE(seen.ok()) << seen.error().Message();
        EXPECT_EQ(Json::parse(seen->Value)["by"], attempt.ID) << "c" << d;
      }
      for (const auto& m : txn->GetMutations()) {
        const Json staged = Doc(8, m.Key)["xattrs"]["txn"]["op"]["stgd"];
        MutateInOptions o;
        o.Key = memd::Bytes(m.Key);
        o.ScopeName = "app";
        o.CollectionName = "users";
        o.Cas = m.Cas;
        o.Ops = {{memd::CmdSubDocDelete, kSubdocFlagXattrPath, "txn", {}},
                 {memd::CmdSet, 0, "", memd::Bytes(staged.dump())}};
        ASSERT_FALSE(Mutate(c, o)) << "staging of " << m.Key << " was overwritten";
      }
      MutateInOptions drop;
      drop.Key = memd::Bytes(attempt.AtrID);
      drop.Ops = {{memd::CmdSubDocDelete, kSubdocFlagXattrPath, "attempts." + attempt.ID, {}}};
      ASSERT_FALSE(Mutate(c, drop));
      std::lock_guard<std::mutex> lock(mu);
      for (int d : touched) ++increments[static_cast<size_t>(d)];
      ++commits;
    }
  };
  auto reader = [&](Client& c, unsigned seed) {
    std::mt19937 rng(seed);
    while (!stop) {
      auto txn = Begin(c);
      auto got = Get(*txn, c, "c" + std::to_string(rng() % kDocs));
      ASSERT_TRUE(got.ok()) << got.error().Message();
      const Json v = Json::parse(got->Value);
      if (v.contains("by")) {
        std::lock_guard<std::mutex> lock(mu);
        EXPECT_TRUE(committed.count(v["by"].get<std::string>())) << "dirty read: " << got->Value;
      }
    }
  };
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < 6; ++w)
    threads.emplace_back(writer, std::ref(*clients[w % 3]), std::ref(*clients[(w + 1) % 3]), w + 1);
  std::vector<std::thread> readers;
  for (unsigned r = 0; r < 2; ++r) readers.emplace_back(reader, std::ref(*clients[r]), 100 + r);
  for (auto& t : threads) t.join();
  stop = true;
  for (auto& t : readers) t.join();

  EXPECT_GT(commits.load(), 0);
  // No lost update: every document holds exactly the increments committed
  // to it.
  for (int d = 0; d < kDocs; ++d) {
    const Json body = Json::parse(Doc(8, "c" + std::to_string(d))["body"].get<std::string>());
    EXPECT_EQ(body["n"].get<int>(), increments[static_cast<size_t>(d)]) << "c" << d;
  }
}

TEST_F(TransactionClusterTest, AForeignBinaryStagingLeavesTheCommittedJSONBodyAndItsFlags) {
  auto& writer = NewClient();
  auto& reader = NewClient();
  Store(writer, "mixed", R"({"v":0})");
  auto w = Begin(writer);
  auto d = Get(*w, writer, "mixed");
  ASSERT_TRUE(d.ok());
  TransactionReplaceOptions rep{*d, std::string("\x00\x01bin", 5), 0x03000000};
  auto staged = Wait([&](auto cb) { return w->Replace(rep, cb); });
  ASSERT_TRUE(staged.ok()) << staged.error().Message();
  auto sent = Requests(memd::CmdSubDocMultiMutation, "mixed");
  ASSERT_EQ(sent.back()["specs"].size(), 6u);
  EXPECT_EQ(sent.back()["specs"][5]["flags"], 0x24);
  EXPECT_EQ(Doc(8, "mixed")["xattrs"]["txn"]["aux"]["uf"], 0x03000000);

  auto r = Begin(reader);
  auto pending = Get(*r, reader, "mixed");
  ASSERT_TRUE(pending.ok()) << pending.error().Message();
  EXPECT_EQ(pending->Value, R"({"v":0})");
  EXPECT_EQ(pending->Flags, 0x02000000u);
  ASSERT_TRUE(pending->Meta);
  MarkEntry(writer, *w, "COMMITTED");
  auto committed = Get(*r, reader, "mixed");
  ASSERT_TRUE(committed.ok());
  EXPECT_EQ(committed->Value, std::string("\x00\x01bin", 5));
  EXPECT_EQ(committed->Flags, 0x03000000u);
}

TEST_F(TransactionClusterTest, AnUnknownStagedKindEndsTheAbortedWriteOnce) {
  auto& c = NewClient();
  transactionAttemptConfig cfg;
  cfg.expiryTime = std::chrono::steady_clock::now() + 10s;
  cfg.hooks = std::make_shared<TransactionDefaultHooks>();
  cfg.logger = internalTransactionLogWrapper(std::make_shared<NoopTransactionLogger>(LogInfo), "t");
  auto attempt = std::make_shared<transactionAttempt>(cfg, "a");
  transactionAttemptTestPeer::SetATR(*attempt, c.agent, atrIDForIndex(1));
  transactionStagedMutation odd;
  odd.OpType = static_cast<TransactionStagedMutationType>(9);
  odd.Agent = c.agent;
  odd.Key = "k";
  transactionAttemptTestPeer::AddStaged(*attempt, odd);
  std::atomic<int> calls{0};
  std::promise<base::Error> got;
  transactionAttemptTestPeer::Aborted(*attempt, [&](const base::Error& err) {
    if (++calls == 1) got.set_value(err);
  });
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  const auto err = f.get();
  const auto* failed = AsOperationFailed(err);
  ASSERT_NE(failed, nullptr) << err.Message();
  EXPECT_FALSE(failed->Retry());
  EXPECT_FALSE(failed->Rollback());
  EXPECT_EQ(failed->ToRaise(), 0);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(Requests(memd::CmdSubDocMultiMutation).empty());
}

}  // namespace
}  // namespace hdcore
