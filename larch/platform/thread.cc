#include "platform/thread.h"

#include <pthread.h>

#include <stdexcept>

namespace hd {

namespace {

std::atomic<void (*)(const std::string&)> register_hook{nullptr};
std::atomic<void (*)()> deregister_hook{nullptr};

thread_local bool created_thread = false;

void SetOsThreadName(std::string_view name) {
  const std::string os_name(name.substr(0, kMaxOsThreadNameLength));
  pthread_setname_np(pthread_self(), os_name.c_str());
}

}  // namespace

void SetThreadTraceHooks(ThreadTraceHooks hooks) {
  register_hook.store(hooks.register_thread);
  deregister_hook.store(hooks.deregister_thread);
}

std::thread create_thread(std::function<void()> function, std::string name) {
  if (name.size() > kMaxThreadNameLength) {
    throw std::logic_error("create_thread: thread name too long");
  }
  return std::thread([function = std::move(function), name = std::move(name)]() {
    created_thread = true;
    SetOsThreadName(name);
    // The tracing library's registration: the thread belongs to the trace
    // log for its whole life.
    auto* const registered = register_hook.load();
    if (registered != nullptr) registered(name);
    function();
    if (registered != nullptr) {
      auto* const deregister = deregister_hook.load();
      if (deregister != nullptr) deregister();
    }
  });
}

bool OnCreatedThread() { return created_thread; }

}  // namespace hd

bool hd_set_thread_name(std::string_view name) {
  if (name.size() > hd::kMaxThreadNameLength) {
    throw std::logic_error("hd_set_thread_name: thread name too long");
  }
  const std::string os_name(name.substr(0, hd::kMaxOsThreadNameLength));
  return pthread_setname_np(pthread_self(), os_name.c_str()) == 0;
}

namespace Halden {

Thread::Thread(std::string name) : name_(std::move(name)) {}

Thread::~Thread() {
  if (state_.load() == State::Finished && thread_.joinable()) thread_.join();
}

void Thread::start() {
  std::unique_lock<std::mutex> lock(mu_);
  state_.store(State::Starting);
  thread_ = std::thread(&Thread::thread_entry, this);
  cond_.wait(lock, [this] {
    const State s = state_.load();
    return s == State::Running || s == State::Finished;
  });
}

Thread::State Thread::waitForState(State wanted) {
  std::unique_lock<std::mutex> lock(mu_);
  cond_.wait(lock, [this, wanted] {
    const State s = state_.load();
    return s == State::Idle || s >= wanted;
  });
  return state_.load();
}

void Thread::setRunning() { setState(State::Running); }

void Thread::setState(State state) {
  std::lock_guard<std::mutex> lock(mu_);
  state_.store(state);
  cond_.notify_all();
}

void Thread::thread_entry() {
  run();
  if (state_.load() != State::Running) {
    throw std::logic_error("Halden::Thread::thread_entry Subclass should call setRunning()");
  }
  setState(State::Finished);
}

}  // namespace Halden
