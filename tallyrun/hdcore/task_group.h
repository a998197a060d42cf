#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace hdcore {

// Threads that each run one task to its end, tracked so that a shutdown can
// wait for all of them. A task may itself start tasks or call Join; the
// group may be destroyed from one of its own tasks (the last owner being a
// task), which then ends without being joined.
class TaskGroup {
 public:
  TaskGroup() = default;
  // Waits for every task, as Join does.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs `fn` on a thread of its own.
  void Go(std::function<void()> fn);

  // Returns once every task started before has ended and its thread is
  // joined. Called from a task, it waits for the others only, and not for
  // tasks that are themselves in Join (two tasks never wait on each other).
  void Join();

  // Returns once every task thread that was let go by its group (destroyed
  // from that very task) has released what its task held. Owners whose
  // close must leave no thread of theirs running call it last.
  static void WaitForDetached();

 private:
  struct Task {
    std::thread thread;
    bool done = false;     // fn has returned
    bool joining = false;  // the task is inside Join
  };

  // Removes the ended tasks; the caller joins what comes back, a task's own
  // thread is detached instead (it is ending anyway).
  std::map<uint64_t, Task> TakeEnded();
  static void JoinAll(std::map<uint64_t, Task>& ended);

  std::mutex mu_;  // guards tasks_, next_id_ and reaping_
  std::condition_variable cv_;
  std::map<uint64_t, Task> tasks_;
  uint64_t next_id_ = 0;
  int reaping_ = 0;  // callers joining threads they took out of tasks_
};

}  // namespace hdcore
