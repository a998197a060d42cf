#include "testing/fake_cluster.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "testing/child_process.h"

namespace hd_testing {
namespace {

constexpr int kStartTimeoutMs = 15000;
constexpr int kIoTimeoutMs = 10000;

bool ReadLine(int fd, std::string* line, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char c;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    const ssize_t n = read(fd, &c, 1);
    if (n <= 0) return false;
    if (c == '\n') return true;
    line->push_back(c);
  }
}

// The value of "key": N in the flat JSON object of the ready line.
uint16_t JsonPort(const std::string& json, const std::string& key) {
  const size_t pos = json.find("\"" + key + "\"");
  if (pos == std::string::npos) return 0;
  const size_t colon = json.find(':', pos);
  return static_cast<uint16_t>(std::strtoul(json.c_str() + colon + 1, nullptr, 10));
}

// The numbers of "key": [N, ...] in the ready line.
std::vector<uint16_t> JsonPorts(const std::string& json, const std::string& key) {
  std::vector<uint16_t> ports;
  const size_t pos = json.find("\"" + key + "\"");
  if (pos == std::string::npos) return ports;
  size_t i = json.find('[', pos);
  const size_t end = json.find(']', pos);
  if (i == std::string::npos || end == std::string::npos) return ports;
  while (++i < end) {
    char* next = nullptr;
    const unsigned long v = std::strtoul(json.c_str() + i, &next, 10);
    if (next == json.c_str() + i) continue;
    ports.push_back(static_cast<uint16_t>(v));
    i = static_cast<size_t>(next - json.c_str());
  }
  return ports;
}

}  // namespace

bool FakeCluster::Start(const Options& options) {
  std::vector<std::string> args = {HD_PYTHON3, HD_FAKECLUSTER_SCRIPT};
  if (!options.config_json.empty()) {
    char path[] = "/tmp/fakecluster-config-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
      error_ = "mkstemp failed";
      return false;
    }
    const bool written = write(fd, options.config_json.data(), options.config_json.size()) ==
                         static_cast<ssize_t>(options.config_json.size());
    close(fd);
    config_path_ = path;
    if (!written) {
      error_ = "could not write the config";
      return false;
    }
    args.push_back("--config");
    args.push_back(config_path_);
  }
  if (!options.tls_cert.empty()) {
    args.insert(args.end(), {"--tls-cert", options.tls_cert, "--tls-key", options.tls_key});
    if (options.kv_tls) args.push_back("--kv-tls");
    if (!options.tls_client_ca.empty()) {
      args.insert(args.end(), {"--tls-client-ca", options.tls_client_ca});
    }
  }

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return false;
  }
  pid_ = SpawnChild(args, out[1], STDERR_FILENO);
  const int rc = pid_ < 0 ? errno : 0;
  close(out[1]);
  if (rc != 0) {
    pid_ = -1;
    close(out[0]);
    error_ = std::string("cannot start " HD_PYTHON3 ": ") + std::strerror(rc);
    return false;
  }
  std::string line;
  const bool ready = ReadLine(out[0], &line, kStartTimeoutMs);
  close(out[0]);
  if (!ready) {
    error_ = "fake cluster did not report its ports";
    Stop();
    return false;
  }
  rest_port_ = JsonPort(line, "rest");
  rest_tls_port_ = JsonPort(line, "rest_tls");
  query_port_ = JsonPort(line, "query");
  analytics_port_ = JsonPort(line, "analytics");
  search_port_ = JsonPort(line, "search");
  views_port_ = JsonPort(line, "views");
  kv_ports_ = JsonPorts(line, "kv");
  node_ports_ = JsonPorts(line, "nodes");
  return rest_port_ != 0;
}

void FakeCluster::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    for (int i = 0; i < 50; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  if (!config_path_.empty()) {
    unlink(config_path_.c_str());
    config_path_.clear();
  }
}

int FakeCluster::Control(const std::string& path, const std::string& json_body,
                         std::string* response_body) {
  return LoopbackHttp(rest_port_, "POST", path, json_body, response_body);
}

std::string FakeCluster::Requests() { return Get("/_fake/requests"); }

std::string FakeCluster::Get(const std::string& path) {
  std::string body;
  LoopbackHttp(rest_port_, "GET", path, "", &body);
  return body;
}

int LoopbackHttp(uint16_t port, const std::string& method, const std::string& path,
                 const std::string& body, std::string* response_body) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{kIoTimeoutMs / 1000, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  const std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                              "Connection: close\r\nContent-Type: application/json\r\n" +
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      close(fd);
      return -1;
    }
    sent += static_cast<size_t>(n);
  }
  std::string response;
  char buf[4096];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n < 0) {
      close(fd);
      return -1;
    }
    if (n == 0) break;
    response.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  if (response.compare(0, 9, "HTTP/1.1 ") != 0 && response.compare(0, 9, "HTTP/1.0 ") != 0) {
    return -1;
  }
  const int status = std::atoi(response.c_str() + 9);
  if (response_body) {
    const size_t split = response.find("\r\n\r\n");
    *response_body = split == std::string::npos ? "" : response.substr(split + 4);
  }
  return status;
}

}  // namespace hd_testing
