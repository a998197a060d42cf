#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>
#include "hdcore/capture_logger_testutil.h"
#include "hdcore/errors.h"
#include "hdcore/memd_op_queue.h"
#include "hdcore/zombie_logger.h"

namespace hdcore {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<MemdQRequest> Req(memd::CmdCode cmd = memd::CmdGet) {
  auto r = std::make_shared<MemdQRequest>();
  r->Packet.Command = cmd;
  return r;
}

TEST(MemdOpQueue, PushLimitsAndTokens) {
  auto q = MemdOpQueue::Create();
  std::vector<std::shared_ptr<MemdQRequest>> held;
  for (int i = 0; i < 2048; ++i) {
    held.push_back(Req());
    ASSERT_FALSE(q->Push(held.back(), 2048)) << i;
  }
  EXPECT_TRUE(base::Is(q->Push(Req(), 2048), ErrOpQueueFull));
  EXPECT_FALSE(q->Push(Req(), 0));  // no limit
  EXPECT_TRUE(base::Is(q->Push(held[0], 0), ErrOpQueueAlreadyQueued));
  auto other = MemdOpQueue::Create();
  EXPECT_TRUE(base::Is(other->Push(held[0], 0), ErrOpQueueAlreadyQueued));

  auto done = Req();
  done->Cancel();
  EXPECT_TRUE(base::Is(other->Push(done, 0), ErrRequestCanceled));
  EXPECT_EQ(done->QueuedWith(), nullptr);

  // Cancelling a queued request takes it out of the queue.
  auto c = Req();
  ASSERT_FALSE(other->Push(c, 0));
  c->Cancel();
  EXPECT_EQ(other->debugString(), "Num Items: 0\nIs Open: true");
  EXPECT_FALSE(other->Remove(c.get()));

  q->Close();
  EXPECT_TRUE(base::Is(q->Push(Req(), 0), ErrOpQueueClosed));
}

// Requests queued on many threads name their queue, and a cancel on any
// thread takes them out of it; a request that outlives its queue names
// none and cancels without touching it.
TEST(MemdOpQueue, QueuedRequestsNameTheirQueueFromEveryThread) {
  auto q = MemdOpQueue::Create();
  constexpr int kThreads = 20;  // more threads than references to share
  std::vector<std::shared_ptr<MemdQRequest>> reqs(kThreads);
  std::vector<std::thread> pushers;
  for (int t = 0; t < kThreads; ++t) {
    pushers.emplace_back([&, t] {
      reqs[t] = Req();
      EXPECT_FALSE(q->Push(reqs[t], 0));
      EXPECT_EQ(reqs[t]->QueuedWith(), q);
    });
  }
  for (auto& t : pushers) t.join();
  for (const auto& r : reqs) EXPECT_EQ(r->QueuedWith(), q);
  std::thread canceller([&] { reqs[0]->Cancel(); });
  canceller.join();
  EXPECT_EQ(reqs[0]->QueuedWith(), nullptr);
  EXPECT_EQ(q->debugString(), "Num Items: " + std::to_string(kThreads - 1) + "\nIs Open: true");

  auto survivor = reqs[1];
  q.reset();  // gone while `survivor` is still queued in it
  reqs.clear();
  EXPECT_EQ(survivor->QueuedWith(), nullptr);
  survivor->Cancel();
  EXPECT_TRUE(survivor->isCompleted());
}

TEST(MemdOpQueue, ConsumersAndDrain) {
  CaptureLogger log;
  auto q = MemdOpQueue::Create();
  auto blocked = q->Consumer();
  std::shared_ptr<MemdQRequest> popped = Req();
  std::thread t([&] { popped = blocked->Pop(); });
  std::this_thread::sleep_for(10ms);
  blocked->Close();
  t.join();
  EXPECT_EQ(popped, nullptr);

  auto a = Req(), b = Req();
  ASSERT_FALSE(q->Push(a, 0));
  ASSERT_FALSE(q->Push(b, 0));
  EXPECT_EQ(blocked->Pop(), nullptr);  // closed even with requests waiting
  auto open = q->Consumer();
  EXPECT_EQ(open->Pop(), a);
  EXPECT_EQ(a->QueuedWith(), nullptr);

  q->Drain([](const std::shared_ptr<MemdQRequest>&) { FAIL() << "drained an open queue"; });
  EXPECT_TRUE(log.Has(LogError, "Attempted to Drain open memdOpQueue, ignoring"));

  std::thread waiter([&] { EXPECT_EQ(open->Pop(), b); });
  waiter.join();
  auto c = Req();
  ASSERT_FALSE(q->Push(c, 0));
  auto reader = q->Consumer();
  std::thread closing([&] { EXPECT_EQ(q->Consumer()->Pop(), c); });
  closing.join();
  ASSERT_FALSE(q->Push(Req(), 0));
  q->Close();
  EXPECT_EQ(reader->Pop(), nullptr);
  int drained = 0;
  q->Drain([&](const std::shared_ptr<MemdQRequest>& r) {
    drained++;
    EXPECT_EQ(r->QueuedWith(), nullptr);
  });
  EXPECT_EQ(drained, 1);
}

// The write loop's side of a queue: a wait that pops nothing, bounded
// batches, kicks, and pushes that leave the waking to the caller.
TEST(MemdOpQueue, WaitKickAndBatchPops) {
  auto q = MemdOpQueue::Create();
  auto consumer = q->Consumer();
  std::vector<std::shared_ptr<MemdQRequest>> batch;
  EXPECT_FALSE(consumer->TryPopBatch(4, &batch));
  EXPECT_TRUE(batch.empty());

  std::atomic<bool> woke{false};
  std::thread kicked([&] {
    EXPECT_TRUE(consumer->Wait());
    woke = true;
  });
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(woke.load());
  consumer->Kick();  // wakes it with the queue empty
  kicked.join();

  std::vector<std::shared_ptr<MemdQRequest>> reqs;
  for (int i = 0; i < 5; ++i) {
    reqs.push_back(Req());
    ASSERT_FALSE(q->Push(reqs.back(), 0, /*wake=*/false));
  }
  EXPECT_TRUE(consumer->Wait());                  // requests are there: no wait, and none taken
  EXPECT_TRUE(consumer->TryPopBatch(3, &batch));  // two left behind
  ASSERT_EQ(batch.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(batch[i], reqs[i]);
    EXPECT_EQ(batch[i]->QueuedWith(), nullptr);
  }
  EXPECT_FALSE(consumer->TryPopBatch(3, &batch));
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[1], reqs[4]);

