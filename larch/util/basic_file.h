#pragma once

#include <memory>
#include <string>

#include "util/file_system.h"

namespace larch {

// The engine's POSIX file: one descriptor, positional reads and writes. Holds
// no lock (see File for what may run concurrently).
class BasicFile : public File, public FileIdentitySource {
 public:
  explicit BasicFile(const std::string& path) : path_(path) {}
  // Closes an open descriptor; a mapping is not removed.
  ~BasicFile() override;

  Status Open(uint32_t mode) override;
  Status GetSize(uint64_t& size) override;
  Status GetModificationTime(int64_t& seconds) override;
  Status Read(int64_t offset, uint64_t length, char* buffer, uint64_t* bytesRead) override;
  Status Write(int64_t offset, const char* data, uint64_t length) override;
  Status Sync() override;
  Status Close() override;
  Status Remove(const RemoveAllFn& removeAll) override;
  Status Copy(const std::string& destination) override;
  Status Mmap(void*& address) override;
  Status Munmap() override;
  void Advise(int hint) override;
  void ReadAhead(uint64_t offset, uint64_t length) override;
  Status CachedSize(uint64_t offset, uint64_t length, uint64_t& bytes) override;
  uint64_t GetAlignment() override { return alignment_; }
  Status Preallocate(uint64_t size, bool keepSize) override;
  Status Truncate(uint64_t size) override;
  std::string Path() override { return path_; }
  Status Lock() override;
  std::pair<Status, bool> TryLock() override;
  Status Unlock() override;
  bool OffersIdentity() override { return true; }
  Status GetIdentity(FileIdentity& identity) override;

  // Bound on EINTR/EAGAIN retries of one read or write; EAGAIN retries pause
  // kRetryPauseMicros between attempts.
  static constexpr int kMaxRetries = 100;
  static constexpr int kRetryPauseMicros = 1000;

 private:
  int fd_ = -1;
  std::string path_;
  bool open_ = false;
  void* mapping_ = nullptr;
  uint64_t alignment_ = 1;
};

// A BasicFile that opens only for reading.
class ReadOnlyFile : public BasicFile {
 public:
  using BasicFile::BasicFile;
  Status Open(uint32_t mode) override;
};

std::unique_ptr<File> DefaultFileConstructor(const std::string& path);
std::unique_ptr<File> ReadOnlyFileConstructor(const std::string& path);

}  // namespace larch
