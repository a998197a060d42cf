#include "hdcore/collections_component.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/channel.h"
#include "hdcore/errors.h"
#include "hdcore/fake_dispatcher_testutil.h"
#include "hdcore/memd/wire.h"

namespace hdcore {
namespace {

using namespace std::chrono_literals;

class RecordingConfigManager : public ConfigManager {
 public:
  void AddConfigWatcher(RouteConfigWatcher* w) override { watchers.push_back(w); }
  void RemoveConfigWatcher(RouteConfigWatcher* w) override { std::erase(watchers, w); }
  std::vector<RouteConfigWatcher*> watchers;
};

struct Outcome {
  bool called = false;
  base::Error err;
};

// A request for scope.collection whose outcome lands in `out`.
std::shared_ptr<MemdQRequest> Req(const std::string& scope, const std::string& collection,
                                  std::shared_ptr<base::Channel<Outcome>> out = nullptr) {
  auto r = std::make_shared<MemdQRequest>();
  r->Packet.Magic = memd::CmdMagicReq;
  r->Packet.Command = memd::CmdGet;
  r->Packet.Key = memd::Bytes("k");
  r->ScopeName = scope;
  r->CollectionName = collection;
  r->Callback = [out](const MemdQResponse*, MemdQRequest*, const base::Error& err) {
    if (out) out->Send({true, err});
  };
  return r;
}

// Answers a GET_COLLECTION_ID with manifest 5 and `cid`.
void AnswerCid(const std::shared_ptr<MemdQRequest>& req, uint32_t cid) {
  memd::Packet p;
  p.Magic = memd::CmdMagicRes;
  p.Command = memd::CmdCollectionsGetID;
  uint8_t extras[12];
  memd::StoreBE64(extras, 5);
  memd::StoreBE32(extras + 8, cid);
  p.Extras = memd::Bytes::Copy(extras, sizeof extras);
  MemdQResponse resp;
  resp.Packet = &p;
  req->tryCallback(&resp, base::Error());
}

RouteConfig Cfg(std::vector<std::string> caps) {
  RouteConfig cfg;
  cfg.revID = 1;
  cfg.bucketCapabilities = std::move(caps);
  return cfg;
}

class CollectionsTest : public ::testing::Test {
 protected:
  void Make(int max_queue = 0) {
    cids_ = newCollectionIDManager(max_queue, std::make_shared<FailFastRetryStrategy>(), &disp_,
                                   &tracer_, &mgr_);
  }
  void TearDown() override {
    if (cids_) cids_->Close();
  }

