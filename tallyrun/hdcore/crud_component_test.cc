#include "hdcore/crud_component.h"

#include <gtest/gtest.h>

#include "hdcore/error_records.h"
#include "hdcore/errors.h"
#include "hdcore/fake_dispatcher_testutil.h"
#include "hdcore/kv_ops_cluster_testutil.h"

namespace hdcore {
namespace {

using Crud = CrudComponent;

class CrudTest : public KvOpsClusterTest {
 protected:
  void SetUp() override {
    Start();
    Connect();
  }
  Outcome<StoreResult> Set(const std::string& key, const std::string& value, uint32_t flags = 0) {
    auto o = InUsers<SetOptions>(key);
    o.Value = memd::Bytes(value);
    o.Flags = flags;
    return Run<StoreResult>([&](auto cb) { return crud_->Set(o, cb); });
  }
  Outcome<GetResult> Get(const std::string& key) {
    auto o = InUsers<GetOptions>(key);
    return Run<GetResult>([&](auto cb) { return crud_->Get(o, cb); });
  }
};

TEST_F(CrudTest, StoreReadAndDeleteInANamedCollection) {
  auto set = Set("doc", "v1", 0x02000006);
  ASSERT_FALSE(set.err) << set.err.Message();
  EXPECT_NE(set.res->Cas, 0u);
  EXPECT_EQ(set.res->MutationToken.VbUUID, 0x0000AB1E0000CAFEu);
  EXPECT_NE(set.res->MutationToken.SeqNo, 0u);

  auto got = Get("doc");
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(got.res->Value.view(), "v1");
  EXPECT_EQ(got.res->Flags, 0x02000006u);
  EXPECT_EQ(got.res->Cas, set.res->Cas);

  auto add = InUsers<AddOptions>("doc");
  add.Value = memd::Bytes("v2");
  auto added = Run<StoreResult>([&](auto cb) { return crud_->Add(add, cb); });
  EXPECT_TRUE(base::Is(added.err, ErrDocumentExists)) << added.err.Message();
  EXPECT_NE(base::As<KeyValueError>(added.err), nullptr);

  auto rep = InUsers<ReplaceOptions>("doc");
  rep.Value = memd::Bytes("v3");
  rep.Cas = set.res->Cas + 100;
  auto replaced = Run<StoreResult>([&](auto cb) { return crud_->Replace(rep, cb); });
  EXPECT_TRUE(base::Is(replaced.err, ErrCasMismatch)) << replaced.err.Message();
  rep.Cas = set.res->Cas;
  replaced = Run<StoreResult>([&](auto cb) { return crud_->Replace(rep, cb); });
  ASSERT_FALSE(replaced.err) << replaced.err.Message();

  auto adj = InUsers<AdjoinOptions>("doc");
  adj.Value = memd::Bytes("<");
  ASSERT_FALSE(Run<AdjoinResult>([&](auto cb) { return crud_->Prepend(adj, cb); }).err);
  adj.Value = memd::Bytes(">");
  ASSERT_FALSE(Run<AdjoinResult>([&](auto cb) { return crud_->Append(adj, cb); }).err);
  EXPECT_EQ(Get("doc").res->Value.view(), "<v3>");

  auto del = InUsers<DeleteOptions>("doc");
  auto deleted = Run<DeleteResult>([&](auto cb) { return crud_->Delete(del, cb); });
  ASSERT_FALSE(deleted.err) << deleted.err.Message();
  EXPECT_NE(deleted.res->MutationToken.SeqNo, 0u);
  EXPECT_TRUE(base::Is(Get("doc").err, ErrDocumentNotFound));
  auto missing = InUsers<AdjoinOptions>("doc");
  EXPECT_TRUE(base::Is(Run<AdjoinResult>([&](auto cb) { return crud_->Append(missing, cb); }).err,
                       ErrDocumentNotStored));

  // Every command carried the collection's id; it was looked up once.
  for (const auto& e : Log()) {
    if (e["opcode"] == memd::CmdCollectionsGetID || e["key"] != "doc") continue;
    EXPECT_EQ(e["cid"], 8) << e.dump();
  }
  EXPECT_EQ(Sent(memd::CmdCollectionsGetID).size(), 1u);
}

TEST_F(CrudTest, CountersTouchAndLocks) {
  auto ctr = InUsers<CounterOptions>("hits");
  ctr.Delta = 5;
  ctr.Initial = kCounterNoInitial;
  EXPECT_TRUE(base::Is(Run<CounterResult>([&](auto cb) { return crud_->Increment(ctr, cb); }).err,
                       ErrDocumentNotFound));
  ctr.Initial = 40;
  auto inc = Run<CounterResult>([&](auto cb) { return crud_->Increment(ctr, cb); });
  ASSERT_FALSE(inc.err) << inc.err.Message();
  EXPECT_EQ(inc.res->Value, 40u);
  inc = Run<CounterResult>([&](auto cb) { return crud_->Increment(ctr, cb); });
  EXPECT_EQ(inc.res->Value, 45u);
  ctr.Delta = 3;
  auto dec = Run<CounterResult>([&](auto cb) { return crud_->Decrement(ctr, cb); });
  ASSERT_FALSE(dec.err) << dec.err.Message();
  EXPECT_EQ(dec.res->Value, 42u);
  EXPECT_NE(dec.res->MutationToken.SeqNo, 0u);

  auto touch = InUsers<TouchOptions>("hits");
  touch.Expiry = 30;
  auto touched = Run<TouchResult>([&](auto cb) { return crud_->Touch(touch, cb); });
  ASSERT_FALSE(touched.err) << touched.err.Message();
  EXPECT_EQ(touched.res->MutationToken.SeqNo, 0u);  // no extras: a zero token
  EXPECT_EQ(touched.res->MutationToken.VbUUID, 0u);

  auto gat = InUsers<GetAndTouchOptions>("hits");
  gat.Expiry = 60;
  auto got = Run<GetAndTouchResult>([&](auto cb) { return crud_->GetAndTouch(gat, cb); });
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(got.res->Value.view(), "42");

  auto lock = InUsers<GetAndLockOptions>("hits");
  lock.LockTime = 15;
  auto locked = Run<GetAndLockResult>([&](auto cb) { return crud_->GetAndLock(lock, cb); });
  ASSERT_FALSE(locked.err) << locked.err.Message();
  EXPECT_TRUE(base::Is(Set("hits", "1").err, ErrDocumentLocked));
  auto unlock = InUsers<UnlockOptions>("hits");
  unlock.Cas = locked.res->Cas + 1;
  EXPECT_TRUE(base::Is(Run<UnlockResult>([&](auto cb) { return crud_->Unlock(unlock, cb); }).err,
                       ErrCasMismatch));
  unlock.Cas = locked.res->Cas;
  ASSERT_FALSE(Run<UnlockResult>([&](auto cb) { return crud_->Unlock(unlock, cb); }).err);
  EXPECT_FALSE(Set("hits", "1").err);

  // Layouts on the wire: expiry and lock time as 4-byte extras, the unlock
  // CAS in the header only.
  EXPECT_EQ(Sent(memd::CmdGAT).back()["extras"], "0000003c");
  EXPECT_EQ(Sent(memd::CmdTouch).back()["extras"], "0000001e");
  EXPECT_EQ(Sent(memd::CmdGetLocked).back()["extras"], "0000000f");
  auto unlocked = Sent(memd::CmdUnlockKey).back();
  EXPECT_EQ(unlocked["cas"], locked.res->Cas);
  EXPECT_EQ(unlocked["extras"], "");
}

TEST_F(CrudTest, RequestLayouts) {
  ASSERT_FALSE(Set("lay", "0").err);
  struct Case {
    std::string name;
    std::function<base::Error()> send;
    memd::CmdCode cmd;
    std::string extras;  // hex
    std::string frames;  // hex
    uint64_t cas;
  };
  auto store = [&](auto call) {
    return [this, call] {
      auto out = Run<StoreResult>(call);
      return out.err;
    };
  };
  Case cases[] = {
      {"set with preserve expiry and an expiry", store([&](auto cb) {
         auto o = InUsers<SetOptions>("lay");
         o.Value = memd::Bytes("1");
         o.Flags = 7;
         o.Expiry = 10;
         o.PreserveExpiry = true;
         return crud_->Set(o, cb);
       }),
       memd::CmdSet, "000000070000000a", "50", 0},
      {"replace with preserve expiry", store([&](auto cb) {
         auto o = InUsers<ReplaceOptions>("lay");
         o.PreserveExpiry = true;
         return crud_->Replace(o, cb);
       }),
       memd::CmdReplace, "0000000000000000", "50", 0},
      {"add never preserves expiry and has no CAS", store([&](auto cb) {
         auto o = InUsers<AddOptions>("lay-add");
         o.Expiry = 5;
         return crud_->Add(o, cb);
       }),
       memd::CmdAdd, "0000000000000005", "", 0},
      {"increment without an initial value",
       [&] {
         auto o = InUsers<CounterOptions>("lay");
         o.Delta = 1;
         o.Initial = kCounterNoInitial;
         return Run<CounterResult>([&](auto cb) { return crud_->Increment(o, cb); }).err;
       },
       memd::CmdIncrement,
       "0000000000000001"
       "0000000000000000"
       "ffffffff",
       "", 0},
      {"durability level and timeout",
       [&] {
         auto o = InUsers<DeleteOptions>("lay-add");
         o.DurabilityLevel = 1;
         o.DurabilityLevelTimeout = 1500ms;
         return Run<DeleteResult>([&](auto cb) { return crud_->Delete(o, cb); }).err;
       },
       memd::CmdDelete, "",
       "13"
       "0105dc",
       0},
      {"user impersonation",
       [&] {
         auto o = InUsers<GetOptions>("lay");
         o.User = "bob";
         return Run<GetResult>([&](auto cb) { return crud_->Get(o, cb); }).err;
       },
       memd::CmdGet, "", "43626f62", 0},
      {"get meta asks for the datatype",
       [&] {
         auto o = InUsers<GetMetaOptions>("lay");
         return Run<GetMetaResult>([&](auto cb) { return crud_->GetMeta(o, cb); }).err;
       },
       memd::CmdGetMeta, "02", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.send();
    auto sent = Sent(c.cmd);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back()["extras"], c.extras);
    EXPECT_EQ(sent.back()["frames"], c.frames);
    EXPECT_EQ(sent.back()["cas"], c.cas);
  }

  for (size_t extra_len : {0u, 5u}) {
    SetMetaOptions o = InUsers<SetMetaOptions>("meta");
    o.Extra = memd::Bytes(std::string(extra_len, 'x'));
    o.Cas = 0x1122;
    o.RevNo = 3;
    Run<SetMetaResult>([&](auto cb) { return crud_->SetMeta(o, cb); });
    auto sent = Sent(memd::CmdSetMeta).back();
    const std::string extras = sent["extras"];
    EXPECT_EQ(extras.size(), 2 * (30 + extra_len));
    EXPECT_EQ(extras.substr(16, 32),
              "0000000000000003"
              "0000000000001122");
    EXPECT_EQ(extras.substr(56, 4), extra_len ? "0005" : "0000");
    EXPECT_EQ(sent["cas"], 0);
  }
}

TEST_F(CrudTest, SynchronousRefusals) {
  auto rep = InUsers<ReplaceOptions>("x");
  rep.PreserveExpiry = true;
  rep.Expiry = 10;
  auto r = Run<StoreResult>([&](auto cb) { return crud_->Replace(rep, cb); });
  ASSERT_TRUE(r.sync);
  EXPECT_TRUE(base::Is(r.err, ErrInvalidArgument));
  EXPECT_NE(r.err.Message().find("cannot use preserve expiry and an expiry > 0 for replace"),
            std::string::npos)
      << r.err.Message();

  auto ctr = InUsers<CounterOptions>("x");
  ctr.Initial = kCounterNoInitial;
  ctr.Expiry = 60;
  auto c = Run<CounterResult>([&](auto cb) { return crud_->Increment(ctr, cb); });
  ASSERT_TRUE(c.sync);
  EXPECT_TRUE(base::Is(c.err, ErrInvalidArgument));

  auto replica = InUsers<GetOneReplicaOptions>("x");
  for (int64_t idx : {0, -1}) {
    replica.ReplicaIdx = idx;
    auto g = Run<GetReplicaResult>([&](auto cb) { return crud_->GetOneReplica(replica, cb); });
    ASSERT_TRUE(g.sync);
    EXPECT_TRUE(base::Is(g.err, ErrInvalidServerIndex));
  }
  EXPECT_TRUE(Sent(memd::CmdGetReplica).empty());
  EXPECT_TRUE(Sent(memd::CmdIncrement).empty());
}

TEST_F(CrudTest, DurabilityNeedsABucketThatDoesNotRefuseIt) {
  FixedCapabilities unsupported(CapabilityStatus::Unsupported), unknown(CapabilityStatus::Unknown);
  auto o = InUsers<SetOptions>("dur");
  o.DurabilityLevel = 2;
  auto refused = Run<StoreResult>([&](auto cb) { return NewCrud(&unsupported)->Set(o, cb); });
  ASSERT_TRUE(refused.sync);
  EXPECT_TRUE(base::Is(refused.err, ErrFeatureNotAvailable));
  EXPECT_TRUE(Sent(memd::CmdSet).empty());

  auto sent = Run<StoreResult>([&](auto cb) { return NewCrud(&unknown)->Set(o, cb); });
  EXPECT_FALSE(sent.err) << sent.err.Message();
  ASSERT_EQ(Sent(memd::CmdSet).size(), 1u);
  EXPECT_EQ(Sent(memd::CmdSet)[0]["frames"], "1102");  // level only, server's timeout
}

TEST_F(CrudTest, RepliesOfTheWrongShape) {
  ASSERT_FALSE(Set("shape", "5").err);
  struct Case {
    std::string name;
    std::string fault;
    std::function<base::Error()> send;
    bool parse_error;
  } cases[] = {
      {"get without extras", R"({"opcode": 0, "action": "status", "status": 0, "value": "v"})",
       [&] { return Get("shape").err; }, true},
      {"counter with a 4-byte value",
       R"({"opcode": 5, "action": "status", "status": 0, "value": "abcd"})",
       [&] {
         auto o = InUsers<CounterOptions>("shape");
         return Run<CounterResult>([&](auto cb) { return crud_->Increment(o, cb); }).err;
       },
       true},
      {"get meta with 0 bytes of extras", R"({"opcode": 160, "action": "status", "status": 0})",
       [&] {
         auto o = InUsers<GetMetaOptions>("shape");
         return Run<GetMetaResult>([&](auto cb) { return crud_->GetMeta(o, cb); }).err;
       },
       true},
      {"a mutation without extras has a zero token",
       R"({"opcode": 1, "action": "status", "status": 0})", [&] { return Set("shape", "6").err; },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fault(c.fault);
    base::Error err = c.send();
    if (c.parse_error) {
      EXPECT_TRUE(base::Is(err, ErrServerResponseParse)) << err.Message();
    } else {
      EXPECT_FALSE(err) << err.Message();
    }
  }
}

TEST_F(CrudTest, DeadlinesAndCancel) {
  ASSERT_FALSE(Set("slow", "v").err);
  struct Case {
    std::string name;
    std::function<Outcome<MutationResult>()> send;
    std::string op;
    const base::Error* inner;
  } cases[] = {
      {"a past deadline times out at once",
       [&] {
         Fault(R"({"opcode": 1, "action": "noreply"})");  // the reply cannot win
         auto o = InUsers<SetOptions>("slow");
         o.Deadline = std::chrono::steady_clock::now() - 1s;
         return Run<StoreResult>([&](auto cb) { return crud_->Set(o, cb); });
       },
       "Set", &ErrAmbiguousTimeout},
      {"an unanswered touch",
       [&] {
         Fault(R"({"opcode": 28, "action": "noreply"})");
         auto o = InUsers<TouchOptions>("slow");
         o.Deadline = std::chrono::steady_clock::now() + 50ms;
         return Run<TouchResult>([&](auto cb) { return crud_->Touch(o, cb); });
       },
       "Touch", &ErrAmbiguousTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = c.send();
    auto* rec = base::As<TimeoutError>(out.err);
    ASSERT_NE(rec, nullptr) << out.err.Message();
    EXPECT_EQ(rec->OperationID, c.op);
    // A request that the timer ended before any connection took it was
    // never sent.
    const base::Error& inner = rec->LastDispatchedTo.empty() ? ErrUnambiguousTimeout : *c.inner;
    EXPECT_TRUE(base::Is(rec->InnerError, inner)) << rec->LastDispatchedTo;
    EXPECT_FALSE(rec->Opaque.empty());
  }
  Fault(R"({"opcode": 0, "action": "noreply"})");
  auto o = InUsers<GetOptions>("slow");
  o.Deadline = std::chrono::steady_clock::now() + 50ms;
  auto get = Run<GetResult>([&](auto cb) { return crud_->Get(o, cb); });
  auto* rec = base::As<TimeoutError>(get.err);
  ASSERT_NE(rec, nullptr) << get.err.Message();
  EXPECT_EQ(rec->OperationID, "Get");
  EXPECT_TRUE(base::Is(rec->InnerError, ErrUnambiguousTimeout));

  // No deadline: only the cancel ends it, once.
  Fault(R"({"opcode": 0, "action": "noreply"})");
  auto calls = std::make_shared<base::Channel<base::Error>>(4);
  auto op = crud_->Get(InUsers<GetOptions>("slow"),
                       [calls](const GetResult*, const base::Error& err) { calls->Send(err); });
  ASSERT_TRUE(op.ok());
  EXPECT_FALSE(calls->RecvFor(50ms).has_value());
  op.value()->Cancel();
  op.value()->Cancel();
  auto cancelled = calls->RecvFor(10s);
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_TRUE(base::Is(*cancelled, ErrRequestCanceled));
  EXPECT_FALSE(calls->TryRecv().has_value());
}

TEST_F(CrudTest, UnknownCollectionForAKnownIdIsResolvedAgain) {
  ASSERT_FALSE(Set("moved", "v1").err);  // resolves app.users as 8
  SetCollections(R"({"app.users": 18})");
  auto again = Set("moved", "v2");
  ASSERT_FALSE(again.err) << again.err.Message();
  auto sets = Sent(memd::CmdSet);
  ASSERT_EQ(sets.size(), 3u);
  EXPECT_EQ(sets[1]["cid"], 8);
  EXPECT_EQ(sets[2]["cid"], 18);
  EXPECT_EQ(Sent(memd::CmdCollectionsGetID).size(), 2u);
}

TEST_F(CrudTest, ACollectionCreatedLaterIsWaitedFor) {
  auto o = InUsers<GetOptions>("k");
  o.CollectionName = "later";
  o.Deadline = std::chrono::steady_clock::now() + 20s;
  auto done = std::make_shared<base::Channel<base::Error>>(1);
  ASSERT_TRUE(
      crud_->Get(o, [done](const GetResult*, const base::Error& err) { done->Send(err); }).ok());
  // Each retry asks again; after a few the collection appears.
  for (int i = 0; i < 200 && Sent(memd::CmdCollectionsGetID).size() < 3; ++i) {
    EXPECT_FALSE(done->RecvFor(10ms).has_value());
  }
  ASSERT_GE(Sent(memd::CmdCollectionsGetID).size(), 3u);
  SetCollections(R"({"app.users": 8, "app.later": 21})");
  auto err = done->RecvFor(10s);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(base::Is(*err, ErrDocumentNotFound)) << err->Message();  // it reached the server
  auto* kv = base::As<KeyValueError>(*err);
  ASSERT_NE(kv, nullptr);
  ASSERT_FALSE(kv->RetryReasons.empty());
  EXPECT_EQ(kv->RetryReasons[0].Description(), "KV_COLLECTION_OUTDATED");
  EXPECT_EQ(Sent(memd::CmdGet).back()["cid"], 21);
}

TEST_F(CrudTest, ACollectionThatNeverExistsTimesOutWithTheReason) {
  auto o = InUsers<GetOptions>("k");
  o.CollectionName = "never";
  // Room for a lookup and its retry even on a loaded or sanitized build.
  o.Deadline = std::chrono::steady_clock::now() + 1s;
  auto got = Run<GetResult>([&](auto cb) { return crud_->Get(o, cb); });
  auto* rec = base::As<TimeoutError>(got.err);
  ASSERT_NE(rec, nullptr) << got.err.Message();
  ASSERT_FALSE(rec->RetryReasons.empty());
  EXPECT_EQ(rec->RetryReasons[0].Description(), "KV_COLLECTION_OUTDATED");
  EXPECT_TRUE(Sent(memd::CmdGet).empty());
}

// Replica reads and random gets, over a stand-in multiplexer.
class CrudRoutingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cids_ = newCollectionIDManager(0, nullptr, &disp_, &tracer_, nullptr);
    crud_ = newCRUDComponent(cids_, std::make_shared<FailFastRetryStrategy>(), &tracer_, nullptr,
                             nullptr, nullptr, false, nullptr);
  }
  void TearDown() override { cids_->Close(); }

  FakeDispatcher disp_;
  TracerComponent tracer_{nullptr, {}, false, nullptr};
  std::shared_ptr<CollectionsComponent> cids_;
  std::shared_ptr<CrudComponent> crud_;
};

TEST_F(CrudRoutingTest, GetOneReplicaCarriesItsReplicaIndex) {
  GetOneReplicaOptions o;
  o.Key = memd::Bytes("k");
  o.ReplicaIdx = 1;
  o.ServerGroup = "rack-2";
  base::Channel<GetReplicaResult> got(1);
  ASSERT_TRUE(crud_
                  ->GetOneReplica(o,
                                  [&](const GetReplicaResult* res, const base::Error& err) {
                                    ASSERT_FALSE(err) << err.Message();
                                    got.Send(*res);
                                  })
                  .ok());
  auto req = disp_.WaitSent(0).req;
  EXPECT_EQ(req->Packet.Command, memd::CmdGetReplica);
  EXPECT_EQ(req->ReplicaIdx, 1);
  EXPECT_EQ(req->ServerGroup, "rack-2");
  EXPECT_NE(dynamic_cast<const FailFastRetryStrategy*>(req->RetryStrategy.get()), nullptr);

  memd::Packet reply;
  reply.Extras = memd::Bytes(std::string("\x00\x00\x01\x02", 4));
  reply.Value = memd::Bytes("v");
  reply.Cas = 9;
  MemdQResponse resp;
  resp.Packet = &reply;
  req->tryCallback(&resp, base::Error());
  auto res = got.RecvFor(10s);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->Flags, 0x102u);
  EXPECT_EQ(res->Value.view(), "v");
  EXPECT_EQ(res->Cas, 9u);
}

TEST_F(CrudRoutingTest, GetRandomSendsNoKeyAndReturnsTheServersKey) {
  base::Channel<GetRandomResult> got(1);
  ASSERT_TRUE(crud_
                  ->GetRandom(GetRandomOptions{},
                              [&](const GetRandomResult* res, const base::Error& err) {
                                ASSERT_FALSE(err) << err.Message();
                                got.Send(*res);
                              })
                  .ok());
  auto req = disp_.WaitSent(0).req;
  EXPECT_EQ(req->Packet.Command, memd::CmdGetRandom);
  EXPECT_TRUE(req->Packet.Key.empty());
  memd::Packet reply;
  reply.Extras = memd::Bytes(std::string(4, '\0'));
  reply.Key = memd::Bytes("chosen");
  MemdQResponse resp;
  resp.Packet = &reply;
  req->tryCallback(&resp, base::Error());
  auto res = got.RecvFor(10s);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->Key.view(), "chosen");
}

