#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/buffer.h"
#include "util/slice.h"
#include "util/status.h"
#include "wal/log_rec.h"
#include "wal/wal_config.h"
#include "wal/wal_offset.h"

namespace larch {

class Directory;
class Logger;
class BesideWorker;
class WALBufferSizer;
class WALSegment;

// The write-ahead log of one engine instance: numbered segment files written
// in whole 4096-byte units through one aligned write buffer. Each transaction
// (BeginTxn, AddRecord..., EndTxn) holds writeMutex from start to end and is
// synced before EndTxn returns. A failed write or sync makes the log fatal;
// the next BeginTxn, Sync, Trim or transaction end repairs it by cutting the
// current segment back to its last synced transaction.
class WAL {
 public:
  using LogRec = larch::LogRec;
  class WALIterator;

  // REQUIRES: cfg.EncryptionMgr. Opens nothing.
  explicit WAL(const WALConfig& cfg);
  ~WAL();
  WAL(const WAL&) = delete;
  WAL& operator=(const WAL&) = delete;

  // Opens the existing segments or creates segment 1. Throws
  // std::invalid_argument for percentile settings outside (0, 1].
  Status Open();
  // True when Open found no segment and created the first one.
  bool CreatedByOpen() const { return createdByOpen_; }
  // Replaces every segment by an empty segment `segID`, so that the log goes
  // on after positions a log of the same directory held before (stores that
  // came without their log, or a log dropped after damage once the stores
  // hold what it replayed). REQUIRES: no transaction, nothing appended
  // since Open, segID above the current id.
  Status StartAt(uint64_t segID);
  // Removes what Open created in a directory without segments (the empty
  // segment and its record), for a caller that refuses to use the log.
  // REQUIRES: CreatedByOpen(), nothing appended.
  Status DiscardCreated();

  // On success the caller holds writeMutex until EndTxn or AbortTxn.
  Status BeginTxn(Slice header);
  // Appends one record; `offset` receives its position. Outside a
  // transaction only BeginTx, Repair and BeginEncryptedTx are accepted (any
  // other type throws std::logic_error).
  Status AddRecord(uint32_t type, const std::vector<Slice>& pieces, WALOffset& offset);
  // Appends EndTx, syncs and releases writeMutex.
  Status EndTxn(Slice bytes);
  // EndTxn that runs `alongside` on the log's worker thread while the
  // calling thread writes and syncs the transaction; `alongside` has ended
  // when the call returns, and what it throws is thrown again here. The
  // transaction commits only when both succeed; when `alongside` fails, the transaction is cut from
  // the log again before the call returns its error, so that it is never replayed. `alongside` does
  // not run when the transaction cannot end.
  Status EndTxn(Slice bytes, const std::function<Status()>& alongside);
  // Appends AbortTx, syncs and releases writeMutex. Never throws: it runs on
  // error paths. When the record cannot be made (exhausted memory) the log
  // turns fatal instead, so that the next transaction's repair cuts the
  // aborted records.
  void AbortTxn() noexcept;
  // Makes everything appended durable. Not from inside a transaction.
  Status Sync();

  // Removes the segments below offset's segment (never the current one).
  // Mode 1 also starts a new segment when the current one holds records under
  // a key other than the engine's current key; mode 2 always does.
  Status Trim(const WALOffset& offset, int mode);
  // Cuts the current segment back to `offset` and logs a Repair record; in
  // read-only mode only remembers `offset` as the end of the log.
  Status Truncate(const WALOffset& offset);

  WALOffset GetSyncOffset() const;
  WALOffset GetTruncOffset() const;
  WALOffset GetFlushOffset() const;
  WALOffset GetTailOffset() const;
  // {lowest id, 0}, or kNoWALOffset without segments.
  WALOffset GetStartOffset() const;
  uint64_t GetBytesSince(const WALOffset& offset) const;
  std::chrono::steady_clock::time_point GetLastSyncTime() const { return lastSyncTime_; }
  bool IsEncrypted() const;
  bool IsFatal() const { return fatal_.load(std::memory_order_acquire); }
  WALOffset GetReadOnlyEndOffset() const { return readOnlyEndOffset_; }

  // Adds the counters to `stats` (see WALStats).
  void GetStats(WALStats& stats) const;
  // WALStats::NLoggedBytes alone, for callers that poll it after each write.
  uint64_t GetLoggedBytes() const { return nLoggedBytes_.load(std::memory_order_relaxed); }
  uint64_t GetMemUsed() const;
  uint64_t GetTotalMemUsed() const;
  void SetLowMemory(bool lowMemory) { lowMemory_.store(lowMemory, std::memory_order_relaxed); }
  uint64_t GetTargetBufferSize() const { return targetBufferSize_.load(std::memory_order_relaxed); }

  const WALConfig& Config() const { return cfg_; }
  Logger& GetLogger() const { return *logger_; }
  EncryptionManager* GetEncryptionManager() const { return cfg_.EncryptionMgr; }
  // The segments by id; read by the iterator while nothing appends.
  const std::map<uint64_t, std::unique_ptr<WALSegment>>& Segments() const { return segments_; }

 private:
  friend class WALSegment;

