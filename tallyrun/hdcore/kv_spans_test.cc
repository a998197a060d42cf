// Command and dispatch spans of KV requests, recorded against the fake
// cluster.
#include <gtest/gtest.h>

#include "hdcore/errors.h"
#include "hdcore/http_test_support.h"
#include "hdcore/kv_ops_cluster_testutil.h"

namespace hdcore {
namespace {

using testsupport::RecordingTracer;
using Span = RecordingTracer::Span;

class KvSpansTest : public KvOpsClusterTest {
 protected:
  void SetUp() override {
    request_tracer_ = recorder_;
    Start();
    Connect();
    auto o = InUsers<SetOptions>("seed");
    o.Value = memd::Bytes("v");
    ASSERT_FALSE(Run<StoreResult>([&](auto cb) { return crud_->Set(o, cb); }).err);
  }

  // The spans opened since the last call.
  std::vector<std::shared_ptr<Span>> NewSpans() {
    auto all = recorder_->Spans();
    std::vector<std::shared_ptr<Span>> out(all.begin() + static_cast<long>(seen_), all.end());
    seen_ = all.size();
    return out;
  }
  static std::vector<std::shared_ptr<Span>> Named(const std::vector<std::shared_ptr<Span>>& spans,
                                                  const std::string& name) {
    std::vector<std::shared_ptr<Span>> out;
    for (const auto& s : spans) {
      if (s->name == name) out.push_back(s);
    }
    return out;
  }
  // Every span ended exactly once; reads under the recorder's lock.
  void ExpectAllEndedOnce(const std::vector<std::shared_ptr<Span>>& spans) {
    for (const auto& s : spans) {
      std::lock_guard<std::mutex> lock(*s->mu);
      EXPECT_EQ(s->ends, 1) << s->name << " #" << s->id;
    }
  }
  static bool HasAttr(const std::shared_ptr<Span>& s, const std::string& key) {
    std::lock_guard<std::mutex> lock(*s->mu);
    return s->attrs.count(key) != 0;
  }
  template <typename T>
  static T Attr(const std::shared_ptr<Span>& s, const std::string& key) {
    std::lock_guard<std::mutex> lock(*s->mu);
    auto it = s->attrs.find(key);
    if (it == s->attrs.end()) return T{};
    const T* v = std::get_if<T>(&it->second);
    return v ? *v : T{};
  }

  // The one command span of `cmd` under the operation span `op`, with its
  // dispatch spans.
  std::shared_ptr<Span> CommandSpan(const std::vector<std::shared_ptr<Span>>& spans,
                                    const std::string& op, const std::string& cmd) {
    auto ops = Named(spans, op);
    auto cmds = Named(spans, cmd);
    EXPECT_EQ(ops.size(), 1u) << op;
    EXPECT_EQ(cmds.size(), 1u) << cmd;
    if (ops.size() != 1 || cmds.size() != 1) return nullptr;
    EXPECT_EQ(cmds[0]->parent, ops[0]->id);
    EXPECT_EQ(Attr<std::string>(cmds[0], "db.system"), "halden");
    EXPECT_TRUE(HasAttr(cmds[0], "db.halden.retries"));
    return cmds[0];
  }
  static std::vector<std::shared_ptr<Span>> Dispatches(
      const std::vector<std::shared_ptr<Span>>& spans, const std::shared_ptr<Span>& cmd) {
    std::vector<std::shared_ptr<Span>> out;
    for (const auto& s : Named(spans, "dispatch_to_server")) {
      if (s->parent == cmd->id) out.push_back(s);
    }
    return out;
  }