  // A quiet push and a Wake let a waiting consumer go on.
  std::thread waiter([&] { EXPECT_TRUE(consumer->Wait()); });
  std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(q->Push(Req(), 0, /*wake=*/false));
  q->Wake();
  waiter.join();

  consumer->Close();
  EXPECT_FALSE(consumer->Wait());
  EXPECT_FALSE(consumer->TryPopBatch(3, &batch));
  EXPECT_TRUE(batch.empty());  // closed even with a request waiting
  auto other = q->Consumer();
  q->Close();
  EXPECT_FALSE(other->Wait());
}

// Requests pushed for a consumer's owner are that consumer's alone: the
// others neither see nor take them, a wait does not end for them, and they
// keep their place in the queue's order.
TEST(MemdOpQueue, RequestsForAnOwnerStayWithItsConsumer) {
  auto q = MemdOpQueue::Create();
  int x = 0, y = 0, nobody = 0;
  auto cx = q->Consumer(&x);
  auto cy = q->Consumer(&y);
  std::vector<std::shared_ptr<MemdQRequest>> r;
  const void* owners[] = {nullptr, &x, &y, &nobody, &x, nullptr};
  for (const void* owner : owners) {
    r.push_back(Req());
    ASSERT_FALSE(q->Push(r.back(), 6, /*wake=*/false, owner));
  }
  EXPECT_TRUE(base::Is(q->Push(Req(), 6, false, &x), ErrOpQueueFull));  // held ones count

  // Only the shared ones end a wait.
  std::atomic<bool> woke{false};
  auto lone = q->Consumer(&y);  // a second consumer of y's: the first one holds
  std::vector<std::shared_ptr<MemdQRequest>> batch;
  EXPECT_FALSE(cy->TryPopBatch(8, &batch));  // x's are left, but not for it
  ASSERT_EQ(batch.size(), 4u);
  EXPECT_EQ(batch[0], r[0]);
  EXPECT_EQ(batch[1], r[2]);
  EXPECT_EQ(batch[2], r[3]);  // an owner no consumer serves: anyone's
  EXPECT_EQ(batch[3], r[5]);
  std::thread waiter([&] {
    EXPECT_TRUE(cx->Wait());
    woke = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke.load());  // held requests alone do not wake it
  cx->Kick();
  waiter.join();
  EXPECT_FALSE(lone->TryPopBatch(8, &batch));
  EXPECT_TRUE(batch.empty());
  EXPECT_FALSE(cx->TryPopBatch(8, &batch));
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0], r[1]);
  EXPECT_EQ(batch[1], r[4]);

  // Cancelling a held request takes it out; closing a consumer gives what
  // it held back to everyone, in push order.
  auto held = Req(), cancelled = Req(), shared = Req(), last = Req();
  ASSERT_FALSE(q->Push(held, 0, false, &x));
  ASSERT_FALSE(q->Push(cancelled, 0, false, &x));
  ASSERT_FALSE(q->Push(shared, 0, false));
  ASSERT_FALSE(q->Push(last, 0, false, &x));
  cancelled->Cancel();
  EXPECT_EQ(q->debugString(), "Num Items: 3\nIs Open: true");
  cx.reset();
  auto any = q->Consumer();
  EXPECT_FALSE(any->TryPopBatch(8, &batch));
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch[0], held);
  EXPECT_EQ(batch[1], shared);
  EXPECT_EQ(batch[2], last);
  EXPECT_EQ(held->QueuedWith(), nullptr);
  // Pushes for an owner whose consumer has gone are anyone's.
  ASSERT_FALSE(q->Push(Req(), 0, false, &x));
  EXPECT_FALSE(lone->TryPopBatch(8, &batch));
  EXPECT_EQ(batch.size(), 1u);

  // A drain hands over the held ones too, in push order.
  auto d1 = Req(), d2 = Req(), d3 = Req();
  ASSERT_FALSE(q->Push(d1, 0, false, &y));
  ASSERT_FALSE(q->Push(d2, 0, false));
  ASSERT_FALSE(q->Push(d3, 0, false, &y));
  q->Close();
  std::vector<std::shared_ptr<MemdQRequest>> drained;
  q->Drain([&](const std::shared_ptr<MemdQRequest>& req) { drained.push_back(req); });
  EXPECT_EQ(drained, (std::vector<std::shared_ptr<MemdQRequest>>{d1, d2, d3}));
  EXPECT_EQ(d1->QueuedWith(), nullptr);
}

