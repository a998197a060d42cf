#include "testing/child_process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "testing/fake_cluster.h"
#include "testing/memcached_server.h"

namespace hd_testing {
namespace {

// Gone, or a zombie nobody reaps yet: either way no longer running.
bool Running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_field, comm, state;
  if (!(stat >> pid_field >> comm >> state)) return false;
  return state != "Z" && state != "X";
}

// A test process that starts a stand-in and crashes without stopping it:
// the stand-in must not outlive it.
TEST(ChildProcess, StandInsDieWithTheProcessThatStartedThem) {
  // Each starts its stand-in and returns its pid (-1 when it did not start);
  // the stand-in is leaked, never stopped.
  const struct {
    const char* name;
    pid_t (*start)();
  } cases[] = {
      {"fake cluster",
       [] {
         auto* cluster = new FakeCluster;
         return cluster->Start() ? cluster->pid() : pid_t{-1};
       }},
      {"memcached",
       [] {
         auto* server = new MemcachedServer;
         return server->Start(1) ? server->pid() : pid_t{-1};
       }},
  };
  ASSERT_NE(MemcachedServer::Find(), nullptr)
      << "memcached is installed by scripts/install-deps.sh";
  for (const auto& c : cases) {
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t test_process = fork();
    ASSERT_GE(test_process, 0);
    if (test_process == 0) {
      close(report[0]);
      const pid_t server = c.start();
      (void)!write(report[1], &server, sizeof(server));
      _exit(0);  // the "crash": no Stop, no destructors
    }
    close(report[1]);
    pid_t server = -1;
    ASSERT_EQ(read(report[0], &server, sizeof(server)), static_cast<ssize_t>(sizeof(server)))
        << c.name;
    close(report[0]);
    ASSERT_GT(server, 0) << c.name << " did not start";
    waitpid(test_process, nullptr, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Running(server) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(Running(server)) << c.name << " outlived the process that started it";
  }
}

}  // namespace
}  // namespace hd_testing
