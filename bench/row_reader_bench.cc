// Streams one million small rows through the query row reader: from memory,
// and through the core HTTP client from a loopback server.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "hdcore/http_client.h"
#include "hdcore/row_streamer.h"
#include "hdcore/string_body.h"

namespace hdcore {
namespace {

constexpr int kRows = 1000000;

struct Answer {
  std::string body;
  int64_t row_bytes = 0;
};

const Answer& BuildAnswer() {
  static const Answer* answer = [] {
    auto* a = new Answer();
    a->body = R"({"requestID":"r","signature":{"*":"*"},"results":[)";
    for (int i = 0; i < kRows; ++i) {
      std::string row = R"({"id":)" + std::to_string(i) + R"(,"name":"row-)" + std::to_string(i) +
                        R"(","v":1.5})";
      a->row_bytes += static_cast<int64_t>(row.size());
      if (i) a->body += ',';
      a->body += row;
    }
    a->body += R"(],"status":"success","metrics":{"resultCount":1000000}})";
    return a;
  }();
  return *answer;
}

int64_t DrainRows(QueryStreamer& q) {
  int64_t n = 0;
  while (auto row = q.NextRow()) {
    benchmark::DoNotOptimize(row->data());
    ++n;
  }
  return n;
}

void Report(benchmark::State& state, int64_t rows) {
  const Answer& a = BuildAnswer();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * a.row_bytes);
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}

void BM_RowReaderInMemory(benchmark::State& state) {
  const Answer& a = BuildAnswer();
  int64_t rows = 0;
  for (auto _ : state) {
    auto q = QueryStreamer::New(std::make_shared<StringBody>(a.body), "results");
    rows += DrainRows(**q);
    if ((*q)->Err()) state.SkipWithError("stream failed");
  }
  Report(state, rows);
}
BENCHMARK(BM_RowReaderInMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

// Answers every request on a connection with the prepared answer.
class LoopbackServer {
 public:
  LoopbackServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(fd_, 8);
    thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  void Serve() {
    const Answer& a = BuildAnswer();
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(a.body.size()) + "\r\n\r\n";
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string in;
      char buf[4096];
      for (;;) {
        ssize_t n = read(c, buf, sizeof(buf));
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
        size_t end;
        while ((end = in.find("\r\n\r\n")) != std::string::npos) {
          in.erase(0, end + 4);
          if (!WriteAll(c, head) || !WriteAll(c, a.body)) break;
        }
      }
      close(c);
    }
  }
  static bool WriteAll(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = write(fd, s.data() + off, s.size() - off);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_RowReaderOverHTTP(benchmark::State& state) {
  LoopbackServer server;
  HTTPClient client({}, nullptr);
  ClientRequest req;
  req.Method = "GET";
  req.URL = "http://127.0.0.1:" + std::to_string(server.port()) + "/query/service";
  int64_t rows = 0;
  for (auto _ : state) {
    base::Result<ClientResponse> resp = client.Do(req);
    if (!resp.ok()) {
      state.SkipWithError(resp.error().Message().c_str());
      break;
    }
    auto q = QueryStreamer::New(std::move(resp->Body), "results");
    rows += DrainRows(**q);
    if ((*q)->Err()) state.SkipWithError((*q)->Err().Message().c_str());
  }
  Report(state, rows);
}
BENCHMARK(BM_RowReaderOverHTTP)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace hdcore