TEST_F(CrudRoutingTest, ADispatchErrorIsReturnedAndNeverCalledBack) {
  disp_.dispatch_err = Twin(ErrQueueOverflowed);
  bool called = false;
  auto op = crud_->Get(GetOptions{}, [&](const GetResult*, const base::Error&) { called = true; });
  ASSERT_FALSE(op.ok());
  EXPECT_TRUE(base::Is(op.error(), ErrQueueOverflowed));
  EXPECT_FALSE(called);
}

TEST(EncodeCommonFlags, FormatCodes) {
  EXPECT_EQ(EncodeCommonFlags(1, 0), 0x02000000u);
  for (int compression : {0, 1, 2}) EXPECT_EQ(EncodeCommonFlags(2, compression), 0x03000000u);
  EXPECT_EQ(EncodeCommonFlags(3, 0), 0x04000000u);
  EXPECT_EQ(EncodeCommonFlags(0, 0), 0u);
  EXPECT_EQ(EncodeCommonFlags(4, 1), 0u);
}

class NoCollectionsTest : public KvOpsClusterTest {};

TEST_F(NoCollectionsTest, RequestsWaitingForTheFirstConfigFail) {
  Start(R"(, "noCollections": true)");
  auto o = InUsers<GetOptions>("k");
  auto done = std::make_shared<base::Channel<base::Error>>(1);
  ASSERT_TRUE(
      crud_->Get(o, [done](const GetResult*, const base::Error& err) { done->Send(err); }).ok());
  Connect();
  auto err = done->RecvFor(10s);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(base::Is(*err, ErrCollectionsNotEnabled)) << err->Message();

  // The default collection still works.
  GetOptions def;
  def.Key = memd::Bytes("k");
  auto got = Run<GetResult>([&](auto cb) { return crud_->Get(def, cb); });
  EXPECT_TRUE(base::Is(got.err, ErrDocumentNotFound)) << got.err.Message();
  EXPECT_EQ(Sent(memd::CmdGet).back()["cid"], 0);
}

}  // namespace
}  // namespace hdcore
