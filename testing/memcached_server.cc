#include "testing/memcached_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testing/child_process.h"

namespace hd_testing {
namespace {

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

bool Accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

}  // namespace

const char* MemcachedServer::Find() {
  for (const char* path : {"/usr/bin/memcached", "/usr/local/bin/memcached"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return nullptr;
}

bool MemcachedServer::Start(int threads) {
  const char* bin = Find();
  if (bin == nullptr) return false;
  // Another process may take the free port first: try a few.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = FreeLoopbackPort();
    const std::string port = std::to_string(port_);
    const std::string workers = std::to_string(threads);
    std::vector<std::string> argv = {bin, "-l", "127.0.0.1", "-p", port,   "-U",
                                     "0", "-B", "binary",    "-t", workers};
    // memcached refuses to run as root unless told which user to be.
    if (geteuid() == 0) argv.insert(argv.end(), {"-u", "root"});
    pid_ = SpawnChild(argv);
    if (pid_ < 0) return false;
    for (int i = 0; i < 200; ++i) {
      if (Accepts(port_)) return true;
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {  // it exited: try another port
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Stop();
  }
  return false;
}

void MemcachedServer::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace hd_testing
