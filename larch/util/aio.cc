#include "util/aio.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <typeinfo>

#include "util/file_system.h"

namespace larch {
namespace {

// The head of the kernel's completion ring, mapped at the context handle.
struct AioRing {
  uint32_t id;
  uint32_t nr;
  uint32_t head;
  uint32_t tail;
  uint32_t magic;
};
constexpr uint32_t kAioRingMagic = 0xa10a10a1;

std::unique_ptr<AsyncIOContext> NewAIOContext() { return std::make_unique<AIOContext>(); }

std::atomic<AsyncIOContextFactory> contextFactory{&NewAIOContext};

// A context failure as a failure of the file's read; the code stays the one
// the context's error number gave.
Status ReadFailure(File& file, const Status& cause) {
  return Status(cause.code(), "path:" + file.Path() + "  msg:" + cause.Message());
}

}  // namespace

AIORequest::AIORequest(int fd, char* buffer, uint64_t length, uint64_t offset) : length(length) {
  cb.aio_lio_opcode = IOCB_CMD_PREAD;
  cb.aio_fildes = static_cast<uint32_t>(fd);
  cb.aio_buf = reinterpret_cast<uint64_t>(buffer);
  cb.aio_nbytes = length;
  cb.aio_offset = static_cast<int64_t>(offset);
  cb.aio_data = 0;
}

int AIOContext::SystemSetup(unsigned nrEvents, aio_context_t* ctx) {
  return static_cast<int>(::syscall(SYS_io_setup, nrEvents, ctx));
}

AIOContext::~AIOContext() {
  // In a child the parent's handle may be the address of a context the
  // child set up itself: only this process's own is destroyed.
  if (handle_ != 0 && MadeInThisProcess()) ::syscall(SYS_io_destroy, handle_);
}

std::unique_ptr<AsyncIOContext::Request> AIOContext::PrepareRead(int fd, char* buffer,
                                                                 uint64_t length, uint64_t offset) {
  return std::make_unique<AIORequest>(fd, buffer, length, offset);
}

Status AIOContext::Setup() {
  if (setup_(static_cast<unsigned>(capacity_), &handle_) != 0) {
    handle_ = 0;
    return LastErrorToStatus("", "io_setup failed", -1, 0);
  }
  return Status();
}

Status AIOContext::Submit(Request& request) {
  auto& req = dynamic_cast<AIORequest&>(request);
  struct iocb* cbs[1] = {&req.cb};
  long n = ::syscall(SYS_io_submit, handle_, 1, cbs);
  if (n != 1) {
    if (n == 0) errno = EAGAIN;
    return LastErrorToStatus("", "io_submit failed", -1, 0);
  }
  return Status();
}

bool AIOContext::Poll(Request& request, bool block, uint64_t timeoutNanoseconds) {
  auto& req = dynamic_cast<AIORequest&>(request);
  if (handle_ != 0) {
    auto* ring = reinterpret_cast<volatile AioRing*>(handle_);
    if (ring->magic == kAioRingMagic) {
      uint32_t head = __atomic_load_n(&ring->head, __ATOMIC_ACQUIRE);
      uint32_t tail = __atomic_load_n(&ring->tail, __ATOMIC_ACQUIRE);
      if (!block && head == tail) return false;
    }
  }
  struct timespec timeout = {0, static_cast<long>(timeoutNanoseconds)};
  ++geteventsCalls_;
  long n = ::syscall(SYS_io_getevents, handle_, block ? 1 : 0, 1, &req.event, &timeout);
  if (n == 1) {
    int64_t result = req.event.res;
    if (result < 0) {
      errno = static_cast<int>(-result);
      req.status = LastErrorToStatus("", "AIO read failed", -1, 0);
      req.bytesNotTransferred = req.length;
    } else {
      req.status = Status();
      req.bytesNotTransferred = req.length - static_cast<uint64_t>(result);
    }
    return true;
  }
  if (n == 0 || (n < 0 && errno == EINTR)) return false;
  // A failed wait ends the request: answering "not yet" would park the
  // routine forever.
  req.status = Status(Status::IOError, "Failed AIORequest with err=" + std::to_string(-errno));
  req.waitFailed = true;
  return true;
}

void SetAsyncIOContextFactory(AsyncIOContextFactory factory) {
  contextFactory.store(factory != nullptr ? factory : &NewAIOContext);
}

Status ReadInRoutine(File& file, int fd, int64_t offset, uint64_t length, char* buffer,
                     uint64_t* bytesRead) {
  auto* local = dynamic_cast<AsyncIOContext*>(CoroutineRuntime::GetRoutineLocalObject());
  // A routine kept across fork() holds its parent's context, whose handle
  // the kernel refuses here.
  if (local != nullptr && !local->MadeInThisProcess()) {
    CoroutineRuntime::SetRoutineLocalObject(nullptr);
    local = nullptr;
  }
  if (local == nullptr) {
    std::unique_ptr<AsyncIOContext> context = contextFactory.load()();
    Status s = context->Setup();
    if (!s.ok()) return ReadFailure(file, s);
    local = context.get();
    CoroutineRuntime::SetRoutineLocalObject(std::move(context));
  }
  AsyncIOContext* context = local->GetAsyncIOContext();
  std::unique_ptr<AsyncIOContext::Request> request =
      context->PrepareRead(fd, buffer, length, static_cast<uint64_t>(offset));
  Status s = context->Submit(*request);
  if (!s.ok()) return ReadFailure(file, s);
  CoroutineRuntime::WaitUntil([&](bool block) { return context->Poll(*request, block, 1000); });
  if (request->waitFailed) {
    // Destroying the context waits for the read the kernel may still be
    // doing into the caller's buffer; the routine's next read sets up anew.
    Status failed = request->status;
    CoroutineRuntime::SetRoutineLocalObject(nullptr);
    return ReadFailure(file, failed);
  }
  if (!request->status.ok()) return ReadFailure(file, request->status);
  uint64_t transferred = length - request->bytesNotTransferred;
  if (bytesRead != nullptr) {
    *bytesRead = transferred;
  } else if (transferred < length) {
    return FileFailure(Status::IOError, file.Path(), "EOF", offset + transferred, length);
  }
  return Status();
}

}  // namespace larch
