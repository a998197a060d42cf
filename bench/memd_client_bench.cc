// Pipelined GETs over one loopback KV connection to memcached, through the
// full client path (opaques, operation map, read task, callbacks). The
// bootstrap is skipped: memcached does not speak HELLO.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <string>
#include <thread>

#include "hdcore/memd_dialer.h"
#include "testing/memcached_server.h"

namespace {

using namespace hdcore;

std::shared_ptr<MemdClient> Connect(const std::string& address) {
  for (int i = 0; i < 200; ++i) {
    auto conn = DialMemdConn(
        {}, nullptr, std::chrono::steady_clock::now() + std::chrono::seconds(2), 1 << 20, address);
    if (conn.ok()) {
      MemdClientProps p;
      p.ClientID = "bench";
      p.Conn = std::move(*conn);
      return MemdClient::New(std::move(p));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return nullptr;
}

// Keeps `depth` GETs in flight; each completion sends the next one.
void BM_PipelinedGet(benchmark::State& state) {
  const int depth = static_cast<int>(state.range(0));
  hd_testing::MemcachedServer server;
  auto client = server.Start(2) ? Connect(server.address()) : nullptr;
  if (!client) {
    state.SkipWithError("memcached did not start");
    return;
  }
  {
    std::mutex mu;
    std::condition_variable cv;
    bool stored = false;
    auto set = std::make_shared<MemdQRequest>();
    set->Packet.Magic = memd::CmdMagicReq;
    set->Packet.Command = memd::CmdSet;
    set->Packet.Key = memd::Bytes("bench-key");
    set->Packet.Extras = memd::Bytes(std::string(8, '\0'));
    set->Packet.Value = memd::Bytes(std::string(128, 'v'));
    set->Callback = [&](const MemdQResponse*, MemdQRequest*, const base::Error&) {
      std::lock_guard<std::mutex> lock(mu);
      stored = true;
      cv.notify_all();
    };
    client->SendRequest(set);
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return stored; });
  }

  std::atomic<int64_t> completed{0};
  std::atomic<int64_t> errors{0};
  for (auto _ : state) {
    const int64_t total = 20000;
    std::atomic<int64_t> issued{0};
    std::mutex mu;
    std::condition_variable cv;
    int64_t done = 0;
    std::function<void()> send_one;
    send_one = [&] {
      if (issued.fetch_add(1) >= total) return;
      auto req = std::make_shared<MemdQRequest>();
      req->Packet.Magic = memd::CmdMagicReq;
      req->Packet.Command = memd::CmdGet;
      req->Packet.Key = memd::Bytes::Unowned("bench-key");
      req->Callback = [&](const MemdQResponse*, MemdQRequest*, const base::Error& err) {
        if (err) errors++;
        completed++;
        {
          std::lock_guard<std::mutex> lock(mu);
          if (++done == total) cv.notify_all();
        }
        send_one();
      };
      if (client->SendRequest(req)) errors++;
    };
    for (int i = 0; i < depth; ++i) send_one();
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return done == total; });
  }
  state.counters["ops/s"] =
      benchmark::Counter(static_cast<double>(completed.load()), benchmark::Counter::kIsRate);
  state.counters["errors"] = static_cast<double>(errors.load());
  client->Close();
  client->CloseNotify().Recv();
}
BENCHMARK(BM_PipelinedGet)->Arg(1)->Arg(16)->Arg(128)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