  Status createFirstSegment(uint64_t segID = 1);
  // Records `id` as the highest segment made, so that Open can tell a log
  // whose last segments were deleted; a failure only weakens that check.
  void noteLastSegment(uint64_t id);
  // Invalid when the file system holds the next segment, or the highest one
  // recorded, which the system's listing did not show.
  Status checkListingSeesLog();
  // Corruption when the record names a segment above the highest present.
  Status checkLastSegment();
  void lockWrite();
  void unlockWrite();
  Status beginTxnLocked(Slice header);
  Status trimLocked(const WALOffset& offset, int mode);
  // The write buffer's aligned bytes and where they go in their segment.
  struct PendingWrite {
    uint64_t at = 0;
    uint64_t length = 0;
  };
  Status flush();
  // flush() in parts: closeBuffer ends the buffer with its flush point and
  // pads it to whole units (w.length 0 when it holds nothing); the bytes are
  // then written, and finishWrite takes the write's outcome (a failure
  // makes the log fatal) and empties the buffer.
  Status closeBuffer(PendingWrite& w);
  Status finishWrite(const PendingWrite& w, const Status& written);
  Status sync();
  // The parts of sync(): whether the current segment has unsynced bytes;
  // the outcome of its file's sync (a failure makes the log fatal); and
  // what follows a sync that succeeded or was not needed.
  bool needsSync(const WALSegment& seg) const;
  Status checkSync(WALSegment& seg, const Status& synced);
  // The segment's file sync, then whether the file is still in the log
  // directory.
  Status syncLinked(WALSegment& seg);
  void recordSync(WALSegment& seg);
  Status afterSync(WALSegment& seg);
  Status finishTxnAlongside(Slice bytes, const std::function<Status()>& alongside);
  Status finishTxnAlongsideLocked(Slice bytes, const std::function<Status()>& alongside);
  Status newCurrentSegment();
  // Ends the transaction (writeMutex released) however it returns or throws.
  Status finishTxn(bool commit, Slice bytes);
  Status finishTxnLocked(bool commit, Slice bytes);
  void tryAdjustBufferSize();
  Status truncateSegment(const WALOffset& truncOffset, const WALOffset& tailOffset);
  Status setMaxSize(const WALOffset& offset);
  Status repairWALSegment(uint64_t segID);
  Status reloadPartialUnit(WALSegment* seg);
  Status repairFatalError();
  // Cuts a fatal log back to its last sync before a refused commit's caller
  // hears of the refusal; a cut that fails is logged and left to the next
  // call.
  void cutRefusedTxn();
  Status stickyStatus() const;
  // Moved in, it allocates nothing: the out-of-memory path sets it too.
  void setFatal(Status s);
  // For a throw while this thread holds writeMutex (for a transaction, whose
  // records are then neither complete nor cut, or a sync, trim or cut): the
  // log turns fatal, a transaction ends and writeMutex is released. Does
  // nothing on any other thread.
  void releaseAfterThrow(bool outOfMemory) noexcept;
  // Runs `body`, which holds writeMutex, with releaseAfterThrow for what it
  // throws; the throw passes on.
  template <typename Fn>
  Status releasingOnThrow(Fn&& body);
  void recomputeDiskUsed();
  // Grows the segment size limit for a new segment and returns it.
  uint64_t nextSegmentMaxSize();
  std::string bufferText() const;

  uint64_t segmentSizeLimit_ = 1ull << 20;
  std::atomic<bool> fatal_{false};
  WALConfig cfg_;
  std::unique_ptr<Logger> logger_;

  std::atomic<uint64_t> nTxns_{0};
  std::atomic<uint64_t> nInserts_{0};
  std::atomic<uint64_t> nWrites_{0};
  std::atomic<uint64_t> nWriteBytes_{0};
  std::atomic<uint64_t> nLoggedBytes_{0};
  std::atomic<uint64_t> nSegments_{0};
  std::atomic<uint64_t> nActiveSegments_{0};
  std::atomic<int64_t> diskUsed_{0};
  std::atomic<uint64_t> nSyncs_{0};
  std::atomic<bool> preallocateSupported_{true};

  std::map<uint64_t, std::unique_ptr<WALSegment>> segments_;
  // Guards the choice of current_ and the reads of its Sync and Trunc
  // offsets by other threads.
  mutable std::mutex offsetsMutex_;
  WALSegment* current_ = nullptr;
  // Plaintext of one record while it is encrypted.
  Buffer encryptBuf_;
  Buffer cipherText_;
  // The write buffer and the segment it belongs to.
  WALSegment* bufSegment_ = nullptr;
  std::unique_ptr<Buffer> writeBuf_;
  uint64_t nextSegmentId_ = 1;
  bool createdByOpen_ = false;
  // Written under writeMutex; read without it only to refuse misuse.
  std::atomic<bool> txnActive_{false};
  std::chrono::steady_clock::time_point lastSyncTime_;
  std::atomic<uint64_t> targetBufferSize_{0};
  std::atomic<int64_t> bufferMemory_{0};
  std::atomic<bool> lowMemory_{false};
  // Guards status_.
  mutable std::mutex statusMutex_;
  Status status_;
  // Held by a transaction from BeginTxn to its end, and by Sync, Trim and
  // Truncate.
  std::mutex writeMutex_;
  // The thread holding writeMutex, so that AbortTxn can tell.
  std::atomic<std::thread::id> writeOwner_{};
  uint64_t txnBytes_ = 0;
  std::unique_ptr<WALBufferSizer> sizer_;
  WALOffset readOnlyEndOffset_{UINT64_MAX, UINT64_MAX};
  std::unique_ptr<Directory> dir_;
  // Started by the first EndTxn with work alongside its sync.
  std::unique_ptr<BesideWorker> besideWorker_;
};

}  // namespace larch
