#include "util/buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sstream>
#include <stdexcept>

#include "platform/hd_malloc.h"
#include "platform/precondition.h"

namespace larch {
namespace {

// Every block goes through the engine's accounted allocator.
void* BufferMalloc(uint64_t size) { return hd_malloc(size); }
void* BufferAlignedAlloc(uint64_t alignment, uint64_t size) {
  return hd_aligned_alloc(alignment, size);
}
// Frees with the free that matches how the block was allocated.
void BufferFree(void* p, bool aligned) {
  if (aligned) {
    hd_aligned_free(p);
  } else {
    hd_free(p);
  }
}
uint64_t BufferUsableSize(const void* p) { return p == nullptr ? 0 : hd_malloc_usable_size(p); }

uint64_t RoundUp(uint64_t n, uint64_t boundary) { return (n + boundary - 1) / boundary * boundary; }

}  // namespace

Buffer::Buffer(uint64_t capacity, uint64_t alignBoundary, MemTrackingCallback memTrackingCb)
    : lastReallocTime(std::chrono::steady_clock::now()), memTrackingCb(std::move(memTrackingCb)) {
  SetAlignment(alignBoundary);
  Resize(capacity);
}

Buffer::~Buffer() {
  if (memTrackingCb) memTrackingCb(-static_cast<int64_t>(BufferUsableSize(bufferPtr)));
  BufferFree(bufferPtr, aligned);
}

void Buffer::SetAlignment(uint64_t boundary) {
  if (cap != 0) throw std::logic_error("Buffer::SetAlignment capacity non-zero");
  alignBoundary = boundary;
}

void Buffer::realloc(uint64_t requested, uint64_t keep, double growthFactor, bool exact) {
  if (requested == 0) {
    if (memTrackingCb) memTrackingCb(-static_cast<int64_t>(BufferUsableSize(bufferPtr)));
    dataPtr = nullptr;
    cap = 0;
    used = 0;
    BufferFree(bufferPtr, aligned);
    bufferPtr = nullptr;
    aligned = false;
    return;
  }
  uint64_t target = exact || cap >= requested
                        ? std::max(requested, keep)
                        : std::max(requested, cap + static_cast<uint64_t>(cap * growthFactor));
  char* block;
  bool newAligned;
  if (alignBoundary < 2) {
    block = static_cast<char*>(BufferMalloc(target));
    newAligned = false;
  } else {
    HD_EXPECTS(alignBoundary % 2 == 0);
    target = RoundUp(target, alignBoundary);
    block = static_cast<char*>(BufferAlignedAlloc(alignBoundary, target));
    newAligned = true;
  }
  if (block == nullptr) throw std::bad_alloc();
  if (keep > 0) std::memcpy(block, dataPtr, keep);
  if (memTrackingCb) {
    memTrackingCb(static_cast<int64_t>(BufferUsableSize(block)) -
                  static_cast<int64_t>(BufferUsableSize(bufferPtr)));
  }
  BufferFree(bufferPtr, aligned);
  aligned = newAligned;
  cap = target;
  bufferPtr = dataPtr = block;
  lastReallocTime = std::chrono::steady_clock::now();
}

bool Buffer::shrinkAllowed() const {
  if (!shrinkEnabled) return false;
  if (shrinkIntervalMs == 0) return true;
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - lastReallocTime);
  return static_cast<uint64_t>(elapsed.count()) > shrinkIntervalMs;
}

void Buffer::Reserve(uint64_t n, uint64_t keep, bool noShrink, double growthFactor) {
  if (cap < n) {
    realloc(n, keep, growthFactor, false);
  } else if (n < cap && !noShrink && shrinkAllowed()) {
    realloc(n, keep, 0, false);
  }
  used = keep;
}

void Buffer::Resize(uint64_t n) {
  realloc(n, 0, 0, true);
  used = 0;
}

void Buffer::ShrinkToFit() { realloc(used, used, 0, true); }

void Buffer::Free() { realloc(0, 0, 0, true); }

void Buffer::SetUsed(uint64_t n) {
  if (n > cap) throw std::logic_error("Buffer: can't SetUsed > capacity");
  used = n;
}

uint64_t Buffer::AddUsed(uint64_t n) {
  if (used + n > cap) throw std::logic_error("Buffer: can't AddUsed > capacity");
  used += n;
  return cap - used;
}

void Buffer::ZeroUnused(uint64_t n) {
  uint64_t count = std::min(n, cap - used);
  if (count > 0) std::memset(dataPtr + used, 0, count);
}

void Buffer::growForAppend(uint64_t len, bool grow, const char* what) {
  uint64_t end = used + len;
  if (grow) {
    if (cap < end) {
      realloc(end, used, 1.0, false);
    } else if (end < cap && shrinkAllowed()) {
      realloc(end, used, 0, false);
    }
    return;
  }
  if (cap - used < len) {
    throw std::logic_error(std::string("Buffer: ") + what + " len " + std::to_string(len) +
                           " > unused " + std::to_string(cap - used));
  }
}

uint64_t Buffer::Append(const void* src, uint64_t len, bool grow) {
  growForAppend(len, grow, "Append");
  if (len > 0) std::memmove(dataPtr + used, src, len);
  used += len;
  return len;
}

char* Buffer::Allocate(uint64_t len, bool grow) {
  growForAppend(len, grow, "Allocate");
  char* p = dataPtr + used;
  used += len;
  return p;
}

std::string Buffer::ToString() const {
  std::ostringstream os;
  os << "bufferPtr:" << static_cast<const void*>(bufferPtr)
     << " dataPtr: " << static_cast<const void*>(dataPtr) << " cap: " << cap << " used: " << used
     << " alignBoundary: " << alignBoundary;
  return os.str();
}

FixedBuffer::FixedBuffer(uint64_t length)
    : data_(static_cast<char*>(BufferMalloc(length == 0 ? 1 : length))), length_(length) {
  if (data_ == nullptr) throw std::bad_alloc();
}

FixedBuffer::~FixedBuffer() { BufferFree(data_, false); }

FixedBuffer::FixedBuffer(FixedBuffer&& other) noexcept
    : data_(other.data_), length_(other.length_), start_(other.start_) {
  other.data_ = nullptr;
  other.length_ = 0;
  other.start_ = 0;
}

FixedBuffer& FixedBuffer::operator=(FixedBuffer&& other) noexcept {
  if (this != &other) {
    BufferFree(data_, false);
    data_ = other.data_;
    length_ = other.length_;
    start_ = other.start_;
    other.data_ = nullptr;
    other.length_ = 0;
    other.start_ = 0;
  }
  return *this;
}

uint64_t FixedBuffer::AllocatedSize() const { return BufferUsableSize(data_); }

}  // namespace larch
