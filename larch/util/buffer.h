#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "util/slice.h"

namespace larch {

// A growable byte buffer that owns one heap block, optionally aligned (for
// direct I/O), and reports every change of its footprint (the allocator's
// usable size) to an optional memory-tracking callback. One owner at a time;
// no locking.
class Buffer {
 public:
  using MemTrackingCallback = std::function<void(int64_t)>;

  // `capacity` 0 allocates nothing (a callback then hears a delta of 0).
  // `alignBoundary` 0 or 1 means unaligned; otherwise it must be even.
  explicit Buffer(uint64_t capacity = 0, uint64_t alignBoundary = 1,
                  MemTrackingCallback memTrackingCb = nullptr);
  ~Buffer();

  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // Throws std::logic_error unless the buffer holds no block.
  void SetAlignment(uint64_t boundary);
  // Replaces the callback. REQUIRES: the buffer holds no block.
  void SetMemTrackingCallback(MemTrackingCallback cb) { memTrackingCb = std::move(cb); }
  const MemTrackingCallback& GetMemTrackingCallback() const { return memTrackingCb; }

  // Room for at least n bytes, keeping the first `keep` bytes, which become
  // the used bytes. Grows to max(n, cap + cap * growthFactor).
  void Reserve(uint64_t n, uint64_t keep = 0, bool noShrink = false, double growthFactor = 1.0);
  // A new block of exactly n bytes (rounded to the alignment); contents are
  // not kept and used becomes 0. n = 0 frees everything.
  void Resize(uint64_t n);
  void ShrinkToFit();
  void Free();
  void Reset() { used = 0; }

  char* Data() const { return dataPtr; }
  char* UnusedData() const { return used == cap ? nullptr : dataPtr + used; }
  uint64_t Capacity() const { return cap; }
  uint64_t Unused() const { return cap - used; }
  uint64_t Used() const { return used; }
  uint64_t GetAlignment() const { return alignBoundary; }

  // Throws std::logic_error when n > Capacity().
  void SetUsed(uint64_t n);
  // Returns the new Unused(); throws std::logic_error past the capacity.
  uint64_t AddUsed(uint64_t n);
  // Zeroes min(n, Unused()) bytes after the used ones.
  void ZeroUnused(uint64_t n);

  // Copies len bytes after the used ones and returns len. Without `grow` a
  // buffer too small throws std::logic_error and stays unchanged.
  uint64_t Append(const void* src, uint64_t len, bool grow);
  uint64_t Append(const Slice& s) { return Append(s.data(), s.size(), true); }
  // Like Append without the copy: the len new bytes start at the result.
  char* Allocate(uint64_t len, bool grow);

  std::string ToString() const;

  // Owners set these directly after construction.
  uint64_t shrinkIntervalMs = 60000;
  bool shrinkEnabled = false;

 private:
  // `exact` asks for max(requested, keep) bytes whatever the capacity.
  void realloc(uint64_t requested, uint64_t keep, double growthFactor, bool exact);
  bool shrinkAllowed() const;
  void growForAppend(uint64_t len, bool grow, const char* what);

  char* bufferPtr = nullptr;
  char* dataPtr = nullptr;
  uint64_t cap = 0;
  uint64_t used = 0;
  uint64_t alignBoundary = 1;
  bool aligned = false;
  std::chrono::steady_clock::time_point lastReallocTime;
  MemTrackingCallback memTrackingCb;
};

// An owned byte array of fixed length.
class FixedBuffer {
 public:
  FixedBuffer() = default;
  // Allocates `length` bytes; the contents are undefined.
  explicit FixedBuffer(uint64_t length);
  ~FixedBuffer();
  FixedBuffer(FixedBuffer&& other) noexcept;
  FixedBuffer& operator=(FixedBuffer&& other) noexcept;
  FixedBuffer(const FixedBuffer&) = delete;
  FixedBuffer& operator=(const FixedBuffer&) = delete;

  uint64_t Size() const { return length_ - start_; }
  char* Data() const { return data_ + start_; }
  // The allocator's usable size of the bytes, 0 when there are none.
  uint64_t AllocatedSize() const;
  // The first `n` bytes stop being part of the buffer (they stay allocated
  // until it goes): a block read with its header can shed the header in
  // place instead of being copied.
  // REQUIRES: n <= Size().
  void DropFront(uint64_t n) { start_ += n; }

 private:
  char* data_ = nullptr;
  uint64_t length_ = 0;
  uint64_t start_ = 0;
};

}  // namespace larch
