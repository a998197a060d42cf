#include "util/buffered_file.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "platform/crc32c.h"

namespace larch {
namespace {

uint64_t RoundDown(uint64_t n, uint64_t a) { return n / a * a; }
uint64_t RoundUp(uint64_t n, uint64_t a) { return (n + a - 1) / a * a; }

}  // namespace

SizeTrackingFileWriter::SizeTrackingFileWriter(const std::string& path,
                                               const FileSystem::FileConstructor& ctor,
                                               SizeCallback sizeCallback)
    : file_(ctor(path)), sizeCallback_(std::move(sizeCallback)) {
  if (!sizeCallback_) sizeCallback_ = [](int64_t) {};
}

Status SizeTrackingFileWriter::Open(uint32_t mode) {
  if ((mode & (OpenMode::Create | OpenMode::WriteOnly)) == 0) {
    throw std::runtime_error("SizeTrackingFileWriter::Open only supports creating a new file");
  }
  return file_->Open(mode);
}

Status SizeTrackingFileWriter::Write(uint64_t offset, const char* data, uint64_t length) {
  Status s = file_->Write(static_cast<int64_t>(offset), data, length);
  if (!s.ok()) return s;
  writtenSize_ += length;
  if (writtenSize_ > reportedSize_) {
    sizeCallback_(static_cast<int64_t>(writtenSize_ - reportedSize_));
    reportedSize_ = writtenSize_;
  }
  return s;
}

Status SizeTrackingFileWriter::Preallocate(uint64_t size, bool keepSize) {
  if (size <= reportedSize_) return Status();
  Status s = file_->Preallocate(size, keepSize);
  if (!s.ok()) return s;
  sizeCallback_(static_cast<int64_t>(size - reportedSize_));
  reportedSize_ = size;
  return s;
}

Status SizeTrackingFileWriter::Truncate(uint64_t size) {
  if (size > reportedSize_) return Status();
  Status s = file_->Truncate(size);
  if (!s.ok()) return s;
  sizeCallback_(static_cast<int64_t>(size) - static_cast<int64_t>(reportedSize_));
  reportedSize_ = writtenSize_ = size;
  return s;
}

BufferedFileWriter::BufferedFileWriter(const FileSystem::FileConstructor& ctor,
                                       const std::string& path, uint32_t mode,
                                       Buffer::MemTrackingCallback memoryCallback,
                                       SizeCallback sizeCallback, bool checksumEnabled)
    : file_(path, ctor, std::move(sizeCallback)),
      openMode_(mode | OpenMode::Append),
      checksumEnabled_(checksumEnabled),
      memoryCallback_(std::move(memoryCallback)) {}

BufferedFileWriter::~BufferedFileWriter() {
  // Writes nothing while an exception unwinds (a second throw would end the
  // process), and lets no exception escape.
  if (std::uncaught_exceptions() > 0) {
    Abandon();
  } else {
    try {
      (void)Close();
    } catch (...) {
      Abandon();
    }
  }
  buffer_.Free();
  memoryCallback_ = nullptr;
}

Status BufferedFileWriter::Open() {
  Status s = file_.Open(openMode_);
  if (s.ok()) {
    uint64_t size = 0;
    s = file_.GetSize(size);
    if (s.ok()) appendedSize_ = size;
  }
  if (preallocationLimit_ == 0) preallocationStep_ = 0;
  fileOffset_ = appendedSize_;
  buffer_.SetMemTrackingCallback(memoryCallback_);
  buffer_.SetAlignment(file_.file().GetAlignment());
  buffer_.Reserve(minBufferSize_, 0, true, 1.0);
  runningCrc_ = 0;
  return s;
}

Status BufferedFileWriter::Write(const char* data, uint64_t length, bool flush) {
  if (data == nullptr && length != 0) {
    return Status(Status::Invalid,
                  "BufferedFileWriter::Write data cannot be null and have non-zero len " +
                      std::to_string(length));
  }
  buffer_.Reserve(std::max(buffer_.Used(), minBufferSize_), buffer_.Used(), true, 1.0);
  if (buffer_.Used() > 0 && buffer_.Unused() < length) {
    Status s = flushBuffer(false);
    if (!s.ok()) return s;
  }
  if (length > 0) {
    buffer_.Append(data, length, true);
    if (checksumEnabled_) runningCrc_ = hd::crc32c(data, length, runningCrc_);
  }
  if (!flush) {
    appendedSize_ += length;
    return Status();
  }
  const uint64_t alignment = file_.file().GetAlignment();
  const uint64_t pad = RoundUp(buffer_.Used(), alignment) - buffer_.Used();
  if (pad > 0) {
    // Padding reaches the disk, so it is zeroed rather than left as whatever
    // the buffer held before.
    char* p = buffer_.Allocate(pad, true);
    std::memset(p, 0, pad);
    if (checksumEnabled_) runningCrc_ = hd::crc32c(p, pad, runningCrc_);
  }
  Status s = flushBuffer(true);
  if (!s.ok()) {
    buffer_.SetUsed(buffer_.Used() - length - pad);
    if (checksumEnabled_) runningCrc_ = hd::crc32c(buffer_.Data(), buffer_.Used(), 0);
    return s;
  }
  if (buffer_.Used() != 0) throw std::logic_error("buffer is still non empty after flush");
  appendedSize_ += length + pad;
  return Status();
}

Status BufferedFileWriter::WriteIOBuf(const IOBuf& chain, bool flush) {
  for (const IOBuf* b = &chain; b != nullptr; b = b->next()) {
    Status s = Write(reinterpret_cast<const char*>(b->data()), b->length(), flush);
    if (!s.ok()) return s;
  }
  return Status();
}

Status BufferedFileWriter::flushBuffer(bool force) {
  if (checksumEnabled_ && hd::crc32c(buffer_.Data(), buffer_.Used(), 0) != runningCrc_) {
    return Status(Status::Corruption, "Checksum mismatch on buffer flush");
  }
  const uint64_t alignment = file_.file().GetAlignment();
  const uint64_t n = RoundDown(buffer_.Used(), alignment);
  if (preallocationStep_ != 0 && preallocatedOffset_ < fileOffset_ + n &&
      preallocatedOffset_ < preallocationLimit_) {
    uint64_t need = fileOffset_ + n - preallocatedOffset_;
    uint64_t end = preallocatedOffset_ + RoundUp(need, preallocationStep_);
    end = std::min(end, preallocationLimit_);
    preallocatedOffset_ = end;
    (void)file_.Preallocate(end, true);
  }
  Status s = file_.Write(fileOffset_, buffer_.Data(), n);
  bytesWritten_ += n;
  ++numWrites_;
  if (!s.ok()) return s;
  const bool sync = force || fileOffset_ + n - syncedOffset_ > syncThreshold_;
  if (sync) {
    s = file_.Sync();
    if (!s.ok()) return s;
    ++numSyncs_;
  }
  const uint64_t rest = buffer_.Used() - n;
  if (rest > 0) std::memmove(buffer_.Data(), buffer_.Data() + n, rest);
  buffer_.SetUsed(rest);
  fileOffset_ += n;
  if (sync) syncedOffset_ = fileOffset_;
  if (checksumEnabled_) runningCrc_ = hd::crc32c(buffer_.Data(), rest, 0);
  return Status();
}

Status BufferedFileWriter::Close() {
  if (closed_) return Status();
  Status s;
  if (fileOffset_ < appendedSize_) s = Write(nullptr, 0, true);
  if (s.ok() && syncedOffset_ < fileOffset_) s = Write(nullptr, 0, true);
  if (s.ok() && preallocatedOffset_ != 0) s = file_.Truncate(appendedSize_);
  (void)file_.Close();
  closed_ = true;
  return s;
}

void BufferedFileWriter::Abandon() noexcept {
  if (closed_) return;
  closed_ = true;
  try {
    (void)file_.Close();
  } catch (...) {
  }
}

std::pair<uint64_t, Status> BufferedFileWriter::GetFileSize() {
  uint64_t size = 0;
  Status s = file_.GetSize(size);
  return {s.ok() ? size : 0, s};
}

void BufferedFileWriter::DiscardBuffer() {
  if (buffer_.Used() != 0) return;
  runningCrc_ = 0;
  buffer_.Free();
}

BufferedFileReader::BufferedFileReader(uint64_t capacity, bool readAhead,
                                       Buffer::MemTrackingCallback memoryCallback)
    : buffer_(capacity, kDirectIOAlignment, memoryCallback),
      capacity_(capacity),
      readAhead_(readAhead),
      bufferData_(buffer_.Data()),
      overflowBuffer_(0, 1, memoryCallback) {}

BufferedFileReader::BufferedFileReader()
    : capacity_(kInlineCapacity), readAhead_(false), overflowBuffer_(0, 1, nullptr) {
  auto addr = reinterpret_cast<uintptr_t>(inlineStorage_);
  bufferData_ = reinterpret_cast<char*>(RoundUp(addr, kDirectIOAlignment));
}

Status ShortReadError(File& file, int64_t offset, uint64_t length) {
  uint64_t size = 0;
  if (!file.GetSize(size).ok()) size = 0;
  return Status(Status::IOError, "Unable to read from the file: " + file.Path() + " offset:" +
                                     std::to_string(offset) + " readLen:" + std::to_string(length) +
                                     " fileSize:" + std::to_string(size) + "\n");
}

Status BufferedFileReader::Read(File* file, int64_t offset, uint64_t length, Slice& result,
                                uint64_t& bytesRead) {
  if (file != file_) {
    file_ = file;
    bufferStart_ = bufferEnd_ = 0;
  }
  const uint64_t a = file->GetAlignment();
  const int64_t alignedStart = static_cast<int64_t>(RoundDown(static_cast<uint64_t>(offset), a));
  const int64_t alignedEnd = static_cast<int64_t>(RoundUp(offset + length, a));
  const uint64_t need = static_cast<uint64_t>(alignedEnd - alignedStart);

  char* data;
  uint64_t limit;
  if (capacity_ < need + a) {
    overflowBuffer_.Free();
    overflowBuffer_.SetAlignment(a);
    overflowBuffer_.Resize(need);
    data = overflowBuffer_.Data();
    limit = need;
    bufferStart_ = bufferEnd_ = 0;
    lastUsedOverflow_ = true;
  } else {
    if (overflowBuffer_.Capacity() != 0) overflowBuffer_.Free();
    if (lastUsedOverflow_) {
      bufferStart_ = bufferEnd_ = 0;
      lastUsedOverflow_ = false;
    }
    data = bufferData_;
    limit = capacity_;
  }

  uint64_t toRead;
  if (alignedStart < bufferStart_ || alignedStart >= bufferEnd_) {
    bufferStart_ = bufferEnd_ = alignedStart;
    toRead = need;
  } else if (bufferEnd_ >= alignedEnd) {
    toRead = 0;
  } else {
    const uint64_t keep = static_cast<uint64_t>(bufferEnd_ - alignedStart);
    std::memmove(data, data + (alignedStart - bufferStart_), keep);
    bufferStart_ = alignedStart;
    toRead = static_cast<uint64_t>(alignedEnd - bufferEnd_);
  }
  bytesRead = 0;
  if (toRead > 0) {
    if (readAhead_) toRead = limit - static_cast<uint64_t>(bufferEnd_ - bufferStart_);
    uint64_t n = 0;
    Status s = file->Read(bufferEnd_, toRead, data + (bufferEnd_ - bufferStart_), &n);
    if (!s.ok()) return s;
    bufferEnd_ += static_cast<int64_t>(n);
    bytesRead = n;
  }
  if (offset + static_cast<int64_t>(length) > bufferEnd_)
    return ShortReadError(*file, offset, length);
  result = Slice(data + (offset - bufferStart_), length);
  return Status();
}

}  // namespace larch
