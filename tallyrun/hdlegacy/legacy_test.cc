#include "hdlegacy/legacy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

namespace hdlegacy {
namespace {

TEST(LegacyTest, StartUpValues) {
  const int cpus = static_cast<int>(std::thread::hardware_concurrency());
  EXPECT_EQ(MaxParallelism(), (cpus + 1) / 2);
  EXPECT_EQ(ErrDataRequestQueueFull.Message(), "Data request queue full, aborting query.");
  State& s = GetState();
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(s.observe_jobs.TrySend(nullptr));
  EXPECT_FALSE(s.observe_jobs.TrySend(nullptr)) << "1024 jobs at most";
  while (s.observe_jobs.TryRecv()) {
  }
}

TEST(LegacyTest, PoolReusesClearedValues) {
  Pool<std::vector<std::string>> pool(1);
  auto v = pool.Get();
  v.push_back("a");
  v.reserve(64);
  pool.Put(std::move(v));
  auto again = pool.Get();
  EXPECT_TRUE(again.empty());
  EXPECT_GE(again.capacity(), 64u);
}

TEST(LegacyTest, DialLoopback) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t len = sizeof(addr);
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const uint16_t port = ntohs(addr.sin_port);
  auto fd = Dial("127.0.0.1", port);
  ASSERT_TRUE(fd.ok()) << fd.error().Message();
  int keepalive = 0;
  socklen_t klen = sizeof(keepalive);
  getsockopt(*fd, SOL_SOCKET, SO_KEEPALIVE, &keepalive, &klen);
  EXPECT_EQ(keepalive, 1);
  close(*fd);
  close(listener);
  // The port is closed now: refused, not hung.
  auto refused = Dial("127.0.0.1", port, std::chrono::milliseconds(2000));
  EXPECT_FALSE(refused.ok());
}

}  // namespace
}  // namespace hdlegacy
