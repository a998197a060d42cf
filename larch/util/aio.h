#pragma once

#include <linux/aio_abi.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/fork_generation.h"
#include "util/coroutine.h"
#include "util/status.h"

namespace larch {

class File;

// Asynchronous reads for routines of the coroutine runtime: each routine owns
// one context of one event and has at most one request in flight, so a read
// parks the routine instead of blocking the thread.
class AsyncIOContext : public CoroutineRuntime::RoutineLocalObject {
 public:
  class Request {
   public:
    virtual ~Request() = default;
    uint64_t bytesNotTransferred = 0;
    Status status;
    // Set when waiting for the completion failed: the kernel may still own
    // the read, so the context must be torn down before the buffer is
    // released.
    bool waitFailed = false;
  };

  ~AsyncIOContext() override = default;
  virtual AsyncIOContext* GetAsyncIOContext() { return this; }
  // False in a child that fork() made after this context: the kernel keeps
  // asynchronous-I/O contexts per process, so the child's reads need one of
  // their own and must not tear down the parent's.
  bool MadeInThisProcess() const { return forkGeneration_ == hd::ForkGeneration(); }
  virtual std::unique_ptr<Request> PrepareRead(int fd, char* buffer, uint64_t length,
                                               uint64_t offset) = 0;
  virtual Status Setup() = 0;
  virtual Status Submit(Request& request) = 0;
  // True once the request has completed (successfully or not). Without
  // `block` an empty completion ring costs no system call.
  virtual bool Poll(Request& request, bool block, uint64_t timeoutNanoseconds) = 0;

 private:
  const uint64_t forkGeneration_ = hd::ForkGeneration();
};

class AIORequest : public AsyncIOContext::Request {
 public:
  AIORequest(int fd, char* buffer, uint64_t length, uint64_t offset);

  struct io_event event = {};
  struct iocb cb = {};
  uint64_t length;
};

// Linux AIO through the raw system calls, reading the kernel's completion
// ring directly.
class AIOContext : public AsyncIOContext {
 public:
  // io_setup(nr_events, ctx) -> 0, or -1 with errno set. Replaceable so that a
  // refusal (containers and exhausted aio-max-nr do refuse) can be tested.
  using SetupFn = int (*)(unsigned nrEvents, aio_context_t* ctx);
  static int SystemSetup(unsigned nrEvents, aio_context_t* ctx);

  explicit AIOContext(SetupFn setup = &SystemSetup) : setup_(setup) {}
  ~AIOContext() override;

  std::unique_ptr<Request> PrepareRead(int fd, char* buffer, uint64_t length,
                                       uint64_t offset) override;
  Status Setup() override;
  Status Submit(Request& request) override;
  bool Poll(Request& request, bool block, uint64_t timeoutNanoseconds) override;

  // Number of io_getevents calls made, for tests of the ring fast path.
  uint64_t GeteventsCalls() const { return geteventsCalls_; }

 private:
  aio_context_t handle_ = 0;
  int32_t capacity_ = 1;
  SetupFn setup_;
  uint64_t geteventsCalls_ = 0;
};

// Makes the context of a routine's first read. Replaceable so that tests
// can refuse io_setup; null restores the default AIOContext.
using AsyncIOContextFactory = std::unique_ptr<AsyncIOContext> (*)();
void SetAsyncIOContextFactory(AsyncIOContextFactory factory);

// The read of `file` (open, descriptor `fd`) from inside a routine of the
// coroutine runtime: parks the routine on its context until the kernel
// completes the read.
Status ReadInRoutine(File& file, int fd, int64_t offset, uint64_t length, char* buffer,
                     uint64_t* bytesRead);

}  // namespace larch
