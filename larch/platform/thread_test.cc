#include "platform/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

namespace hd {
namespace {

std::string OsThreadName() {
  char buf[64] = {};
  pthread_getname_np(pthread_self(), buf, sizeof(buf));
  return buf;
}

// Stands in for the tracing library: records registrations per thread.
std::mutex trace_mu;
std::map<std::thread::id, std::string> registered;  // guarded by trace_mu
std::vector<std::string> events;                    // guarded by trace_mu

void RegisterThread(const std::string& name) {
  std::lock_guard<std::mutex> lock(trace_mu);
  registered[std::this_thread::get_id()] = name;
  events.push_back("register " + name);
}

void DeregisterThread() {
  std::lock_guard<std::mutex> lock(trace_mu);
  registered.erase(std::this_thread::get_id());
  events.push_back("deregister");
}

TEST(CreateThread, NamesTheThreadAndRegistersItForItsWholeLife) {
  SetThreadTraceHooks({RegisterThread, DeregisterThread});
  const std::string name = "twenty-byte-name-abc";
  ASSERT_EQ(name.size(), 20u);
  std::string os_name, traced_name;
  std::thread t = create_thread(
      [&] {
        os_name = OsThreadName();
        std::lock_guard<std::mutex> lock(trace_mu);
        traced_name = registered[std::this_thread::get_id()];
        events.push_back("body");
      },
      name);
  t.join();
  SetThreadTraceHooks({});
  EXPECT_EQ(os_name, name.substr(0, 15));
  EXPECT_EQ(traced_name, name);
  std::lock_guard<std::mutex> lock(trace_mu);
  EXPECT_EQ(events, (std::vector<std::string>{"register " + name, "body", "deregister"}));
  EXPECT_TRUE(registered.empty());
}

TEST(CreateThread, AcceptsThirtyTwoBytesAndRefusesThirtyThree) {
  std::thread ok = create_thread([] {}, std::string(32, 'n'));
  ok.join();
  try {
    create_thread([] { ADD_FAILURE() << "thread ran"; }, std::string(33, 'n'));
    FAIL() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "create_thread: thread name too long");
  }
}

TEST(SetThreadName, NamesTheCallingThread) {
  std::thread t([] {
    EXPECT_TRUE(hd_set_thread_name("a-name-longer-than-fifteen"));
    EXPECT_EQ(OsThreadName(), "a-name-longer-t");
    EXPECT_THROW(hd_set_thread_name(std::string(33, 'x')), std::logic_error);
  });
  t.join();
}

class ReadyAtOnce : public Halden::Thread {
 public:
  ReadyAtOnce() : Thread("ready") {}

 protected:
  void run() override { setRunning(); }
};

class WaitsForRelease : public Halden::Thread {
 public:
  WaitsForRelease() : Thread("waits") {}
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 protected:
  void run() override {
    setRunning();
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return released_; });
  }

 private:
  std::mutex mu_;  // guards released_
  std::condition_variable cv_;
  bool released_ = false;
};

TEST(HaldenThread, StartReturnsOnceRunningAndTheDestructorJoins) {
  ReadyAtOnce t;
  t.start();
  EXPECT_EQ(t.waitForState(Halden::Thread::State::Finished), Halden::Thread::State::Finished);
}

TEST(HaldenThread, WaitForStateOnAnIdleObjectReturnsIdle) {
  ReadyAtOnce t;
  EXPECT_EQ(t.waitForState(Halden::Thread::State::Running), Halden::Thread::State::Idle);
}

TEST(HaldenThread, StateMovesFromRunningToFinished) {
  WaitsForRelease t;
  t.start();
  EXPECT_EQ(t.waitForState(Halden::Thread::State::Running), Halden::Thread::State::Running);
  t.Release();
  EXPECT_EQ(t.waitForState(Halden::Thread::State::Finished), Halden::Thread::State::Finished);
}

}  // namespace
}  // namespace hd
