#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "util/buffer.h"
#include "util/file_system.h"
#include "util/iobuf.h"
#include "util/slice.h"

namespace larch {

using SizeCallback = std::function<void(int64_t)>;

// Owns one File opened for creation and reports every change of its
// allocated extent (the larger of preallocated and written) through a
// callback.
class SizeTrackingFileWriter {
 public:
  SizeTrackingFileWriter(const std::string& path, const FileSystem::FileConstructor& ctor,
                         SizeCallback sizeCallback);

  // Throws std::runtime_error unless the mode has Create or WriteOnly.
  Status Open(uint32_t mode);
  Status Write(uint64_t offset, const char* data, uint64_t length);
  Status Preallocate(uint64_t size, bool keepSize);
  Status Truncate(uint64_t size);
  Status Sync() { return file_->Sync(); }
  Status Close() { return file_->Close(); }
  Status GetSize(uint64_t& size) { return file_->GetSize(size); }
  std::string Path() { return file_->Path(); }
  uint64_t GetReportedSize() const { return reportedSize_; }
  File& file() { return *file_; }

 private:
  std::unique_ptr<File> file_;
  SizeCallback sizeCallback_;
  uint64_t reportedSize_ = 0;
  uint64_t writtenSize_ = 0;
};

// Sequential, append-only writer with a memory buffer. Writes reach the file
// only in whole alignment units (so direct I/O works), with optional
// preallocation ahead of the write position, a sync after every syncThreshold
// unsynced bytes, and an optional running CRC-32C of the buffered bytes that
// is checked again just before they are written. Not thread-safe.
class BufferedFileWriter {
 public:
  BufferedFileWriter(const FileSystem::FileConstructor& ctor, const std::string& path,
                     uint32_t mode, Buffer::MemTrackingCallback memoryCallback,
                     SizeCallback sizeCallback, bool checksumEnabled);
  ~BufferedFileWriter();

  void SetBufferSize(uint64_t n) { minBufferSize_ = n; }
  void SetSyncThreshold(uint64_t n) { syncThreshold_ = n; }
  void SetPreallocationLimit(uint64_t n) { preallocationLimit_ = n; }
  void SetPreallocationStep(uint64_t n) { preallocationStep_ = n; }

  Status Open();
  // Appends; with `flush` everything appended so far, zero-padded to the
  // alignment, goes to the file and is synced.
  Status Write(const char* data, uint64_t length, bool flush);
  Status WriteIOBuf(const IOBuf& chain, bool flush);
  // Flushes, syncs, gives back preallocated space and closes. Runs once.
  Status Close();
  // Closes the file without writing what is still buffered; never throws.
  void Abandon() noexcept;

  uint64_t GetOffset() const { return appendedSize_; }
  uint64_t GetBytesWritten() const { return bytesWritten_; }
  uint64_t GetNumWrites() const { return numWrites_; }
  uint64_t GetNumSyncs() const { return numSyncs_; }
  uint64_t GetTrackedSize() const { return file_.GetReportedSize(); }
  std::pair<uint64_t, Status> GetFileSize();
  void DiscardBuffer();

 private:
  Status flushBuffer(bool force);

  SizeTrackingFileWriter file_;
  uint32_t openMode_;
  uint64_t appendedSize_ = 0;
  uint64_t fileOffset_ = 0;
  uint64_t syncedOffset_ = 0;
  uint64_t preallocatedOffset_ = 0;
  Buffer buffer_;
  bool closed_ = false;
  uint64_t bytesWritten_ = 0;
  uint64_t numWrites_ = 0;
  uint64_t numSyncs_ = 0;
  uint32_t runningCrc_ = 0;
  const bool checksumEnabled_;
  uint64_t syncThreshold_ = 1048576;
  uint64_t preallocationLimit_ = 0;
  uint64_t preallocationStep_ = 8388608;
  uint64_t minBufferSize_ = 65536;
  Buffer::MemTrackingCallback memoryCallback_;
};

// A read buffer for one file at a time: reads whole alignment units, can
// fill its buffer ahead of the requested range, and serves reads inside what
// it holds without touching the file. Not thread-safe.
// The IOError of a read that ended before offset + length.
Status ShortReadError(File& file, int64_t offset, uint64_t length);

class BufferedFileReader {
 public:
  // Heap form: `capacity` bytes allocated at once, aligned to 4096.
  BufferedFileReader(uint64_t capacity, bool readAhead, Buffer::MemTrackingCallback memoryCallback);
  // Inline form: 32 KiB inside the object, no heap use for reads that fit.
  BufferedFileReader();

  BufferedFileReader(const BufferedFileReader&) = delete;
  BufferedFileReader& operator=(const BufferedFileReader&) = delete;

  // `result` is exactly `length` bytes from `offset`, valid until the next
  // Read; `bytesRead` is what this call read from the file.
  Status Read(File* file, int64_t offset, uint64_t length, Slice& result, uint64_t& bytesRead);

  static constexpr uint64_t kInlineCapacity = 32768;

 private:
  Buffer buffer_;
  File* file_ = nullptr;
  int64_t bufferStart_ = 0;
  int64_t bufferEnd_ = 0;
  uint64_t capacity_;
  bool readAhead_;
  char* bufferData_;
  alignas(16) char inlineStorage_[36864];
  Buffer overflowBuffer_;
  bool lastUsedOverflow_ = false;
};

}  // namespace larch
