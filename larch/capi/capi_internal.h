#pragma once

// What the C interface's calls share: the handles behind the opaque
// pointers, the status conversion, the vbid check and the exception walls.

#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "capi/larch_capi.h"
#include "db/larch.h"
#include "util/status.h"

struct LarchKVStore {
  std::string path;
  std::unique_ptr<larch::Larch> db;
};

struct LarchSnapshot {
  std::unique_ptr<larch::Larch::Snapshot> snapshot;
};

namespace larch::capi {

// {code, copy of message}; zero bytes for code 0; a message that cannot be
// copied leaves {code, null, 0}. Never throws.
CStatus MakeCStatus(int32_t code, std::string_view message) noexcept;
CStatus ToCStatus(const Status& status) noexcept;
CStatus BadArgument() noexcept;

// A block of the C allocator; {null, 0} for 0 bytes or when none is available.
SizedBuf AllocBlock(uint64_t size) noexcept;
// TKV_Free's rule: throws std::runtime_error for a length above the usable size.
void FreeBlock(void* data, uint64_t len);

// Vbids are 16-bit; anything outside is refused rather than narrowed.
inline bool ValidVbid(int vbid) { return vbid >= 0 && vbid <= 0xffff; }
CStatus BadVbid() noexcept;

// Runs a CStatus call: an escaping exception becomes code 2 with its text,
// exhausted memory code 12.
template <typename Fn>
CStatus StatusCall(Fn&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc& e) {
    return MakeCStatus(Status::RetryLater, e.what());
  } catch (const std::exception& e) {
    return MakeCStatus(Status::InternalError, e.what());
  } catch (...) {
    return MakeCStatus(Status::InternalError, "unknown exception");
  }
}

void ReportException(const char* function, const char* what) noexcept;

// `status` rendered into `text`, which the handle holds until its next call.
inline const char* HeldText(const Status& status, std::string& text) {
  text = status.String();
  return text.c_str();
}

// Runs a call without CStatus: an escaping exception gives `quiet` and one
// "CAPI::<function>:<what>" line on standard error.
template <typename T, typename Fn>
T QuietCall(const char* function, T quiet, Fn&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    ReportException(function, e.what());
  } catch (...) {
    ReportException(function, "unknown exception");
  }
  return quiet;
}

template <typename Fn>
void QuietCall(const char* function, Fn&& body) noexcept {
  QuietCall(function, 0, [&] {
    body();
    return 0;
  });
}

}  // namespace larch::capi
