#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/encryption/derived_encryption_key.h"
#include "util/file_system.h"
#include "util/slice.h"
#include "util/status.h"
#include "wal/wal_offset.h"

namespace larch {

class Logger;
class WAL;

// One segment file "wal.<id>" of the log directory. Offsets, in order:
// TruncOffset <= SyncOffset <= FlushOffset <= TailOffset; Flush and Sync are
// multiples of 4096. Tail counts records still in the write buffer, Flush the
// bytes written to the file, Sync the bytes known durable, and Trunc is the
// Tail at the last successful sync (where a repair may cut back to).
class WALSegment {
 public:
  WALSegment(WAL* owner, FileSystem fs);
  ~WALSegment();
  WALSegment(const WALSegment&) = delete;
  WALSegment& operator=(const WALSegment&) = delete;

  // Creates the owner's next segment file. A file of that name left behind
  // (a create that failed half-way) is emptied: its records are stale.
  Status Create();
  // Opens an existing segment file; all four offsets become its length.
  // Throws std::invalid_argument / std::out_of_range ("stoi") when the name
  // does not end in ".<number>".
  Status Open(const std::string& path);
  void Close();
  // Closes and unlinks the file, then syncs the log directory. IOError
  // "Failed to sync WAL directory after removing <path> : <cause>" when
  // that sync fails; `unlinked` (when given) tells whether the file is gone.
  Status Remove(bool* unlinked = nullptr);
  uint64_t DiskUsage() const;
  // IOError naming the file unless its path, asked through the segment's
  // file system, still names the file the log writes (same identity where
  // both files offer one, else the same size): a segment unlinked or
  // replaced behind the log's back takes every later write with it.
  Status CheckLinked() const;

  // REQUIRES: key. An equal last key is reused; otherwise the key is added.
  void SetEncryptionKey(std::unique_ptr<DerivedEncryptionKey> key);
  DerivedEncryptionKey* GetEncryptionKey() const { return currentKey_; }
  // True when the current key exists and its cipher is not None.
  bool Encrypts() const;
  std::string GetEncryptionKeyId() const;
  std::string GetLastEncryptionKeyId() const;
  size_t NumEncryptionKeys() const { return keys_.size(); }
  void ClearEncryptionKey() { currentKey_ = nullptr; }

  uint64_t Id() const { return id_; }
  const std::string& Path() const { return path_; }
  uint64_t MaxSize() const { return maxSize_; }
  File* GetFile() const { return file_.get(); }
  bool IsOpen() const { return open_; }
  uint64_t AllocatedSize() const { return allocatedSize_; }

  uint64_t TailOffset() const { return tail_.load(std::memory_order_acquire); }
  uint64_t FlushOffset() const { return flush_.load(std::memory_order_acquire); }
  uint64_t SyncOffset() const { return sync_.load(std::memory_order_acquire); }
  uint64_t TruncOffset() const { return trunc_.load(std::memory_order_acquire); }
  void SetTailOffset(uint64_t v) { tail_.store(v, std::memory_order_release); }
  void SetFlushOffset(uint64_t v) { flush_.store(v, std::memory_order_release); }
  void SetSyncOffset(uint64_t v) { sync_.store(v, std::memory_order_release); }
  void SetTruncOffset(uint64_t v) { trunc_.store(v, std::memory_order_release); }

  // Mapping state of the WAL iterator.
  bool mapped = false;
  void* mapping = nullptr;

 private:
  // Opens file_ with `mode`, falling back to no direct I/O.
  Status openFile(uint32_t mode);

  WAL* owner_;
  FileSystem fs_;
  std::string path_;
  std::unique_ptr<File> file_;
  uint64_t maxSize_ = 0;
  uint64_t id_ = 0;
  std::atomic<uint64_t> tail_{0};
  std::atomic<uint64_t> flush_{0};
  std::atomic<uint64_t> sync_{0};
  uint64_t allocatedSize_ = 0;
  std::atomic<uint64_t> trunc_{0};
  bool open_ = false;
  std::vector<std::unique_ptr<DerivedEncryptionKey>> keys_;
  DerivedEncryptionKey* currentKey_ = nullptr;
};

std::unique_ptr<WALSegment> MakeWALSegment(WAL* owner, const FileSystem& fs);

// "wal." followed by the id in decimal.
std::string WALSegmentFileName(uint64_t id);

// Every segment after a roll-over opens with a Repair record whose payload
// names where the previous segment ended,
// {"segmentStart":{"SegID":n,"SegOffset":m}}, so that a reader tells a
// segment cut short from one that ended there. Logs from before carry none.
std::string SegmentStartRecordText(const WALOffset& previousEnd);
// False for any other payload.
bool ParseSegmentStartRecord(const Slice& payload, WALOffset& previousEnd);

}  // namespace larch
