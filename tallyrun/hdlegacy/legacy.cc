#include "hdlegacy/legacy.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace hdlegacy {

const base::Error ErrDataRequestQueueFull = base::New("Data request queue full, aborting query.");

int MaxParallelism() {
  const int cpus = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return (cpus + 1) / 2;
}

State::State() = default;

State& GetState() {
  static State* state = new State();
  return *state;
}

namespace {

base::Error ConnectOne(int fd, const addrinfo* ai, std::chrono::milliseconds timeout) {
  const int flags = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return base::Errorf("connect: {}", std::strerror(errno));
    pollfd p{fd, POLLOUT, 0};
    const int r = poll(&p, 1, static_cast<int>(timeout.count()));
    if (r == 0) return base::New("connect: i/o timeout");
    if (r < 0) return base::Errorf("connect: {}", std::strerror(errno));
    int err = 0;
    socklen_t len = sizeof(err);
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return base::Errorf("connect: {}", std::strerror(err));
  }
  fcntl(fd, F_SETFL, flags);
  return base::Error();
}

}  // namespace

base::Result<int> Dial(const std::string& host, uint16_t port, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return base::Errorf("dial tcp {}:{}: {}", host, port, gai_strerror(rc));
  }
  base::Error last = base::Errorf("dial tcp {}:{}: no addresses", host, port);
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    const int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    if (auto err = ConnectOne(fd, ai, timeout)) {
      last = base::Wrapf(err, "dial tcp {}:{}", host, port);
      close(fd);
      continue;
    }
    const int on = 1;
    const int idle = static_cast<int>(kKeepAlive.count());
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof(idle));
    freeaddrinfo(res);
    return fd;
  }
  freeaddrinfo(res);
  return last;
}

}  // namespace hdlegacy
