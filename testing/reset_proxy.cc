#include "testing/reset_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

namespace hd_testing {

namespace {

void NonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

int ConnectLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  NonBlocking(fd);
  return fd;
}

// One relayed connection: the bytes read from each side wait here until the
// other side takes them.
struct Relay {
  int client = -1;
  int upstream = -1;
  std::string to_client;
  std::string to_upstream;
  bool dead = false;
};

// Moves what `from` has into `pending`; false at its end or on an error.
bool Pull(int from, std::string* pending) {
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = read(from, buf, sizeof(buf));
    if (n > 0) {
      pending->append(buf, static_cast<size_t>(n));
      continue;
    }
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
  }
}

// Writes what `to` takes of `pending`; false on an error.
bool Push(int to, std::string* pending) {
  while (!pending->empty()) {
    const ssize_t n = send(to, pending->data(), pending->size(), MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    pending->erase(0, static_cast<size_t>(n));
  }
  return true;
}

void Drop(Relay& r, bool reset) {
  if (reset) {
    // A zero linger makes close send a reset instead of an orderly end.
    linger hard{1, 0};
    setsockopt(r.client, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
  }
  close(r.client);
  close(r.upstream);
  r.dead = true;
}

}  // namespace

ResetProxy::ResetProxy(int upstream_port) : upstream_port_(upstream_port) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    return;
  }
  NonBlocking(listen_fd_);
  port_ = ntohs(addr.sin_port);
  relay_ = std::thread([this] { Run(); });
}

ResetProxy::~ResetProxy() {
  if (relay_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    (void)!write(wake_[1], "x", 1);
    relay_.join();
  }
  for (int fd : {listen_fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) close(fd);
  }
}

void ResetProxy::ResetAll() {
  std::unique_lock<std::mutex> lock(mu_);
  const uint64_t ticket = ++resets_asked_;
  (void)!write(wake_[1], "x", 1);
  cv_.wait_for(lock, std::chrono::seconds(10), [&] { return resets_done_ >= ticket; });
}

int ResetProxy::Accepted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return accepted_;
}

void ResetProxy::Run() {
  std::vector<Relay> relays;
  for (;;) {
    std::vector<pollfd> fds = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (const Relay& r : relays) {
      fds.push_back(
          {r.client, static_cast<short>(POLLIN | (r.to_client.empty() ? 0 : POLLOUT)), 0});
      fds.push_back(
          {r.upstream, static_cast<short>(POLLIN | (r.to_upstream.empty() ? 0 : POLLOUT)), 0});
    }
    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) {
      char drain[64];
      while (read(wake_[0], drain, sizeof(drain)) > 0) {
      }
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) {
        for (Relay& r : relays) Drop(r, false);
        return;
      }
      if (resets_done_ < resets_asked_) {
        for (Relay& r : relays) Drop(r, true);
        relays.clear();
        resets_done_ = resets_asked_;
        cv_.notify_all();
        continue;
      }
    }
    for (size_t i = 0; i < relays.size(); ++i) {
      Relay& r = relays[i];
      const short client = fds[2 + 2 * i].revents;
      const short upstream = fds[3 + 2 * i].revents;
      bool live = true;
      if (client & (POLLIN | POLLHUP | POLLERR)) live = Pull(r.client, &r.to_upstream) && live;
      if (upstream & (POLLIN | POLLHUP | POLLERR)) live = Pull(r.upstream, &r.to_client) && live;
      live = Push(r.client, &r.to_client) && live;
      live = Push(r.upstream, &r.to_upstream) && live;
      if (!live) Drop(r, false);
    }
    std::erase_if(relays, [](const Relay& r) { return r.dead; });
    if (fds[0].revents & POLLIN) {
      for (;;) {
        const int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) break;
        const int upstream = ConnectLoopback(upstream_port_);
        if (upstream < 0) {
          close(client);
          continue;
        }
        relays.push_back({client, upstream, {}, {}, false});
        std::lock_guard<std::mutex> lock(mu_);
        ++accepted_;
      }
    }
  }
}

}  // namespace hd_testing
