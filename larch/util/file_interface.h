#pragma once

// The file-system interface of the engine's configuration (Config::FSHook):
// what a host may replace or wrap. The engine's helpers over it are in
// util/file_system.h.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/export.h"
#include "util/status.h"

namespace larch {

// Bits of File::Open. After masking with the access mask (7) exactly one of
// ReadOnly, WriteOnly, ReadWrite must remain.
struct OpenMode {
  enum : uint32_t {
    ReadOnly = 1,
    WriteOnly = 2,
    ReadWrite = 4,
    Append = 8,
    Create = 16,
    DirectIO = 32,  // the file's alignment becomes 4096
    DataSync = 64,
    Exclusive = 128,
    NoAccessTime = 256,
    FileSync = 512,
    Truncate = 1024,
  };
};
inline constexpr uint32_t kAccessMask = 7;
inline constexpr uint64_t kDirectIOAlignment = 4096;

enum class DirectoryMode : int {
  Create = 0,    // create the directory and missing parents, then open it
  ReadOnly = 1,  // open an existing directory
};

// Hints of File::Advise; other values are ignored.
struct AccessHint {
  enum : int { Random = 0, Sequential = 1 };
};

using RemoveAllFn =
    std::function<Status(const std::string& path, bool blocking, std::function<void(Status)> done)>;

// One file of the engine. Objects are made unopened by a file system's file
// constructor. Read and Write are positional and may run concurrently on one
// open object; Open, Close, Remove, Mmap and Munmap must not run concurrently
// with anything else on the same object.
class LARCH_EXPORT File {
 public:
  virtual ~File() = default;

  // Throws std::logic_error("<path>: already open") when already open.
  virtual Status Open(uint32_t mode) = 0;
  // Both work on an unopened object too (by path).
  virtual Status GetSize(uint64_t& size) = 0;
  virtual Status GetModificationTime(int64_t& seconds) = 0;
  // Reads `length` bytes at `offset`. With `bytesRead` a read that ends at end
  // of file is a success that reports the count; without it, a short read.
  virtual Status Read(int64_t offset, uint64_t length, char* buffer, uint64_t* bytesRead) = 0;
  virtual Status Write(int64_t offset, const char* data, uint64_t length) = 0;
  virtual Status Sync() = 0;
  virtual Status Close() = 0;
  // Closes the file, then removes its path through `removeAll` (blocking).
  virtual Status Remove(const RemoveAllFn& removeAll) = 0;
  // Copies the whole file to `destination`, which must not exist.
  virtual Status Copy(const std::string& destination) = 0;
  // Maps the whole file read-only; one mapping per object.
  virtual Status Mmap(void*& address) = 0;
  virtual Status Munmap() = 0;
  virtual void Advise(int hint) = 0;
  virtual void ReadAhead(uint64_t offset, uint64_t length) = 0;
  // Bytes of [offset, offset + length) that lie in resident pages.
  virtual Status CachedSize(uint64_t offset, uint64_t length, uint64_t& bytes) = 0;
  // 1, or 4096 once opened with DirectIO.
  virtual uint64_t GetAlignment() = 0;
  // Reserves space up to `size`; with keepSize the reported size stays.
  virtual Status Preallocate(uint64_t size, bool keepSize) = 0;
  // Shrinks to `size`; never grows.
  virtual Status Truncate(uint64_t size) = 0;
  virtual std::string Path() = 0;
  virtual Status Lock() = 0;
  // (OK, false) when someone else holds the lock.
  virtual std::pair<Status, bool> TryLock() = 0;
  virtual Status Unlock() = 0;
};

// Which file a path or an open object is: device and inode.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// Offered beside File by files that can tell which file they are. File has
// no such operation, so a host's own files need not offer it; the engine
// then does with what File offers.
class LARCH_EXPORT FileIdentitySource {
 public:
  virtual ~FileIdentitySource() = default;
  // False when this object cannot tell (a wrapper of a file that cannot).
  virtual bool OffersIdentity() = 0;
  // Of the open file, or of the path when unopened.
  virtual Status GetIdentity(FileIdentity& identity) = 0;
};

// Null when `file` offers no identity.
inline FileIdentitySource* IdentitySourceOf(File& file) {
  auto* source = dynamic_cast<FileIdentitySource*>(&file);
  return source != nullptr && source->OffersIdentity() ? source : nullptr;
}

class LARCH_EXPORT Directory {
 public:
  virtual ~Directory() = default;
  virtual Status Open(DirectoryMode mode) = 0;
  // Makes the directory's entries durable.
  virtual Status Sync() = 0;
};

// The engine's view of a file system: five operations that hosts and
// wrappers may replace. A value never changes after construction.
struct LARCH_EXPORT FileSystem {
  using FileConstructor = std::function<std::unique_ptr<File>(const std::string& path)>;
  using DirectoryConstructor = std::function<std::unique_ptr<Directory>(const std::string& path)>;
  using RenameFn = std::function<Status(const std::string& from, const std::string& to)>;
  using LinkFn = std::function<Status(const std::string& from, const std::string& to)>;

  FileSystem() = default;
  FileSystem(FileConstructor f, DirectoryConstructor d, RemoveAllFn r, RenameFn rn, LinkFn l)
      : fileConstructor(std::move(f)),
        directoryConstructor(std::move(d)),
        removeAll(std::move(r)),
        rename(std::move(rn)),
        link(std::move(l)) {}
  FileSystem(const FileSystem&);
  FileSystem& operator=(const FileSystem&) = default;
  ~FileSystem();

  // removeAll(path, blocking, no completion).
  Status RemoveAll(const std::string& path, bool blocking) const;
  // True when any operation is missing.
  bool IsUninitialized() const;

  FileConstructor fileConstructor;
  DirectoryConstructor directoryConstructor;
  RemoveAllFn removeAll;
  RenameFn rename;
  LinkFn link;
};

}  // namespace larch