// A consumer's held requests count toward the queue's limit exactly, however
// often its pushes and pops have grown and shrunk their share, and a closed
// queue refuses them even from a thread that pushed for that owner before.
TEST(MemdOpQueue, HeldRequestsCountExactlyAndStopWithTheQueue) {
  auto q = MemdOpQueue::Create();
  int x = 0, y = 0;
  auto cx = q->Consumer(&x);
  auto cy = q->Consumer(&y);
  auto any = q->Consumer();
  std::vector<std::shared_ptr<MemdQRequest>> batch;
  constexpr int kLimit = 200;
  // Fill and empty x's share a few times, as a read task's pipeline does.
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < 150; ++i) ASSERT_FALSE(q->Push(Req(), kLimit, false, &x)) << i;
    EXPECT_FALSE(cx->TryPopBatch(1000, &batch));
    EXPECT_EQ(batch.size(), 150u);
  }
  struct Fill {
    const void* owner;
    int count;
  };
  for (const Fill& f : {Fill{&x, 120}, Fill{&y, 50}, Fill{nullptr, 30}}) {
    for (int i = 0; i < f.count; ++i) ASSERT_FALSE(q->Push(Req(), kLimit, false, f.owner)) << i;
  }
  EXPECT_EQ(q->debugString(), "Num Items: 200\nIs Open: true");
  for (const void* owner : {static_cast<const void*>(&x), static_cast<const void*>(&y),
                            static_cast<const void*>(nullptr)}) {
    EXPECT_TRUE(base::Is(q->Push(Req(), kLimit, false, owner), ErrOpQueueFull));
  }
  EXPECT_TRUE(any->TryPopBatch(10, &batch));  // ten of the shared ones
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(q->Push(Req(), kLimit, false, &y)) << i;
  EXPECT_TRUE(base::Is(q->Push(Req(), kLimit, false, &y), ErrOpQueueFull));
  // Closing a consumer moves what it held, which still counts.
  cy.reset();
  EXPECT_TRUE(base::Is(q->Push(Req(), kLimit, false, &x), ErrOpQueueFull));
  EXPECT_TRUE(cx->TryPopBatch(1, &batch));
  ASSERT_FALSE(q->Push(Req(), kLimit, false, &x));

  q->Close();
  EXPECT_TRUE(base::Is(q->Push(Req(), 0, false, &x), ErrOpQueueClosed));
  EXPECT_FALSE(cx->TryPopBatch(8, &batch));
  EXPECT_TRUE(batch.empty());
  int drained = 0;
  q->Drain([&](const std::shared_ptr<MemdQRequest>&) { ++drained; });
  EXPECT_EQ(drained, kLimit);
}

