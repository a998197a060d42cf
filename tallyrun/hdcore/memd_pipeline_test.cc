#include "hdcore/memd_pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "hdcore/errors.h"
#include "hdcore/memd_pipe_conn_testutil.h"

namespace hdcore {
namespace {

using namespace std::chrono_literals;

// Bounded wait for a condition another task brings about. Named apart from
// the other tests' waits, which batching compiles into the same unit.
template <typename Pred>
bool PipeEventually(Pred pred) {
  for (int i = 0; i < 5000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

size_t Written(const std::shared_ptr<PipeConn::Shared>& s) {
  std::lock_guard<std::mutex> lock(s->mu);
  return s->written.size();
}

std::shared_ptr<MemdQRequest> Get(base::Channel<base::Error>* done = nullptr) {
  auto r = std::make_shared<MemdQRequest>();
  r->Packet.Magic = memd::CmdMagicReq;
  r->Packet.Command = memd::CmdGet;
  r->Callback = [done](const MemdQResponse*, MemdQRequest*, const base::Error& err) {
    if (done) done->Send(err);
  };
  return r;
}

// `n` completions, each with `want` (or with success when `want` is empty).
void ExpectCompletions(base::Channel<base::Error>* done, int n, const base::Error& want) {
  for (int i = 0; i < n; ++i) {
    auto err = done->RecvFor(5s);
    ASSERT_TRUE(err.has_value()) << "completion " << i << " of " << n;
    if (want) {
      EXPECT_TRUE(base::Is(*err, want)) << err->Message();
    } else {
      EXPECT_FALSE(*err) << err->Message();
    }
  }
}

// A factory over in-memory connections; every dial gets a fresh one.
struct PipeFactory {
  std::mutex mu;  // guards conns
  std::vector<std::shared_ptr<PipeConn::Shared>> conns;
  std::vector<memd::HelloFeature> features;
  PostCompleteErrorHandler handler;
  std::atomic<int> dials{0};
  std::atomic<bool> fail_writes{false};  // new connections refuse every write
  std::atomic<bool> writes_wait{false};  // new connections have no write without waiting
  std::atomic<bool> hold_later{false};   // dials after the first wait while set

  MemdGetClientFn Fn() {
    return [this](const base::Context& cancel) -> base::Result<std::shared_ptr<MemdClient>> {
      if (dials++ > 0) {
        while (hold_later.load() && !cancel.Done()) std::this_thread::sleep_for(1ms);
      }
      auto s = std::make_shared<PipeConn::Shared>();
      s->closed = fail_writes.load();
      s->must_wait = writes_wait.load();
      auto client = PipeClient(s, 0, handler);
      client->Features(features);
      std::lock_guard<std::mutex> lock(mu);
      conns.push_back(s);
      return client;
    };
  }
  std::shared_ptr<PipeConn::Shared> Conn(size_t i) {
    std::lock_guard<std::mutex> lock(mu);
    return i < conns.size() ? conns[i] : nullptr;
  }
};

MemdPipeline::Props PipeProps(const std::string& address, MemdGetClientFn fn, int clients = 1) {
  MemdPipeline::Props p;
  p.Address = address;
  p.MaxClients = clients;
  p.MaxItems = 4;
  p.GetClientFn = std::move(fn);
  return p;
}

TEST(MemdPipeline, TakeoverKeepsConnectionsAndMovesTheWriteLoop) {
  PipeFactory f;
  std::atomic<int> up{0}, down{0};
  auto props = PipeProps("127.0.0.1:11210", f.Fn());
  props.OnConnected = [&] { up++; };
  props.OnDisconnected = [&] { down++; };
  auto old_pipe = MemdPipeline::New(props);
  old_pipe->StartClients();
  ASSERT_FALSE(old_pipe->SendRequest(Get()));
  ASSERT_TRUE(PipeEventually([&] { return f.Conn(0) && Written(f.Conn(0)) == 1; }));
  EXPECT_EQ(up.load(), 1);

  auto new_pipe = MemdPipeline::New(PipeProps("127.0.0.1:11210", f.Fn()));
  new_pipe->Takeover(*old_pipe);
  new_pipe->StartClients();  // the slot came along: nothing to add
  EXPECT_EQ(new_pipe->Clients().size(), 1u);
  EXPECT_TRUE(old_pipe->Clients().empty());
  EXPECT_TRUE(base::Is(old_pipe->SendRequest(Get()), ErrPipelineClosed));

  ASSERT_FALSE(new_pipe->SendRequest(Get()));
  ASSERT_TRUE(PipeEventually([&] { return Written(f.Conn(0)) == 2; }));
  EXPECT_EQ(f.dials.load(), 1);
  EXPECT_FALSE(f.Conn(0)->closed.load());

  EXPECT_FALSE(new_pipe->Close());
  EXPECT_TRUE(f.Conn(0)->closed.load());
  EXPECT_EQ(down.load(), 1);
  EXPECT_TRUE(base::Is(new_pipe->SendRequest(Get()), ErrPipelineClosed));
}

TEST(MemdPipeline, CloseWithRequestsInFlightEndsEveryTask) {
  PipeFactory f;
  auto pipe = MemdPipeline::New(PipeProps("127.0.0.1:11210", f.Fn(), 2));
  pipe->StartClients();
  base::Channel<base::Error> done(8);
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(pipe->SendRequest(Get(&done)));
  ASSERT_TRUE(PipeEventually([&] {
    size_t n = 0;
    for (size_t i = 0; i < 2; ++i) n += f.Conn(i) ? Written(f.Conn(i)) : 0;
    return n == 3;
  }));
  std::vector<std::weak_ptr<MemdPipelineClient>> slots;
  std::vector<std::weak_ptr<MemdClient>> clients;
  for (const auto& slot : pipe->Clients()) {
    slots.push_back(slot);
    clients.push_back(slot->Client());
  }

  EXPECT_FALSE(pipe->Close());
  // Failed before Close returned, by tasks that have ended: nothing of
  // the slots or their connections is left.
  for (int i = 0; i < 3; ++i) {
    auto err = done.TryRecv();
    ASSERT_TRUE(err.has_value()) << i;
    EXPECT_TRUE(*err);
  }
  for (const auto& slot : slots) EXPECT_TRUE(slot.expired());
  for (const auto& client : clients) EXPECT_TRUE(client.expired());
}

TEST(MemdPipeline, TakeoverOfAnotherAddressFailsTheOldQueue) {
  auto old_pipe = MemdPipeline::New(PipeProps("127.0.0.1:1", nullptr, 0));
  base::Channel<base::Error> done(4);
  ASSERT_FALSE(old_pipe->SendRequest(Get(&done)));
  auto new_pipe = MemdPipeline::New(PipeProps("127.0.0.1:2", nullptr, 0));
  new_pipe->Takeover(*old_pipe);
  auto err = done.RecvFor(5s);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(base::Is(*err, ErrClientInternal)) << err->Message();
}

TEST(MemdPipeline, QueueLimitAndPushErrors) {
  auto dead = MemdPipeline::NewDead(2);
  EXPECT_EQ(dead->MaxClients(), 0);
  auto a = Get(), b = Get(), c = Get();
  ASSERT_FALSE(dead->SendRequest(a));
  ASSERT_FALSE(dead->SendRequest(b));
  EXPECT_TRUE(base::Is(dead->SendRequest(c), ErrPipelineFull));
  EXPECT_FALSE(dead->RequeueRequest(c));  // requeues ignore the limit
  EXPECT_TRUE(base::Is(dead->RequeueRequest(a), ErrOpQueueAlreadyQueued));
  EXPECT_FALSE(dead->Close());
  int drained = 0;
  dead->Drain([&](const std::shared_ptr<MemdQRequest>&) { drained++; });
  EXPECT_EQ(drained, 3);
}

TEST(MemdPipeline, SupportsFeatureNeedsEverySlotConnected) {
  EXPECT_FALSE(MemdPipeline::NewDead(1)->SupportsFeature(memd::FeatureSnappy));

  PipeFactory without;
  auto p1 = MemdPipeline::New(PipeProps("127.0.0.1:1", without.Fn()));
  p1->StartClients();
  ASSERT_TRUE(PipeEventually([&] { return p1->Clients()[0]->Client() != nullptr; }));
  EXPECT_FALSE(p1->SupportsFeature(memd::FeatureSnappy));
  EXPECT_FALSE(p1->Close());

  PipeFactory with;
  with.features = {memd::FeatureSnappy};
  auto p2 = MemdPipeline::New(PipeProps("127.0.0.1:1", with.Fn(), 2));
  p2->StartClients();
  ASSERT_TRUE(PipeEventually([&] {
    auto slots = p2->Clients();
    return slots[0]->Client() != nullptr && slots[1]->Client() != nullptr;
  }));
  EXPECT_TRUE(p2->SupportsFeature(memd::FeatureSnappy));
  EXPECT_EQ(p2->Clients()[0]->State(), EndpointState::Connected);
  EXPECT_FALSE(p2->Close());
}

TEST(MemdPipeline, FailingDialKeepsTheLastErrorAndCloseAbandonsIt) {
  std::atomic<int> attempts{0};
  base::Channel<bool> third(1);
  std::shared_ptr<MemdPipeline> pipe;
  std::atomic<bool> saw_connecting{true};
  auto fn = [&](const base::Context& cancel) -> base::Result<std::shared_ptr<MemdClient>> {
    for (const auto& slot : pipe->Clients()) {
      if (slot->State() != EndpointState::Connecting) saw_connecting = false;
    }
    if (++attempts < 3) return base::New("dial refused");
    third.TrySend(true);
    base::Channel<bool> never(1);
    never.Recv(cancel);  // until the pipeline closes
    return Twin(ErrConnectionShutDown);
  };
  pipe = MemdPipeline::New(PipeProps("127.0.0.1:1", fn));
  pipe->StartClients();
  ASSERT_TRUE(third.RecvFor(5s).has_value());
  auto slot = pipe->Clients()[0];
  EXPECT_EQ(slot->Error().Message(), "dial refused");
  EXPECT_EQ(slot->State(), EndpointState::Connecting);
  EXPECT_TRUE(saw_connecting.load());
  EXPECT_FALSE(pipe->Close());
  EXPECT_EQ(slot->State(), EndpointState::Disconnected);
  EXPECT_EQ(attempts.load(), 3);
}

TEST(MemdPipeline, CloseReportsAFailedConnectionCloseAfterClosingTheRest) {
  PipeFactory f;
  auto pipe = MemdPipeline::New(PipeProps("127.0.0.1:1", f.Fn(), 2));
  pipe->StartClients();
  ASSERT_TRUE(PipeEventually([&] {
    auto slots = pipe->Clients();
    return slots[0]->Client() != nullptr && slots[1]->Client() != nullptr;
  }));
  f.Conn(0)->fail_close = true;
  EXPECT_TRUE(base::Is(pipe->Close(), ErrClientInternal));
  EXPECT_TRUE(f.Conn(0)->closed.load());
  EXPECT_TRUE(f.Conn(1)->closed.load());
}

TEST(MemdPipeline, WriteErrorGoesThroughThePostErrorHandlerAndRedials) {
  PipeFactory f;
  std::atomic<int> handled{0};
  f.handler = [&](const MemdQResponse* resp, MemdQRequest*, const base::Error&) {
    EXPECT_EQ(resp, nullptr);
    handled++;
    return std::make_pair(false, Twin(ErrRequestCanceled));
  };
  auto pipe = MemdPipeline::New(PipeProps("127.0.0.1:1", f.Fn()));
  pipe->StartClients();
  ASSERT_TRUE(PipeEventually([&] { return f.Conn(0) != nullptr; }));
  f.Conn(0)->closed = true;  // writes fail from now on
  base::Channel<base::Error> done(2);
  ASSERT_FALSE(pipe->SendRequest(Get(&done)));
  auto err = done.RecvFor(5s);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(base::Is(*err, ErrRequestCanceled)) << err->Message();
  EXPECT_EQ(handled.load(), 1);
  // The slot dials again and the next request goes out on the new one.
  ASSERT_FALSE(pipe->SendRequest(Get()));
  ASSERT_TRUE(PipeEventually([&] { return f.Conn(1) && Written(f.Conn(1)) == 1; }));
  EXPECT_FALSE(pipe->Close());
}

// Requests queued before the slot connects go out in one write, in queue
// order; a failed batch write hands each of them to the post-error handler
// exactly once.
TEST(MemdPipeline, QueuedRequestsShareOneWriteAndFailTogetherOnce) {
  PipeFactory f;
  std::atomic<int> handled{0};
  f.handler = [&](const MemdQResponse*, MemdQRequest*, const base::Error&) {
    handled++;
    return std::make_pair(false, Twin(ErrRequestCanceled));
  };
  auto props = PipeProps("127.0.0.1:1", f.Fn());
  props.MaxItems = 0;
  auto pipe = MemdPipeline::New(std::move(props));
  base::Channel<base::Error> done(16);
  std::vector<std::shared_ptr<MemdQRequest>> reqs;
  for (int i = 0; i < 4; ++i) {
    reqs.push_back(Get(&done));
    reqs.back()->Packet.Key = memd::Bytes("key-" + std::to_string(i));
    ASSERT_FALSE(pipe->SendRequest(reqs.back()));
  }
  pipe->StartClients();
  ASSERT_TRUE(PipeEventually([&] { return f.Conn(0) && Written(f.Conn(0)) == 4; }));
  auto conn = f.Conn(0);
  EXPECT_EQ(conn->writes.load(), 1);
  {
    std::lock_guard<std::mutex> lock(conn->mu);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(conn->written[i].Key.view(), "key-" + std::to_string(i));
      EXPECT_EQ(conn->written[i].Opaque, reqs[i]->Opaque());
    }
  }
  for (const auto& req : reqs) conn->to_client.Send(Reply(req->Opaque(), memd::CmdGet));
  ExpectCompletions(&done, 4, base::Error());

  EXPECT_FALSE(pipe->Close());

  // Connections whose writes fail: a queued batch fails as a whole.
  f.fail_writes = true;
  auto props2 = PipeProps("127.0.0.1:1", f.Fn());
  props2.MaxItems = 0;
  auto failing = MemdPipeline::New(std::move(props2));
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(failing->SendRequest(Get(&done)));
  failing->StartClients();
  ExpectCompletions(&done, 3, ErrRequestCanceled);
  EXPECT_FALSE(done.RecvFor(100ms).has_value());  // none completed twice
  EXPECT_EQ(handled.load(), 3);
  EXPECT_FALSE(failing->Close());
}

// Requests sent from reply callbacks go out from the read task itself, once
// it has handled what it read: together, in order, in one write that does
// not wait, with the write loop left asleep.
TEST(MemdPipeline, CallbackSendsGoOutTogetherFromTheReadTask) {
  PipeFactory f;
  auto props = PipeProps("127.0.0.1:1", f.Fn());
  props.MaxItems = 0;
  auto pipe = MemdPipeline::New(std::move(props));
  pipe->StartClients();
  base::Channel<base::Error> done(8);
  std::vector<std::shared_ptr<MemdQRequest>> follow_ups;
  for (int i = 0; i < 3; ++i) {
    follow_ups.push_back(Get(&done));
    follow_ups.back()->Packet.Key = memd::Bytes("next-" + std::to_string(i));
  }
  auto first = Get();
  first->Callback = [&](const MemdQResponse*, MemdQRequest*, const base::Error& err) {
    EXPECT_FALSE(err);
    for (const auto& r : follow_ups) EXPECT_FALSE(pipe->SendRequest(r));
  };
  ASSERT_FALSE(pipe->SendRequest(first));
  ASSERT_TRUE(PipeEventually([&] { return f.Conn(0) && Written(f.Conn(0)) == 1; }));
  auto conn = f.Conn(0);
  EXPECT_EQ(conn->try_writes.load(), 0);  // a caller's request: the write loop sent it
  conn->to_client.Send(Reply(first->Opaque(), memd::CmdGet));
  ASSERT_TRUE(PipeEventually([&] { return Written(conn) == 4; }));
  EXPECT_EQ(conn->writes.load(), 2);
  EXPECT_EQ(conn->try_writes.load(), 1);
  {
    std::lock_guard<std::mutex> lock(conn->mu);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(conn->written[i + 1].Key.view(), "next-" + std::to_string(i));
    }
  }
  for (const auto& r : follow_ups) conn->to_client.Send(Reply(r->Opaque(), memd::CmdGet));
  ExpectCompletions(&done, 3, base::Error());
  EXPECT_FALSE(pipe->Close());
}

// With two connections, what a reply callback sends goes out on the
// connection that read the reply: from its read task, or through its own
// write loop when the connection has no write that does not wait. Another
// connection's write loop, up and waiting meanwhile, never takes it.
TEST(MemdPipeline, CallbackSendsStayOnTheReadersConnection) {
  for (const bool writes_wait : {false, true}) {
    SCOPED_TRACE(writes_wait ? "writes wait" : "writes from the read task");
    PipeFactory f;
    f.writes_wait = writes_wait;
    f.hold_later = true;  // the second connection comes up while the callback runs
    auto props = PipeProps("127.0.0.1:1", f.Fn(), /*clients=*/2);
    props.MaxItems = 0;
    auto pipe = MemdPipeline::New(std::move(props));
    pipe->StartClients();
    auto connected = [&] {
      int up = 0;
      for (const auto& slot : pipe->Clients()) up += slot->State() == EndpointState::Connected;
      return up;
    };
    base::Channel<base::Error> done(8);
    std::vector<std::shared_ptr<MemdQRequest>> follow_ups;
    for (int i = 0; i < 3; ++i) follow_ups.push_back(Get(&done));
    auto first = Get();
    first->Callback = [&](const MemdQResponse*, MemdQRequest*, const base::Error& err) {
      EXPECT_FALSE(err);
      for (const auto& r : follow_ups) EXPECT_FALSE(pipe->SendRequest(r));
      f.hold_later = false;
      EXPECT_TRUE(PipeEventually([&] { return connected() == 2; }));
      std::this_thread::sleep_for(50ms);  // time for the other write loop to take them
    };
    ASSERT_FALSE(pipe->SendRequest(first));
    ASSERT_TRUE(PipeEventually([&] { return f.Conn(0) && Written(f.Conn(0)) == 1; }));
    auto reader = f.Conn(0);
    reader->to_client.Send(Reply(first->Opaque(), memd::CmdGet));
    ASSERT_TRUE(PipeEventually([&] { return Written(reader) == 4; }));
    ASSERT_NE(f.Conn(1), nullptr);
    EXPECT_EQ(Written(f.Conn(1)), 0u);
    EXPECT_EQ(reader->try_writes.load(), writes_wait ? 0 : 1);
    for (const auto& r : follow_ups) reader->to_client.Send(Reply(r->Opaque(), memd::CmdGet));
    ExpectCompletions(&done, 3, base::Error());
    EXPECT_FALSE(pipe->Close());
  }
}

// A reply callback that sends to another server's pipeline: the read task
// cannot write there, so that pipeline's write loop is woken for it, also
// once the read task has flushed through its own slot before.
TEST(MemdPipeline, CallbackSendsToAnotherPipelineWakeItsWriteLoop) {
  PipeFactory fa, fb;
  auto props_a = PipeProps("127.0.0.1:1", fa.Fn());
  auto props_b = PipeProps("127.0.0.2:1", fb.Fn());
  props_a.MaxItems = props_b.MaxItems = 0;
  auto a = MemdPipeline::New(std::move(props_a));
  auto b = MemdPipeline::New(std::move(props_b));
  a->StartClients();
  b->StartClients();
  base::Channel<base::Error> done(8);
  auto other = Get(&done);
  auto own = Get();
  own->Callback = [&](const MemdQResponse*, MemdQRequest*, const base::Error& err) {
    EXPECT_FALSE(err);
    EXPECT_FALSE(b->SendRequest(other));
  };
  auto first = Get();
  first->Callback = [&](const MemdQResponse*, MemdQRequest*, const base::Error& err) {
    EXPECT_FALSE(err);
    EXPECT_FALSE(a->SendRequest(own));
  };
  ASSERT_FALSE(a->SendRequest(first));
  ASSERT_TRUE(PipeEventually([&] { return fa.Conn(0) && Written(fa.Conn(0)) == 1; }));
  ASSERT_TRUE(PipeEventually([&] { return fb.Conn(0) != nullptr; }));
  auto conn = fa.Conn(0);
  conn->to_client.Send(Reply(first->Opaque(), memd::CmdGet));
  ASSERT_TRUE(PipeEventually([&] { return Written(conn) == 2; }));
  EXPECT_EQ(conn->try_writes.load(), 1);  // its own follow-up, from the read task
  conn->to_client.Send(Reply(own->Opaque(), memd::CmdGet));
  ASSERT_TRUE(PipeEventually([&] { return Written(fb.Conn(0)) == 1; }));
  EXPECT_EQ(Written(conn), 2u);
  fb.Conn(0)->to_client.Send(Reply(other->Opaque(), memd::CmdGet));
  ExpectCompletions(&done, 1, base::Error());
  EXPECT_FALSE(a->Close());
  EXPECT_FALSE(b->Close());
}

// A read task's failed write hands its requests to the write loop, which
// ends each once through the post-error handler and redials.
TEST(MemdPipeline, FailedWriteFromTheReadTaskEndsItsRequestsOnce) {
  PipeFactory f;
  std::atomic<int> handled{0};
  f.handler = [&](const MemdQResponse* resp, MemdQRequest*, const base::Error&) {
    EXPECT_EQ(resp, nullptr);
    handled++;
    return std::make_pair(false, Twin(ErrRequestCanceled));
  };
  auto props = PipeProps("127.0.0.1:1", f.Fn());
  props.MaxItems = 0;
  auto pipe = MemdPipeline::New(std::move(props));
  pipe->StartClients();
  base::Channel<base::Error> done(8);
  auto first = Get();
  first->Callback = [&](const MemdQResponse*, MemdQRequest*, const base::Error&) {
    f.Conn(0)->closed = true;  // writes fail from now on
    EXPECT_FALSE(pipe->SendRequest(Get(&done)));
    EXPECT_FALSE(pipe->SendRequest(Get(&done)));
  };
  ASSERT_FALSE(pipe->SendRequest(first));
  ASSERT_TRUE(PipeEventually([&] { return f.Conn(0) && Written(f.Conn(0)) == 1; }));
  f.Conn(0)->to_client.Send(Reply(first->Opaque(), memd::CmdGet));
  ExpectCompletions(&done, 2, ErrRequestCanceled);
  EXPECT_FALSE(done.RecvFor(100ms).has_value());  // none completed twice
  EXPECT_EQ(handled.load(), 2);
  EXPECT_EQ(f.Conn(0)->try_writes.load(), 1);
  ASSERT_TRUE(PipeEventually([&] { return f.Conn(1) != nullptr; }));  // the slot dials again
  EXPECT_FALSE(pipe->Close());
}

}  // namespace
}  // namespace hdcore
