#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace hd {

// Longest name create_thread and hd_set_thread_name accept. The operating
// system keeps the first kMaxOsThreadNameLength bytes of it.
constexpr size_t kMaxThreadNameLength = 32;
constexpr size_t kMaxOsThreadNameLength = 15;

// Registration of named threads with the tracing library. The tracing library
// installs its two functions once, when it is loaded; every thread started by
// create_thread calls `register_thread` with its full name before its body and
// `deregister_thread` after it. Until they are installed nothing is called.
struct ThreadTraceHooks {
  void (*register_thread)(const std::string& name) = nullptr;
  void (*deregister_thread)() = nullptr;
};
void SetThreadTraceHooks(ThreadTraceHooks hooks);

// Starts a thread named `name` that runs `function`; the caller owns (and
// joins) the returned thread. Throws std::logic_error
// "create_thread: thread name too long" for names over 32 bytes, before any
// thread exists.
std::thread create_thread(std::function<void()> function, std::string name);

// Whether the calling thread was started by create_thread: one of the
// library's own threads (the worker pool's, the log's helper), never one
// of the host's.
bool OnCreatedThread();

}  // namespace hd

// Names the calling thread with the first 15 bytes of `name`; true when the
// system took the name. Throws std::logic_error
// "hd_set_thread_name: thread name too long" for names over 32 bytes.
bool hd_set_thread_name(std::string_view name);

namespace Halden {

// A thread object with a start handshake: start() returns once the subclass
// has called setRunning() from run(), or run() has ended.
class Thread {
 public:
  enum class State : int32_t { Idle = 0, Starting = 1, Running = 2, Finished = 3 };

  explicit Thread(std::string name);
  // REQUIRES: run() has returned (or the thread was never started).
  virtual ~Thread();

  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  void start();
  // Waits while the state is past Idle and below `wanted`; returns the state
  // seen.
  State waitForState(State wanted);
  State getState() const { return state_.load(); }
  const std::string& getName() const { return name_; }

 protected:
  // The thread body. It must call setRunning() once it is ready.
  virtual void run() = 0;
  void setRunning();

 private:
  void thread_entry();
  void setState(State state);

  std::condition_variable cond_;  // signalled on every state change
  std::mutex mu_;                 // guards state changes and the waits on them
  const std::string name_;
  std::thread thread_;
  std::atomic<State> state_{State::Idle};
};

}  // namespace Halden