  FakeDispatcher disp_;
  RecordingConfigManager mgr_;
  TracerComponent tracer_{nullptr, {}, false, nullptr};
  std::shared_ptr<CollectionsComponent> cids_;
};

TEST_F(CollectionsTest, RegistersAsWatcherAndPostErrorHandler) {
  Make();
  EXPECT_EQ(mgr_.watchers, (std::vector<RouteConfigWatcher*>{cids_.get()}));
  ASSERT_TRUE(disp_.handler);
  cids_->OnNewRouteConfig(Cfg({"collections"}));
  EXPECT_TRUE(mgr_.watchers.empty());  // only the first configuration counts
}

TEST_F(CollectionsTest, DefaultCollectionGoesStraightThrough) {
  Make();
  struct Case {
    std::string scope, collection;
    bool enabled, supports;
  } cases[] = {
      {"", "_default", true, false},
      {"_default", "", true, true},
      {"", "", false, false},
      {"_default", "_default", false, false},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    disp_.enabled = c.enabled;
    disp_.supports = c.supports;
    auto r = Req(c.scope, c.collection);
    auto op = cids_->Dispatch(r);  // no configuration has been seen
    ASSERT_TRUE(op.ok()) << op.error().Message();
    EXPECT_EQ(op.value().get(), r.get());
    EXPECT_EQ(disp_.WaitSent(n++).req, r);
  }
}

TEST_F(CollectionsTest, KnownIdSkipsTheCacheAndNeedsCollections) {
  Make();
  auto r = Req("app", "users");
  r->Packet.CollectionID = 12;
  ASSERT_TRUE(cids_->Dispatch(r).ok());
  EXPECT_EQ(disp_.WaitSent(0).req, r);

  disp_.enabled = false;
  for (uint32_t cid : {12u, 0u}) {
    auto named = Req("app", "users");
    named->Packet.CollectionID = cid;
    auto op = cids_->Dispatch(named);
    ASSERT_FALSE(op.ok());
    EXPECT_TRUE(base::Is(op.error(), ErrCollectionsNotEnabled)) << op.error().Message();
  }
  EXPECT_EQ(disp_.Count(), 1u);
}

TEST_F(CollectionsTest, TwoRequestsShareOneLookupAndGoInOrder) {
  Make();
  cids_->OnNewRouteConfig(Cfg({"collections"}));
  auto a = Req("app", "users");
  auto b = Req("app", "users");
  ASSERT_TRUE(cids_->Dispatch(a).ok());
  ASSERT_TRUE(cids_->Dispatch(b).ok());
  auto lookup = disp_.WaitSent(0).req;
  ASSERT_EQ(lookup->Packet.Command, memd::CmdCollectionsGetID);
  EXPECT_EQ(lookup->Packet.Value.view(), "app.users");
  EXPECT_EQ(lookup->ReplicaIdx, -1);
  EXPECT_EQ(disp_.Count(), 1u);

  AnswerCid(lookup, 9);
  auto first = disp_.WaitSent(1), second = disp_.WaitSent(2);
  EXPECT_EQ(first.req, a);
  EXPECT_EQ(second.req, b);
  EXPECT_TRUE(first.requeued);
  EXPECT_FALSE(first.retry);
  EXPECT_EQ(a->Packet.CollectionID, 9u);
  EXPECT_EQ(b->Packet.CollectionID, 9u);

  // Known now: straight through with the id.
  auto c = Req("app", "users");
  ASSERT_TRUE(cids_->Dispatch(c).ok());
  auto third = disp_.WaitSent(3);
  EXPECT_EQ(third.req, c);
  EXPECT_FALSE(third.requeued);
  EXPECT_EQ(c->Packet.CollectionID, 9u);
}

TEST_F(CollectionsTest, WaitingQueueLimit) {
  for (int limit : {3, 0}) {
    SCOPED_TRACE(limit);
    Make(limit);
    cids_->OnNewRouteConfig(Cfg({"collections"}));
    std::vector<std::shared_ptr<MemdQRequest>> reqs;
    for (int i = 0; i < 5; ++i) reqs.push_back(Req("app", "orders"));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(cids_->Dispatch(reqs[i]).ok());
    auto fourth = cids_->Dispatch(reqs[3]);
    if (limit == 3) {
      ASSERT_FALSE(fourth.ok());
      EXPECT_TRUE(base::Is(fourth.error(), ErrOpQueueFull)) << fourth.error().Message();
    } else {
      EXPECT_TRUE(fourth.ok());
      EXPECT_TRUE(cids_->Dispatch(reqs[4]).ok());
    }
    cids_->Close();
    cids_.reset();
  }
}

TEST_F(CollectionsTest, FirstConfigReleasesOrFailsWaitingRequests) {
  for (bool supported : {true, false}) {
    SCOPED_TRACE(supported);
    FakeDispatcher disp;
    auto cids = newCollectionIDManager(0, nullptr, &disp, &tracer_, &mgr_);
    auto out = std::make_shared<base::Channel<Outcome>>(2);
    ASSERT_TRUE(cids->Dispatch(Req("app", "users", out)).ok());
    ASSERT_TRUE(cids->Dispatch(Req("app", "users", out)).ok());
    EXPECT_EQ(disp.Count(), 0u);

    cids->OnNewRouteConfig(Cfg(supported ? std::vector<std::string>{"collections"}
                                         : std::vector<std::string>{"durableWrite"}));
    if (supported) {
      EXPECT_EQ(disp.WaitSent(0).req->Packet.Command, memd::CmdCollectionsGetID);
      EXPECT_FALSE(out->TryRecv().has_value());
    } else {
      for (int i = 0; i < 2; ++i) {
        auto got = out->RecvFor(10s);
        ASSERT_TRUE(got.has_value());
        EXPECT_TRUE(base::Is(got->err, ErrCollectionsNotEnabled)) << got->err.Message();
      }
      // A later configuration changes nothing.
      cids->OnNewRouteConfig(Cfg({"collections"}));
      EXPECT_EQ(disp.Count(), 0u);
    }
    cids->Close();
  }
}

TEST_F(CollectionsTest, AfterTheFirstConfigABucketWithoutCollectionsRefuses) {
  Make();
  disp_.supports = false;
  cids_->OnNewRouteConfig(Cfg({}));
  auto op = cids_->Dispatch(Req("app", "users"));
  ASSERT_FALSE(op.ok());
  EXPECT_TRUE(base::Is(op.error(), ErrCollectionsNotEnabled));
}

TEST_F(CollectionsTest, OtherLookupErrorFailsAllWaitersAndDropsTheEntry) {
  Make();
  cids_->OnNewRouteConfig(Cfg({"collections"}));
  auto out = std::make_shared<base::Channel<Outcome>>(2);
  ASSERT_TRUE(cids_->Dispatch(Req("app", "users", out)).ok());
  ASSERT_TRUE(cids_->Dispatch(Req("app", "users", out)).ok());
  disp_.WaitSent(0).req->tryCallback(nullptr, Twin(ErrAuthenticationFailure));
  for (int i = 0; i < 2; ++i) {
    auto got = out->RecvFor(10s);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(base::Is(got->err, ErrAuthenticationFailure)) << got->err.Message();
  }
  ASSERT_TRUE(cids_->Dispatch(Req("app", "users")).ok());
  EXPECT_EQ(disp_.WaitSent(1).req->Packet.Command, memd::CmdCollectionsGetID);
}

TEST_F(CollectionsTest, LookupSendFailureReturnsTheErrorAndLeavesTheIdUnknown) {
  Make();
  cids_->OnNewRouteConfig(Cfg({"collections"}));
  disp_.dispatch_err = Twin(ErrQueueOverflowed);
  auto out = std::make_shared<base::Channel<Outcome>>(1);
  auto op = cids_->Dispatch(Req("app", "users", out));
  ASSERT_FALSE(op.ok());
  EXPECT_TRUE(base::Is(op.error(), ErrQueueOverflowed));
  EXPECT_FALSE(out->TryRecv().has_value());  // the error was returned instead

  disp_.dispatch_err = base::Error();
  ASSERT_TRUE(cids_->Dispatch(Req("app", "users")).ok());
  EXPECT_EQ(disp_.WaitSent(0).req->Packet.Command, memd::CmdCollectionsGetID);
}

TEST_F(CollectionsTest, NotFoundLookupRetriesTheTriggerAndKeepsTheOthers) {
  Make();
  cids_->OnNewRouteConfig(Cfg({"collections"}));
  auto out = std::make_shared<base::Channel<Outcome>>(2);
  auto trigger = Req("app", "later", out);
  auto other = Req("app", "later", out);
  ASSERT_TRUE(cids_->Dispatch(trigger).ok());
  ASSERT_TRUE(cids_->Dispatch(other).ok());
  for (size_t round = 0; round < 3; ++round) {
    auto lookup = disp_.WaitSent(round).req;
    ASSERT_EQ(lookup->Packet.Command, memd::CmdCollectionsGetID);
    lookup->tryCallback(nullptr, round % 2 ? Twin(ErrScopeNotFound) : Twin(ErrCollectionNotFound));
  }
  auto lookup = disp_.WaitSent(3).req;
  ASSERT_EQ(lookup->Packet.Command, memd::CmdCollectionsGetID);
  EXPECT_FALSE(out->TryRecv().has_value());
  EXPECT_EQ(trigger->RetryAttempts(), 3u);
  ASSERT_EQ(trigger->RetryReasons().size(), 1u);
  EXPECT_EQ(trigger->RetryReasons()[0].Description(), "KV_COLLECTION_OUTDATED");

  AnswerCid(lookup, 31);
  std::vector<std::shared_ptr<MemdQRequest>> sent = {disp_.WaitSent(4).req, disp_.WaitSent(5).req};
  EXPECT_EQ(sent, (std::vector<std::shared_ptr<MemdQRequest>>{other, trigger}));
  EXPECT_EQ(trigger->Packet.CollectionID, 31u);
  EXPECT_EQ(other->Packet.CollectionID, 31u);
}

TEST_F(CollectionsTest, UnknownCollectionReplyForAKnownIdResolvesAgain) {
  Make();
  cids_->OnNewRouteConfig(Cfg({"collections"}));
  ASSERT_TRUE(cids_->Dispatch(Req("app", "users")).ok());
  AnswerCid(disp_.WaitSent(0).req, 8);
  disp_.WaitSent(1);

  auto req = Req("app", "users");
  ASSERT_TRUE(cids_->Dispatch(req).ok());
  ASSERT_EQ(disp_.WaitSent(2).req, req);
  EXPECT_EQ(req->Packet.CollectionID, 8u);
  auto [retried, err] = disp_.handler(nullptr, req.get(), Twin(ErrCollectionNotFound));
  EXPECT_TRUE(retried);
  EXPECT_FALSE(err);
  auto lookup = disp_.WaitSent(3).req;  // after the 1 ms backoff
  ASSERT_EQ(lookup->Packet.Command, memd::CmdCollectionsGetID);
  AnswerCid(lookup, 12);
  auto resent = disp_.WaitSent(4);
  EXPECT_EQ(resent.req, req);
  EXPECT_EQ(req->Packet.CollectionID, 12u);

  // Other errors and excluded commands are not taken over.
  auto [other_retried, other_err] = disp_.handler(nullptr, req.get(), Twin(ErrDocumentNotFound));
  EXPECT_FALSE(other_retried);
  EXPECT_TRUE(base::Is(other_err, ErrDocumentNotFound));
  req->Packet.Command = memd::CmdRangeScanContinue;
  EXPECT_FALSE(disp_.handler(nullptr, req.get(), Twin(ErrCollectionNotFound)).first);
}

TEST_F(CollectionsTest, CloseFailsRequestsWaitingForARetry) {
  Make();
  cids_->OnNewRouteConfig(Cfg({"collections"}));
  auto out = std::make_shared<base::Channel<Outcome>>(1);
  auto req = Req("app", "users", out);
  req->Packet.CollectionID = 4;
  ASSERT_TRUE(cids_->Dispatch(req).ok());
  // Three earlier attempts: the next backoff is 100 ms, long enough to close first.
  for (int i = 0; i < 3; ++i) req->RecordRetryAttempt(KVCollectionOutdatedRetryReason);
  ASSERT_TRUE(disp_.handler(nullptr, req.get(), Twin(ErrCollectionNotFound)).first);
  cids_->Close();
  auto got = out->RecvFor(10s);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(base::Is(got->err, ErrConnectionShutDown)) << got->err.Message();
  EXPECT_FALSE(disp_.handler(nullptr, req.get(), Twin(ErrCollectionNotFound)).first);
}

TEST_F(CollectionsTest, GetCollectionIDRequestAndResult) {
  Make();
  base::Channel<std::pair<uint32_t, uint64_t>> got(1);
  auto op = cids_->GetCollectionID(
      "", "",
      [&](const GetCollectionIDResult* res, const base::Error& err) {
        ASSERT_FALSE(err);
        got.Send({res->CollectionID, res->ManifestID});
      },
      nullptr, {}, {}, "alice");
  ASSERT_TRUE(op.ok());
  auto lookup = disp_.WaitSent(0).req;
  EXPECT_EQ(lookup->Packet.Value.view(), "_default._default");
  ASSERT_TRUE(lookup->Packet.UserImpersonation.has_value());
  EXPECT_EQ(lookup->Packet.UserImpersonation->User.view(), "alice");
  EXPECT_NE(dynamic_cast<const FailFastRetryStrategy*>(lookup->RetryStrategy.get()), nullptr);
  AnswerCid(lookup, 0);
  auto r = got.RecvFor(10s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first, 0u);
  EXPECT_EQ(r->second, 5u);
}

TEST_F(CollectionsTest, GetCollectionIDShortRepliesAndDeadlines) {
  Make();
  base::Channel<base::Error> errs(2);
  auto cb = [&](const GetCollectionIDResult* res, const base::Error& err) {
    EXPECT_EQ(res, nullptr);
    errs.Send(err);
  };
  ASSERT_TRUE(cids_->GetCollectionID("s", "c", cb, nullptr, {}, {}, "").ok());
  memd::Packet p;
  p.Extras = memd::Bytes(std::string(8, '\0'));
  MemdQResponse resp;
  resp.Packet = &p;
  disp_.WaitSent(0).req->tryCallback(&resp, base::Error());
  auto short_reply = errs.RecvFor(10s);
  ASSERT_TRUE(short_reply.has_value());
  EXPECT_TRUE(base::Is(*short_reply, ErrServerResponseParse));

  ASSERT_TRUE(
      cids_->GetCollectionID("s", "c", cb, nullptr, {}, std::chrono::steady_clock::now() - 1ms, "")
          .ok());
  auto timed_out = errs.RecvFor(10s);
  ASSERT_TRUE(timed_out.has_value());
  auto* rec = base::As<TimeoutError>(*timed_out);
  ASSERT_NE(rec, nullptr) << timed_out->Message();
  EXPECT_EQ(rec->OperationID, "GetCollectionID");
  EXPECT_TRUE(base::Is(rec->InnerError, ErrUnambiguousTimeout));
}

TEST(SetRequestCid, RangeScanCreateCarriesTheIdInItsBody) {
  MemdQRequest scan;
  scan.Packet.Command = memd::CmdRangeScanCreate;
  scan.Packet.Value = memd::Bytes(R"({"range":{"start":"a","end":"b"}})");
  ASSERT_FALSE(setRequestCid(scan, 26));
  // The members keep their order, the collection first.
  EXPECT_EQ(scan.Packet.Value.view(), R"({"collection":"1a","range":{"start":"a","end":"b"}})");
  auto body = nlohmann::json::parse(scan.Packet.Value.view());
  EXPECT_EQ(body["collection"], "1a");
  EXPECT_EQ(body["range"]["start"], "a");
  EXPECT_EQ(scan.Packet.CollectionID, 0u);

  scan.Packet.Value = memd::Bytes("not json");
  EXPECT_TRUE(base::Is(setRequestCid(scan, 26), ErrDecodingFailure));

  MemdQRequest get;
  get.Packet.Command = memd::CmdGet;
  ASSERT_FALSE(setRequestCid(get, 26));
  EXPECT_EQ(get.Packet.CollectionID, 26u);
}

}  // namespace
}  // namespace hdcore