// Read tasks push their follow-ups and take them while another thread takes
// some out again, as a cancel does: each request leaves the queue exactly
// once, either taken or removed, and each task takes its own in push order.
TEST(MemdOpQueue, ConcurrentOwnersKeepOrderAndRemovalsWin) {
  auto q = MemdOpQueue::Create();
  constexpr int kOwners = 4;
  constexpr int kPerOwner = 3000;
  int owners[kOwners] = {};
  std::vector<std::vector<std::shared_ptr<MemdQRequest>>> reqs(kOwners);
  for (int o = 0; o < kOwners; ++o) {
    for (int i = 0; i < kPerOwner; ++i) {
      reqs[o].push_back(Req());
      reqs[o].back()->Packet.Opaque = static_cast<uint32_t>(i);
    }
  }
  std::vector<std::vector<std::shared_ptr<MemdQRequest>>> taken(kOwners);
  std::vector<std::vector<char>> removed(kOwners, std::vector<char>(kPerOwner, 0));
  std::vector<std::thread> tasks;
  for (int o = 0; o < kOwners; ++o) {
    tasks.emplace_back([&, o] {
      auto consumer = q->Consumer(&owners[o]);
      std::vector<std::shared_ptr<MemdQRequest>> batch;
      for (int i = 0; i < kPerOwner; ++i) {
        ASSERT_FALSE(q->Push(reqs[o][i], 0, false, &owners[o]));
        if (i % 16 == 15) {
          consumer->TryPopBatch(8, &batch);
          taken[o].insert(taken[o].end(), batch.begin(), batch.end());
        }
      }
      while (consumer->TryPopBatch(64, &batch) || !batch.empty()) {
        taken[o].insert(taken[o].end(), batch.begin(), batch.end());
      }
    });
  }
  std::thread remover([&] {
    for (int pass = 0; pass < 2; ++pass) {
      for (int i = pass; i < kPerOwner; i += 3) {
        for (int o = 0; o < kOwners; ++o) removed[o][i] = q->Remove(reqs[o][i].get());
      }
    }
  });
  for (auto& t : tasks) t.join();
  remover.join();

  for (int o = 0; o < kOwners; ++o) {
    std::vector<int> seen(kPerOwner, 0);
    int last = -1;
    for (const auto& r : taken[o]) {
      const int i = static_cast<int>(r->Packet.Opaque);
      EXPECT_GT(i, last) << "owner " << o;
      last = i;
      ++seen[i];
      EXPECT_EQ(r->QueuedWith(), nullptr);
    }
    for (int i = 0; i < kPerOwner; ++i) {
      EXPECT_EQ(seen[i] + removed[o][i], 1) << "owner " << o << " request " << i;
    }
  }
  EXPECT_EQ(q->debugString(), "Num Items: 0\nIs Open: true");
}

TEST(MemdOpMap, OpaquesAndPersistence) {
  MemdOpMap map;
  auto a = Req(), b = Req();
  b->Persistent = true;
  map.Add(a);
  map.Add(b);
  EXPECT_EQ(a->Opaque(), 1u);
  EXPECT_EQ(b->Opaque(), 2u);
  EXPECT_EQ(map.FindAndMaybeRemove(2, false), b);
  EXPECT_EQ(map.Size(), 2u);  // persistent stays
  EXPECT_EQ(map.FindAndMaybeRemove(2, true), b);
  EXPECT_EQ(map.FindAndMaybeRemove(1, false), a);
  EXPECT_EQ(map.Size(), 0u);
  EXPECT_EQ(map.Find(1), nullptr);

  map.SetLastOpaque(0xffffffff);
  auto wrap = Req();
  map.Add(wrap);
  EXPECT_EQ(wrap->Opaque(), 0u);

  auto s = Req(memd::CmdDcpStreamReq);
  s->Packet.Magic = memd::CmdMagicReq;
  s->Packet.Vbucket = 7;
  s->Persistent = true;
  map.Add(s);
  EXPECT_EQ(map.FindOpenStream(7), s);
  EXPECT_EQ(map.FindOpenStream(8), nullptr);
  EXPECT_EQ(map.FindAndRemoveAllPersistent().size(), 1u);
  EXPECT_EQ(map.Drain().size(), 1u);
  auto next = Req();
  map.Add(next);
  EXPECT_EQ(next->Opaque(), 2u);  // the counter keeps going after a drain
}