  std::shared_ptr<RecordingTracer> recorder_ = std::make_shared<RecordingTracer>();
  size_t seen_ = 0;
};

TEST_F(KvSpansTest, RepliesEndTheCommandAndDispatchSpansOnce) {
  NewSpans();
  struct Case {
    std::string name;
    std::string fault;  // empty: none
    std::function<base::Error()> send;
    std::string op, cmd;
    bool fails;
  } cases[] = {
      {"a stored document", "",
       [&] {
         auto o = InUsers<SetOptions>("k");
         o.Value = memd::Bytes("v");
         return Run<StoreResult>([&](auto cb) { return crud_->Set(o, cb); }).err;
       },
       "Set", "CMD_SET", false},
      {"a document read back", "",
       [&] {
         auto o = InUsers<GetOptions>("k");
         return Run<GetResult>([&](auto cb) { return crud_->Get(o, cb); }).err;
       },
       "Get", "CMD_GET", false},
      {"a missing document", "",
       [&] {
         auto o = InUsers<GetOptions>("absent");
         return Run<GetResult>([&](auto cb) { return crud_->Get(o, cb); }).err;
       },
       "Get", "CMD_GET", true},
      {"a server error", R"({"opcode": 4, "action": "status", "status": 132})",
       [&] {
         auto o = InUsers<DeleteOptions>("k");
         return Run<DeleteResult>([&](auto cb) { return crud_->Delete(o, cb); }).err;
       },
       "Delete", "CMD_DELETE", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.fault.empty()) Fault(c.fault);
    base::Error err = c.send();
    EXPECT_EQ(static_cast<bool>(err), c.fails) << err.Message();
    auto spans = NewSpans();
    ExpectAllEndedOnce(spans);
    auto cmd = CommandSpan(spans, c.op, c.cmd);
    ASSERT_NE(cmd, nullptr);
    auto net = Dispatches(spans, cmd);
    ASSERT_EQ(net.size(), 1u);
    EXPECT_EQ(Attr<std::string>(net[0], "net.transport"), "IP.TCP");
    EXPECT_FALSE(Attr<std::string>(net[0], "db.halden.operation_id").empty());
    EXPECT_FALSE(Attr<std::string>(net[0], "db.halden.local_id").empty());
    EXPECT_EQ(Attr<std::string>(net[0], "net.peer.name").rfind("127.0.0.", 0), 0u);
  }
}

TEST_F(KvSpansTest, TimeoutAndCancelEndTheSpansOnce) {
  NewSpans();
  Fault(R"({"opcode": 0, "action": "noreply"})");
  auto o = InUsers<GetOptions>("seed");
  o.Deadline = std::chrono::steady_clock::now() + 50ms;
  auto timed_out = Run<GetResult>([&](auto cb) { return crud_->Get(o, cb); });
  EXPECT_NE(base::As<TimeoutError>(timed_out.err), nullptr) << timed_out.err.Message();

  Fault(R"({"opcode": 0, "action": "noreply"})");
  auto calls = std::make_shared<base::Channel<base::Error>>(4);
  auto op = crud_->Get(InUsers<GetOptions>("seed"),
                       [calls](const GetResult*, const base::Error& err) { calls->Send(err); });
  ASSERT_TRUE(op.ok());
  op.value()->Cancel();
  op.value()->Cancel();
  auto cancelled = calls->RecvFor(10s);
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_TRUE(base::Is(*cancelled, ErrRequestCanceled));

  auto spans = NewSpans();
  ExpectAllEndedOnce(spans);
  auto cmds = Named(spans, "CMD_GET");
  ASSERT_EQ(cmds.size(), 2u);
  // The timed-out one was written: its dispatch span ends with the cancel.
  EXPECT_EQ(Dispatches(spans, cmds[0]).size(), 1u);
  EXPECT_LE(Dispatches(spans, cmds[1]).size(), 1u);
}

TEST_F(KvSpansTest, ARefusedRequestEndsItsSpanWithoutACallback) {
  NewSpans();
  auto req = std::make_shared<MemdQRequest>();
  req->Packet.Magic = memd::CmdMagicReq;
  req->Packet.Command = memd::CmdNoop;
  req->RootTraceContext = 777;
  req->Callback = [](const MemdQResponse*, MemdQRequest*, const base::Error&) {
    ADD_FAILURE() << "callback of a refused request";
  };
  auto op = mux_->DispatchDirectToAddress(req, "127.0.0.9:1");
  ASSERT_FALSE(op.ok());
  EXPECT_TRUE(base::Is(op.error(), ErrInvalidServer));
  auto spans = NewSpans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0]->name, "CMD_NOOP");
  EXPECT_EQ(spans[0]->parent, 777);
  ExpectAllEndedOnce(spans);
}

TEST_F(KvSpansTest, ClosingTheMultiplexerEndsTheSpansOfWaitingRequests) {
  NewSpans();
  auto calls = std::make_shared<base::Channel<base::Error>>(8);
  std::vector<std::shared_ptr<PendingOp>> ops;
  for (const char* key : {"seed", "a", "b"}) {
    Fault(R"({"opcode": 0, "action": "noreply"})");
    auto op = crud_->Get(InUsers<GetOptions>(key),
                         [calls](const GetResult*, const base::Error& err) { calls->Send(err); });
    ASSERT_TRUE(op.ok());
    ops.push_back(op.value());
  }
  cids_->Close();
  EXPECT_FALSE(mux_->Close());
  for (int i = 0; i < 3; ++i) {
    auto got = calls->RecvFor(10s);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(*got);
  }
  EXPECT_FALSE(calls->TryRecv().has_value());
  auto spans = NewSpans();
  EXPECT_EQ(Named(spans, "CMD_GET").size(), 3u);
  ExpectAllEndedOnce(spans);
  cids_.reset();
  crud_.reset();
  dispatcher_.reset();
  mux_.reset();
}

}  // namespace
}  // namespace hdcore
