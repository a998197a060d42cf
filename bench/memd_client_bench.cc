// Pipelined GETs of a 128-byte value against memcached over loopback, the
// way the agent sends them: callers push requests into one server pipeline
// whose connection slots write what is queued and whose read tasks complete
// the callbacks. Each connection starts `depth` requests and each completion
// sends the next, so `depth` requests per connection stay in flight for the
// whole run. The bootstrap is skipped: memcached does not speak HELLO.
//
// The server comes from --server=host:port or MEMD_BENCH_SERVER; without
// either the bench starts its own memcached. Counters: ops/s (operations
// completed in the timed loop per second of wall clock) and cpu_us/op (this
// process's user and system time per operation).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hdcore/memd_dialer.h"
#include "hdcore/memd_pipeline.h"
#include "testing/memcached_server.h"

namespace {

using namespace hdcore;
using Clock = std::chrono::steady_clock;

// The chains run while the timing loop sleeps these slices.
constexpr auto kSlice = std::chrono::milliseconds(10);
constexpr auto kWarmUp = std::chrono::milliseconds(50);
constexpr size_t kValueSize = 128;

std::string& ServerAddress() {
  static std::string address;
  return address;
}

// The memcached to measure against: the one given, else one of our own.
const std::string& Server() {
  static hd_testing::MemcachedServer own;
  static const std::string address = [] {
    if (!ServerAddress().empty()) return ServerAddress();
    if (const char* env = std::getenv("MEMD_BENCH_SERVER"); env != nullptr && *env != '\0') {
      return std::string(env);
    }
    return own.Start(4) ? own.address() : std::string();
  }();
  return address;
}

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// Memcached keys of the same length as the comparison's.
memd::Bytes Key(int i) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "memd-bench-%05d", i % 100000);
  return memd::Bytes(std::string_view(buf, 16));
}

std::shared_ptr<MemdQRequest> Request(memd::CmdCode cmd, const memd::Bytes& key) {
  auto req = std::make_shared<MemdQRequest>();
  req->Packet.Magic = memd::CmdMagicReq;
  req->Packet.Command = cmd;
  req->Packet.Key = key;
  return req;
}

// One pipeline with `conns` connection slots to the server.
std::shared_ptr<MemdPipeline> OpenPipeline(const std::string& address, int conns) {
  MemdPipeline::Props props;
  props.Address = address;
  props.MaxClients = conns;
  props.MaxItems = 0;
  props.GetClientFn =
      [address](const base::Context& cancel) -> base::Result<std::shared_ptr<MemdClient>> {
    auto conn =
        DialMemdConn(cancel, nullptr, Clock::now() + std::chrono::seconds(5), 1 << 20, address);
    if (!conn.ok()) return conn.error();
    MemdClientProps p;
    p.ClientID = "bench";
    p.Conn = std::move(*conn);
    return MemdClient::New(std::move(p));
  };
  auto pipeline = MemdPipeline::New(std::move(props));
  pipeline->StartClients();
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    int up = 0;
    for (const auto& slot : pipeline->Clients()) up += slot->State() == EndpointState::Connected;
    if (up == conns) return pipeline;
    if (Clock::now() > deadline) {
      (void)pipeline->Close();
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Counts completions and wakes the waiter once all are in.
class Completions {
 public:
  explicit Completions(int64_t total) : total_(total) {}
  // The last call may free this object as soon as it returns: nothing of
  // it is touched after the count, except by that call under the lock.
  void Done(const base::Error& err) {
    const int64_t total = total_;
    if (err) errors_.fetch_add(1, std::memory_order_relaxed);
    if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == total) {
      std::lock_guard<std::mutex> lock(mu_);
      finished_ = true;
      cv_.notify_all();
    }
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return finished_; });
  }
  int64_t errors() const { return errors_.load(); }

 private:
  const int64_t total_;
  std::atomic<int64_t> done_{0};
  std::atomic<int64_t> errors_{0};
  std::mutex mu_;  // guards finished_
  std::condition_variable cv_;
  bool finished_ = false;
};