// Entries of answered requests are reused by later ones: a removed request
// is no longer held, every opaque finds its own request, and a wrapped
// opaque still in use is taken by the new request.
TEST(MemdOpMap, ReusedEntriesHoldOnlyTheirOwnRequest) {
  MemdOpMap map;
  std::vector<std::shared_ptr<MemdQRequest>> first;
  for (int i = 0; i < 300; ++i) {
    first.push_back(Req());
    map.Add(first.back());
  }
  for (const auto& r : first) {
    if (r->Opaque() % 2 == 0) {
      EXPECT_EQ(map.FindAndMaybeRemove(r->Opaque(), false), r);
    } else {
      EXPECT_TRUE(map.Remove(r.get()));
    }
  }
  EXPECT_EQ(map.Size(), 0u);
  for (const auto& r : first) EXPECT_EQ(r.use_count(), 1) << "opaque " << r->Opaque();
  EXPECT_FALSE(map.Remove(first.front().get()));

  std::vector<std::shared_ptr<MemdQRequest>> second;
  for (int i = 0; i < 300; ++i) {
    second.push_back(Req());
    map.Add(second.back());
  }
  EXPECT_EQ(map.Size(), 300u);
  for (const auto& r : second) {
    EXPECT_EQ(r->Opaque(), 300u + static_cast<uint32_t>(&r - second.data()) + 1);
    EXPECT_EQ(map.Find(r->Opaque()), r);
  }
  // A removed request whose opaque comes round again does not match.
  EXPECT_FALSE(map.Remove(first.front().get()));

  map.SetLastOpaque(second.front()->Opaque() - 1);
  auto wrapped = Req();
  map.Add(wrapped);
  EXPECT_EQ(wrapped->Opaque(), second.front()->Opaque());
  EXPECT_EQ(map.Find(wrapped->Opaque()), wrapped);
  EXPECT_EQ(map.Size(), 300u);
  EXPECT_EQ(second.front().use_count(), 1);
  EXPECT_EQ(map.Drain().size(), 300u);
  for (const auto& r : second) EXPECT_EQ(r.use_count(), 1);
}

TEST(MemdOpTombstoneStore, EvictsOldest) {
  MemdOpTombstoneStore store(2);
  EXPECT_FALSE(store.Add(1, std::make_shared<MemdOpTombstone>()));
  EXPECT_FALSE(store.Add(2, std::make_shared<MemdOpTombstone>()));
  EXPECT_TRUE(store.Add(3, std::make_shared<MemdOpTombstone>()));
  EXPECT_EQ(store.FindAndMaybeRemove(1), nullptr);
  EXPECT_NE(store.FindAndMaybeRemove(2), nullptr);
  EXPECT_EQ(store.FindAndMaybeRemove(2), nullptr);
  EXPECT_EQ(store.Size(), 1u);
}

