#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "capi/capi_internal.h"
#include "platform/hd_malloc.h"
#include "util/execution_env.h"

namespace larch::capi {

SizedBuf AllocBlock(uint64_t size) noexcept {
  if (size == 0) return SizedBuf{nullptr, 0};
  char* data = new (std::nothrow) char[size];
  if (data == nullptr) return SizedBuf{nullptr, 0};
  return SizedBuf{data, size};
}

namespace {

// The usable size under whichever operator new[] is in force: the engine's
// own, or, in sanitizer builds, the runtime's.
uint64_t UsableSize(void* data) {
#if LARCH_CAPI_ENGINE_OPERATORS
  return hd_malloc_usable_size(data);
#else
  return ::malloc_usable_size(data);
#endif
}

}  // namespace

void FreeBlock(void* data, uint64_t len) {
  if (data == nullptr || len == 0) return;
  if (len > UsableSize(data)) {
    throw std::runtime_error("capi invalid pointer to deallocate");
  }
  delete[] static_cast<char*>(data);
}

CStatus MakeCStatus(int32_t code, std::string_view message) noexcept {
  CStatus out{};
  if (code == 0) return out;
  out.code = code;
  SizedBuf block = AllocBlock(message.size());
  if (block.data != nullptr) {
    std::memcpy(block.data, message.data(), message.size());
    out.msg = block.data;
    out.len = block.size;
  }
  return out;
}

CStatus ToCStatus(const Status& status) noexcept {
  if (status.code() == Status::OK) return CStatus{};
  try {
    return MakeCStatus(static_cast<int32_t>(status.code()), status.Message());
  } catch (...) {
    return MakeCStatus(static_cast<int32_t>(status.code()), {});
  }
}

CStatus BadArgument() noexcept { return MakeCStatus(Status::Invalid, "Bad CAPI Argument"); }

CStatus BadVbid() noexcept { return MakeCStatus(Status::Invalid, "Invalid vbid"); }

void ReportException(const char* function, const char* what) noexcept {
  std::fprintf(stderr, "CAPI::%s:%s\n", function, what);
}

}  // namespace larch::capi

using namespace larch::capi;

extern "C" {

void InitLarchExecutionEnv(void) {
  QuietCall("InitLarchExecutionEnv", [] { larch::ExecutionEnvRegistry::InitDefault(); });
}

void TKV_InitLarchExecutionEnv(void) { InitLarchExecutionEnv(); }

SizedBuf TKV_Alloc(uint64_t size) { return AllocBlock(size); }

void TKV_Free(void* data, uint64_t len) {
  QuietCall("TKV_Free", [&] { FreeBlock(data, len); });
}

}  // extern "C"