// Range 0: requests in flight per connection; range 1: connections.
void BM_PipelinedGet(benchmark::State& state) {
  const int depth = static_cast<int>(state.range(0));
  const int conns = static_cast<int>(state.range(1));
  const std::string& address = Server();
  if (address.empty()) {
    state.SkipWithError("no memcached: give --server=host:port or install memcached");
    return;
  }
  auto pipeline = OpenPipeline(address, conns);
  if (!pipeline) {
    state.SkipWithError(("cannot connect to " + address).c_str());
    return;
  }
  const int keys = depth * conns;
  {
    Completions stored(keys);
    const memd::Bytes value(std::string(kValueSize, 'v'));
    for (int i = 0; i < keys; ++i) {
      auto set = Request(memd::CmdSet, Key(i));
      set->Packet.Extras = memd::Bytes(std::string(8, '\0'));
      set->Packet.Value = value;
      set->Callback = [&](const MemdQResponse*, MemdQRequest*, const base::Error& err) {
        stored.Done(err);
      };
      if (auto err = pipeline->SendRequest(set)) stored.Done(err);
    }
    stored.Wait();
    if (stored.errors() > 0) {
      state.SkipWithError("storing the keys failed");
      (void)pipeline->Close();
      return;
    }
  }

  // Callers keep their own state: nothing but the client is shared between
  // the read tasks, as nothing is between memcaslap's threads.
  struct alignas(64) Chain {
    std::string key_text;
    memd::Bytes key;  // a view of key_text
    // Written by the read task that completes the chain's requests, read
    // by the timing loop.
    std::atomic<int64_t> completed{0};
    int64_t errors = 0;
  };
  std::vector<Chain> chains(keys);
  for (int i = 0; i < keys; ++i) {
    chains[i].key_text = std::string(Key(i).view());
    chains[i].key = memd::Bytes::Unowned(chains[i].key_text);
  }
  // Each connection starts with `depth` chains of its own, as each of
  // memcaslap's threads does; their follow-ups go through the pipeline.
  std::vector<std::shared_ptr<MemdClient>> clients;
  for (const auto& slot : pipeline->Clients()) clients.push_back(slot->Client());
  if (clients.size() != static_cast<size_t>(conns) ||
      std::find(clients.begin(), clients.end(), nullptr) != clients.end()) {
    state.SkipWithError("a connection went away");
    (void)pipeline->Close();
    return;
  }

  // The chains run from before the first iteration until after the last,
  // as memcaslap's connections run for the whole of its run: a barrier per
  // iteration would time the slowest connection and the restart. Each
  // chain keeps one request of its key in flight until told to stop.
  Completions stopped(keys);
  std::atomic<bool> stop{false};
  std::function<void(int)> send;
  auto next = [&](int chain) {
    auto req = Request(memd::CmdGet, chains[chain].key);
    // Once a chain's last request counts, the run's state may be gone.
    req->Callback = [&, chain](const MemdQResponse*, MemdQRequest*, const base::Error& err) {
      Chain& c = chains[chain];
      if (err) ++c.errors;
      c.completed.store(c.completed.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      if (!stop.load(std::memory_order_relaxed)) {
        send(chain);
      } else {
        stopped.Done(base::Error());
      }
    };
    return req;
  };
  send = [&](int chain) {
    if (auto err = pipeline->SendRequest(next(chain))) {
      ++chains[chain].errors;
      stopped.Done(base::Error());
    }
  };
  // The first requests of a connection's chains go out in one write.
  std::vector<std::shared_ptr<MemdQRequest>> starts;
  for (int conn = 0; conn < conns; ++conn) {
    starts.clear();
    for (int chain = conn * depth; chain < (conn + 1) * depth; ++chain) {
      starts.push_back(next(chain));
    }
    for (const auto& failed : clients[conn]->SendRequests(starts)) {
      (void)failed;
      ++chains[conn * depth].errors;
      stopped.Done(base::Error());
    }
  }
  auto completed = [&] {
    int64_t n = 0;
    for (const auto& c : chains) n += c.completed.load(std::memory_order_relaxed);
    return n;
  };
  std::this_thread::sleep_for(kWarmUp);

  const int64_t completed_start = completed();
  const double cpu_start = CpuSeconds();
  const auto wall_start = Clock::now();
  for (auto _ : state) std::this_thread::sleep_for(kSlice);
  const int64_t ops = completed() - completed_start;
  const double cpu = CpuSeconds() - cpu_start;
  const double wall = std::chrono::duration<double>(Clock::now() - wall_start).count();
  stop.store(true);
  stopped.Wait();

  int64_t errors = 0;
  for (const auto& c : chains) errors += c.errors;
  state.counters["ops/s"] = wall > 0 ? static_cast<double>(ops) / wall : 0;
  state.counters["cpu_us/op"] = ops > 0 ? cpu * 1e6 / static_cast<double>(ops) : 0;
  state.counters["errors"] = static_cast<double>(errors);
  (void)pipeline->Close();
}
BENCHMARK(BM_PipelinedGet)
    ->ArgNames({"depth", "conns"})
    ->ArgsProduct({{1, 16, 128}, {1, 4}})
    ->UseRealTime()
    ->MinTime(2.0)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Our own flag goes before the library sees the rest.
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    constexpr const char* kFlag = "--server=";
    if (i > 0 && std::strncmp(argv[i], kFlag, std::strlen(kFlag)) == 0) {
      ServerAddress() = argv[i] + std::strlen(kFlag);
    } else {
      rest.push_back(argv[i]);
    }
  }
  int rest_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_argc, rest.data());
  if (benchmark::ReportUnrecognizedArguments(rest_argc, rest.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