TEST(MemdQRequest, CompletionAndRetries) {
  auto r = Req();
  int calls = 0;
  r->Callback = [&](const MemdQResponse*, MemdQRequest*, const base::Error&) { calls++; };
  r->tryCallback(nullptr, base::Error());
  r->Cancel();
  r->tryCallback(nullptr, base::Error());
  EXPECT_EQ(calls, 1);

  r->RecordRetryAttempt(KVLockedRetryReason);
  r->RecordRetryAttempt(KVLockedRetryReason);
  r->RecordRetryAttempt(KVTemporaryFailureRetryReason);
  EXPECT_EQ(r->RetryAttempts(), 3u);
  EXPECT_EQ(r->RetryReasons(),
            (std::vector<RetryReason>{KVLockedRetryReason, KVTemporaryFailureRetryReason}));
  EXPECT_EQ(r->Identifier(), "0");
  EXPECT_TRUE(r->ConnectionInfo().lastDispatchedTo.empty());
  EXPECT_EQ(r->ResourceUnits(), nullptr);
  memd::WriteUnitsFrame w{3};
  r->AddResourceUnits(nullptr, &w);
  ASSERT_NE(r->ResourceUnits(), nullptr);
  EXPECT_EQ(r->ResourceUnits()->ReadUnits, 0);
  EXPECT_EQ(r->ResourceUnits()->WriteUnits, 3);
  EXPECT_TRUE(Req(memd::CmdGet)->Idempotent());
  EXPECT_FALSE(Req(memd::CmdSubDocMultiLookup)->Idempotent());
  EXPECT_FALSE(Req(memd::CmdSet)->Idempotent());

  auto p = Req();
  p->Persistent = true;
  int pcalls = 0;
  p->Callback = [&](const MemdQResponse*, MemdQRequest*, const base::Error&) { pcalls++; };
  p->tryCallback(nullptr, base::Error());
  p->tryCallback(nullptr, base::Error());
  p->tryCallback(nullptr, Twin(ErrTimeout));
  p->tryCallback(nullptr, base::Error());
  EXPECT_EQ(pcalls, 3);
}

TEST(MemdQRequest, RacingCompletionsCallOnce) {
  for (int round = 0; round < 200; ++round) {
    auto r = Req();
    std::atomic<int> calls{0};
    r->Callback = [&](const MemdQResponse*, MemdQRequest*, const base::Error&) { calls++; };
    auto q = MemdOpQueue::Create();
    ASSERT_FALSE(q->Push(r, 0));
    std::thread a([&] { r->tryCallback(nullptr, base::Error()); });
    std::thread b([&] { r->Cancel(); });
    std::thread c([&] { r->cancelWithCallback(Twin(ErrTimeout)); });
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(calls.load(), 1);
  }
}

MemdOpTombstone TombstoneAgo(std::chrono::milliseconds ago) {
  MemdOpTombstone t;
  t.dispatchTime = std::chrono::system_clock::now() - ago;
  return t;
}

TEST(ZombieLogger, KeepsTheSlowest) {
  ZombieLogger z(1h, 3);
  memd::Packet resp;
  resp.Command = memd::CmdGet;
  for (int ms : {5, 1, 9, 7}) {
    resp.Opaque = static_cast<uint32_t>(ms);
    z.RecordZombieResponse(TombstoneAgo(std::chrono::milliseconds(ms * 100)), resp, "c", "", "r:1");
  }
  const std::string report = z.TakeReport();
  auto doc = nlohmann::json::parse(report);
  EXPECT_EQ(doc["kv"]["total_count"], 3);
  const auto& top = doc["kv"]["top_requests"];
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0]["operation_id"], "0x9");
  EXPECT_EQ(top[1]["operation_id"], "0x7");
  EXPECT_EQ(top[2]["operation_id"], "0x5");
  EXPECT_FALSE(top[0].contains("last_local_socket"));
  EXPECT_FALSE(top[0].contains("last_server_duration_us"));
  EXPECT_EQ(top[0]["last_remote_socket"], "r:1");
  EXPECT_EQ(
      report.find(R"({"kv":{"total_count":3,"top_requests":[{"last_local_id":"c","operation_id")"),
      0u);
  EXPECT_EQ(z.TakeReport(), "");
}

TEST(ZombieLogger, EvictionsReportedWithTheNextOutput) {
  CaptureLogger log;
  ZombieLogger z(1h, 2);
  z.RecordTombstoneEviction();
  z.ReportOnce();
  EXPECT_TRUE(log.Lines().empty());
  memd::Packet resp;
  resp.ServerDuration = memd::ServerDurationFrame{std::chrono::microseconds(250)};
  z.RecordZombieResponse(TombstoneAgo(1ms), resp, "c", "l:1", "r:1");
  z.ReportOnce();
  EXPECT_TRUE(log.Has(LogWarn, "Orphaned responses observed:\n {\"kv\""));
  EXPECT_TRUE(log.Has(LogWarn, "\"last_server_duration_us\":250"));
  EXPECT_TRUE(log.Has(LogWarn, "1 request tombstones have been evicted from the cache."));
}

}  // namespace
}  // namespace hdcore
