// Pipelined GETs over one loopback KV connection to memcached, through the
// full client path (opaques, operation map, read task, callbacks). The
// bootstrap is skipped: memcached does not speak HELLO.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <string>
#include <thread>

#include "hdcore/memd_dialer.h"

namespace {

using namespace hdcore;

int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

class Memcached {
 public:
  Memcached() {
    port_ = FreeLoopbackPort();
    const std::string port = std::to_string(port_);
    pid_ = fork();
    if (pid_ == 0) {
      freopen("/dev/null", "w", stdout);
      freopen("/dev/null", "w", stderr);
      execl("/usr/bin/memcached", "memcached", "-l", "127.0.0.1", "-p", port.c_str(), "-U", "0",
            "-B", "binary", "-t", "2", "-u", "root", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Memcached() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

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
  Memcached server;
  auto client = Connect(server.Address());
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
