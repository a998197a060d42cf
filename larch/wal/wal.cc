// The log object: configuration, opening, the writer (appends, flush, sync,
// segment roll-over), buffer sizing and statistics, and the operations that
// shorten the log (trim, truncation, repair).
#include "wal/wal.h"

#include <fmt/core.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <new>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "platform/dirutils.h"
#include "platform/hdcrypto/symmetric_cipher.h"
#include "platform/precondition.h"
#include "platform/thread.h"
#include "util/checksummed_file.h"
#include "util/encryption/encryption_manager.h"
#include "util/logger.h"
#include "util/utils.h"
#include "wal/wal_buffer_sizer.h"
#include "wal/wal_segment.h"

namespace larch {

namespace {

// Beside the segments; its name holds no "wal", so no listing takes it for one.
constexpr char kLastSegmentFile[] = "last-segment";

uint64_t AlignUp(uint64_t n) { return (n + kWALAlignment - 1) / kWALAlignment * kWALAlignment; }

// Types accepted outside a transaction: BeginTx, Repair, BeginEncryptedTx.
constexpr uint32_t kOutsideTxnMask = 0x1201;

// Writes `length` bytes at `at`, retrying up to `retries` times.
Status WriteWithRetries(File* file, uint64_t at, const char* data, uint64_t length,
                        uint32_t retries) {
  Status s;
  for (uint32_t attempt = 0; attempt <= retries; ++attempt) {
    s = file->Write(static_cast<int64_t>(at), data, length);
    if (s.ok()) break;
  }
  return s;
}

}  // namespace

// One thread that runs a committing writer's work while the writer itself
// writes and syncs the transaction: the writer then returns from the sync
// straight to its caller, with no thread to wake on the way (the work is
// shorter than the device's round trip and is done by then).
class BesideWorker {
 public:
  struct Outcome {
    Status status;
    std::exception_ptr thrown;
    std::vector<DeferredLogLine> lines;
  };

  BesideWorker() : thread_(hd::create_thread([this] { run(); }, "wal_beside")) {}
  ~BesideWorker() {
    {
      std::lock_guard<std::mutex> l(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  BesideWorker(const BesideWorker&) = delete;
  BesideWorker& operator=(const BesideWorker&) = delete;

  // Runs `work`, which stays alive until Wait returns. REQUIRES: nothing in
  // flight.
  void Start(const std::function<Status()>& work) {
    {
      std::lock_guard<std::mutex> l(mutex_);
      work_ = &work;
      done_ = false;
    }
    wake_.notify_one();
  }
  // The outcome of the work Start began. Its log lines join the caller's,
  // which holds the log's lock.
  Outcome Wait() {
    std::unique_lock<std::mutex> l(mutex_);
    doneCond_.wait(l, [this] { return done_; });
    Outcome out = std::move(outcome_);
    l.unlock();
    LogDeferral::Adopt(std::move(out.lines));
    return out;
  }

 private:
  void run() {
    std::unique_lock<std::mutex> l(mutex_);
    for (;;) {
      wake_.wait(l, [this] { return stop_ || work_ != nullptr; });
      if (work_ == nullptr) return;
      const std::function<Status()>* work = work_;
      l.unlock();
      Outcome out;
      {
        const LogDeferral deferral;
        try {
          out.status = (*work)();
        } catch (...) {
          out.thrown = std::current_exception();
        }
        out.lines = LogDeferral::Take();
      }
      l.lock();
      outcome_ = std::move(out);
      work_ = nullptr;
      done_ = true;
      doneCond_.notify_one();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable doneCond_;
  const std::function<Status()>* work_ = nullptr;
  bool done_ = true;
  bool stop_ = false;
  Outcome outcome_;
  std::thread thread_;
};

WAL::WAL(const WALConfig& cfg) : cfg_(cfg), encryptBuf_(0, 1) {
  HD_EXPECTS(cfg.EncryptionMgr);
  logger_ = MakeLogger(cfg_.Logger, cfg_.Path, cfg_.LogLevel);
  logger_->name = cfg_.LoggerName;
  dir_ = cfg_.FileSystem.directoryConstructor(cfg_.Path);
}

WAL::~WAL() {
  besideWorker_.reset();
  for (auto& [id, seg] : segments_) seg->Close();
}

void WAL::lockWrite() {
  writeMutex_.lock();
  writeOwner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void WAL::unlockWrite() {
  writeOwner_.store(std::thread::id(), std::memory_order_relaxed);
  writeMutex_.unlock();
}

Status WAL::Open() {
  cfg_.BufferSizeGranularity = AlignUp(cfg_.BufferSizeGranularity);
  cfg_.MaxBufferSize = AlignUp(cfg_.MaxBufferSize);
  cfg_.WALBufferSize = AlignUp(cfg_.WALBufferSize);
  if (!(cfg_.BufferSizePercentileEstimate > 0 && cfg_.BufferSizePercentileEstimate <= 1)) {
    throw std::invalid_argument("WAL::Open Invalid BufferSizePercentileEstimate");
  }
  if (!(cfg_.LowMemoryBufferSizePercentileEstimate > 0 &&
        cfg_.LowMemoryBufferSizePercentileEstimate <= 1) ||
      cfg_.LowMemoryBufferSizePercentileEstimate > cfg_.BufferSizePercentileEstimate) {
    throw std::invalid_argument("WAL::Open Invalid LowMemoryBufferSizePercentileEstimate");
  }
  targetBufferSize_ = cfg_.WALBufferSize;
  if (cfg_.EnableAdaptiveBufferSize) sizer_ = std::make_unique<WALBufferSizer>(&cfg_);
  cfg_.WALSegmentSize = AlignUp(cfg_.WALSegmentSize);
  if (cfg_.WALSegmentSize < segmentSizeLimit_) segmentSizeLimit_ = cfg_.WALSegmentSize;

  writeBuf_ = std::make_unique<Buffer>(0, kWALAlignment, [this](int64_t delta) {
    bufferMemory_.fetch_add(delta, std::memory_order_relaxed);
  });
  writeBuf_->shrinkEnabled = true;
  writeBuf_->shrinkIntervalMs = 0;

  Status s = dir_->Open(cfg_.ReadOnly ? DirectoryMode::ReadOnly : DirectoryMode::Create);
  if (!s.ok()) return s;

  if (hd::io::isDirectory(cfg_.Path)) {
    std::vector<std::string> files;
    try {
      files = hd::io::findFilesContaining(cfg_.Path, "wal");
    } catch (const std::exception& e) {
      return Status(Status::IOError,
                    fmt::format("WAL::Open listing {} failed: {}", cfg_.Path, e.what()));
    }
    if (files.empty()) {
      s = checkListingSeesLog();
      if (!s.ok()) return s;
      s = checkLastSegment();
      if (!s.ok()) return s;
      if (cfg_.ReadOnly) return Status(Status::ReadOnly, "WAL has no segments.");
      s = createFirstSegment();
      if (!s.ok()) return s;
    } else {
      for (const std::string& file : files) {
        auto seg = MakeWALSegment(this, cfg_.FileSystem);
        s = seg->Open(file);
        if (!s.ok()) {
          logger_->Log(kLogCritical, "WAL::Open open segment failed error:{}", s.String());
          return s;
        }
        nSegments_.fetch_add(1);
        nActiveSegments_.fetch_add(1);
        diskUsed_.fetch_add(static_cast<int64_t>(seg->DiskUsage()));
        segments_[seg->Id()] = std::move(seg);
      }
      for (auto it = segments_.begin(); std::next(it) != segments_.end(); ++it) {
        const uint64_t expected = it->first + 1;
        const uint64_t actual = std::next(it)->first;
        if (actual != expected) {
          std::string text = fmt::format("Missing segment Expected:{} Actual:{}", expected, actual);
          logger_->Log(kLogCritical, "WAL::Open {}", text);
          return Status(Status::Corruption, text);
        }
      }
      current_ = segments_.rbegin()->second.get();
      nextSegmentId_ = current_->Id() + 1;
      s = checkListingSeesLog();
      if (!s.ok()) return s;
      s = checkLastSegment();
      if (!s.ok()) return s;
    }
  } else {
    if (cfg_.ReadOnly) {
      return Status(Status::ReadOnly, "WAL can not be initialized in ReadOnly mode.");
    }
    // The file system opened the directory, so a path the system does not
    // see as one is a log kept elsewhere: a host's log there is never
    // removed, and no log is started that the next Open cannot list.
    return Status(Status::Invalid,
                  "WAL::Open: the log directory " + cfg_.Path +
                      " that the engine's file system opened is not a directory at that path to "
                      "the system; the engine lists the log's segments through the system's "
                      "paths, so a host's file system must keep the log at its own path");
  }
  bufSegment_ = current_;
  writeBuf_->Reset();
  return Status();
}

Status WAL::StartAt(uint64_t segID) {
  if (txnActive_ || current_ == nullptr || nLoggedBytes_.load() != 0 ||
      current_->TailOffset() != current_->SyncOffset() || writeBuf_->Used() != 0 ||
      segID <= current_->Id()) {
    return Status(Status::Invalid, "WAL::StartAt needs a log with nothing appended since Open");
  }
  // The record of the old highest segment goes first: the segments it names
  // are about to go on purpose.
  Status gone = cfg_.FileSystem.RemoveAll(PathJoin({cfg_.Path, kLastSegmentFile}), true);
  if (!gone.ok() && gone.code() != Status::NotFound) return gone;
  // Highest first: a crash in between leaves a shorter log, never a gap.
  while (!segments_.empty()) {
    auto last = std::prev(segments_.end());
    const uint64_t usage = last->second->DiskUsage();
    bool unlinked = false;
    Status s = last->second->Remove(&unlinked);
    if (unlinked) {
      std::lock_guard<std::mutex> guard(offsetsMutex_);
      diskUsed_.fetch_sub(static_cast<int64_t>(usage));
      nActiveSegments_.fetch_sub(1);
      current_ = nullptr;
      segments_.erase(last);
    }
    if (!s.ok()) return s;
  }
  Status s = createFirstSegment(segID);
  bufSegment_ = current_;
  return s;
}

Status WAL::DiscardCreated() {
  if (!createdByOpen_ || nLoggedBytes_.load() != 0 || segments_.size() != 1) {
    return Status(Status::Invalid, "WAL::DiscardCreated needs the empty log Open created");
  }
  Status s = cfg_.FileSystem.RemoveAll(PathJoin({cfg_.Path, kLastSegmentFile}), true);
  if (!s.ok() && s.code() != Status::NotFound) return s;
  return segments_.begin()->second->Remove();
}

Status WAL::createFirstSegment(uint64_t segID) {
  nextSegmentId_ = segID;
  createdByOpen_ = true;
  auto seg = MakeWALSegment(this, cfg_.FileSystem);
  Status s = seg->Create();
  if (!s.ok()) {
    logger_->Log(kLogCritical, "WAL::Open create segment failed error:{}", s.String());
    return s;
  }
  nSegments_ = 1;
  nActiveSegments_ = 1;
  diskUsed_ = static_cast<int64_t>(seg->DiskUsage());
  const uint64_t id = seg->Id();
  {
    std::lock_guard<std::mutex> guard(offsetsMutex_);
    current_ = seg.get();
    segments_[id] = std::move(seg);
  }
  noteLastSegment(id);
  return Status();
}

void WAL::noteLastSegment(uint64_t id) {
  const std::string text = std::to_string(id);
  auto [size, s] = WriteChecksummedFile(cfg_.FileSystem, PathJoin({cfg_.Path, kLastSegmentFile}),
                                        Slice(text), true, true);
  if (!s.ok()) {
    logger_->Log(kLogWarn, "WAL could not record {} as its last segment: {}", id, s.String());
  }
}

Status WAL::checkListingSeesLog() {
  // The segments the log would take next, and the highest it recorded: a
  // listing that misses them lists a log kept elsewhere, which the first
  // segment created here would write over.
  std::vector<uint64_t> ids = {nextSegmentId_};
  auto [text, rs] = ReadChecksummedFile(cfg_.FileSystem.fileConstructor,
                                        PathJoin({cfg_.Path, kLastSegmentFile}), true);
  if (rs.ok()) {
    try {
      ids.push_back(std::stoull(text));
    } catch (const std::exception&) {
    }
  }
  for (uint64_t id : ids) {
    if (segments_.count(id) != 0) continue;
    const std::string path = PathJoin({cfg_.Path, WALSegmentFileName(id)});
    Status s = PathExists(cfg_.FileSystem, path);
    if (s.code() == Status::NotFound) continue;
    if (!s.ok()) return s;
    const std::string text2 = "WAL::Open: the engine's file system holds the log segment " + path +
                              ", which the system's listing of " + cfg_.Path +
                              " does not show; the engine lists the log's segments through the "
                              "system's paths, so a host's file system must keep the log at its "
                              "own path";
    logger_->Log(kLogCritical, "{}", text2);
    return Status(Status::Invalid, text2);
  }
  return Status();
}

Status WAL::checkLastSegment() {
  const std::string path = PathJoin({cfg_.Path, kLastSegmentFile});
  if (PathExists(cfg_.FileSystem, path).code() == Status::NotFound) return Status();
  auto [text, s] = ReadChecksummedFile(cfg_.FileSystem.fileConstructor, path, true);
  uint64_t last = 0;
  if (s.ok()) {
    try {
      last = std::stoull(text);
    } catch (const std::exception&) {
      s = Status(Status::Corruption, "unreadable");
    }
  }
  if (!s.ok()) {
    // A damaged record proves nothing either way.
    logger_->Log(kLogWarn, "WAL::Open ignores {}: {}", path, s.String());
    return Status();
  }
  const uint64_t highest = segments_.empty() ? 0 : segments_.rbegin()->first;
  if (last <= highest) return Status();
  // The first segment named beside no segment at all, where nothing can
  // have been logged, is a fresh log whose first segment never became
  // durable: it starts as in an empty directory. Where something may have
  // been logged, the segment and its writes are gone.
  if (last == 1 && segments_.empty() && cfg_.StartUnmadeFirstSegment) {
    logger_->Log(kLogWarn, "WAL::Open {} names segment 1 and the log has no segment: it starts",
                 path);
    return Status();
  }
  std::string text2 = fmt::format("Missing segment Expected:{} Actual:{}", last, highest);
  logger_->Log(kLogCritical, "WAL::Open {} (the last segments of the log are gone)", text2);
  return Status(Status::Corruption, text2 + " (the last segments of the log are gone)");
}

uint64_t WAL::nextSegmentMaxSize() {
  const uint64_t live = segments_.size();
  segmentSizeLimit_ = std::max<uint64_t>(segmentSizeLimit_,
                                         std::min<uint64_t>(cfg_.WALSegmentSize, (live + 1) << 20));
  return segmentSizeLimit_;
}

Status WAL::stickyStatus() const {
  std::lock_guard<std::mutex> guard(statusMutex_);
  return status_;
}

void WAL::setFatal(Status s) {
  {
    std::lock_guard<std::mutex> guard(statusMutex_);
    status_ = std::move(s);
  }
  fatal_.store(true, std::memory_order_release);
}

std::string WAL::bufferText() const {
  return fmt::format("WALBuffer:{} used:{} cap:{} seg:{}",
                     static_cast<const void*>(writeBuf_->Data()), writeBuf_->Used(),
                     writeBuf_->Capacity(), bufSegment_ ? bufSegment_->Id() : 0);
}

Status WAL::AddRecord(uint32_t type, const std::vector<Slice>& pieces, WALOffset& offset) {
  if (IsFatal()) return stickyStatus();
  if (!txnActive_.load(std::memory_order_relaxed) && type < 32 &&
      !((1u << type) & kOutsideTxnMask)) {
    logger_->Log(kLogCritical,
                 "WAL::AddRecord: Attempting to add log record recType:{} but transaction not "
                 "active.",
                 type);
    throw std::logic_error(
        "WAL::AddRecord: Attempting to add new log record but transaction not active.");
  }
  HD_EXPECTS(!pieces.empty() && pieces.size() <= kMaxPieces);
  WALSegment* seg = current_;
  uint64_t size = LogRec::RecordSize(pieces);
  const bool encrypted = IsEncryptedType(type) && seg->Encrypts();
  if (encrypted) {
    size += hd::crypto::SymmetricCipher::getMacSize(seg->GetEncryptionKey()->getCipher());
  }
  Buffer& buf = *writeBuf_;
  if (buf.Capacity() < buf.Used() + size + kMinLogRecSize) {
    Status s = flush();
    if (!s.ok()) {
      logger_->Log(kLogWarn, "WAL::AddRecord failed error:{}", s.String());
      return s;
    }
    if (buf.Capacity() < size + kMinLogRecSize) {
      buf.Reserve(std::max<uint64_t>(targetBufferSize_.load(), AlignUp(size + kMinLogRecSize)), 0);
    }
  }

  const uint64_t start = buf.Used();
  const uint32_t npieces = static_cast<uint32_t>(pieces.size());
  LogRec rec(buf.Allocate(LogRec::HeaderSize(npieces), false));
  rec.SetRecSize(static_cast<uint32_t>(size));
  rec.SetTypeAndPieces(type, npieces);
  auto getTruncOffset = [seg] { return seg->TruncOffset(); };
  const WALConfig& cfg = cfg_;
  HD_EXPECTS(getTruncOffset() <= cfg.MaxSegmentSize);
  rec.SetTruncOff(static_cast<uint32_t>(getTruncOffset()));
  uint32_t pieceOffset = 0;
  for (uint32_t i = 0; i < npieces; ++i) {
    rec.SetPieceOffset(i, pieceOffset);
    pieceOffset += static_cast<uint32_t>(pieces[i].size());
  }
  if (encrypted) {
    encryptBuf_.Reset();
    for (const Slice& p : pieces) encryptBuf_.Append(p.data(), p.size(), true);
    cipherText_.Reset();
    Slice result;
    Status s;
    try {
      s = cfg_.EncryptionMgr->Encrypt(*seg->GetEncryptionKey(),
                                      Slice(encryptBuf_.Data(), encryptBuf_.Used()), cipherText_,
                                      result, seg->TailOffset());
    } catch (...) {
      buf.SetUsed(start);
      throw;
    }
    if (!s.ok()) {
      // Drop the half-built header so that the buffer ends at the last whole
      // record and the next FlushPoint lines up with TailOffset.
      buf.SetUsed(start);
      return s;
    }
    buf.Append(result.data(), result.size(), false);
  } else {
    for (const Slice& p : pieces) buf.Append(p.data(), p.size(), false);
  }
  rec.SetChecksum(rec.ComputeChecksum());
  offset = WALOffset{seg->Id(), seg->TailOffset()};
  // The arguments cost more than the record; build them only when logged.
  if (logger_->ShouldLog(kLogTrace)) {
    logger_->Log(kLogTrace, "WAL::Addrecord logrec:{} offset:{} buffer:{}", rec.ToString(),
                 offset.String(), bufferText());
  }
  seg->SetTailOffset(seg->TailOffset() + size);
  nInserts_.fetch_add(1, std::memory_order_relaxed);
  nLoggedBytes_.fetch_add(size, std::memory_order_relaxed);
  if (IsBeginTxnType(type)) txnActive_.store(true, std::memory_order_relaxed);
  return Status();
}

template <typename Fn>
Status WAL::releasingOnThrow(Fn&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    releaseAfterThrow(true);
    throw;
  } catch (...) {
    releaseAfterThrow(false);
    throw;
  }
}

Status WAL::BeginTxn(Slice header) {
  if (cfg_.ReadOnly) return Status(Status::ReadOnly, "No transactions in WAL ReadOnly mode.");
  lockWrite();
  return releasingOnThrow([&] {
    Status s = beginTxnLocked(header);
    if (!s.ok()) unlockWrite();
    return s;
  });
}

void WAL::releaseAfterThrow(bool outOfMemory) noexcept {
  if (writeOwner_.load(std::memory_order_relaxed) != std::this_thread::get_id()) return;
  Status s = Status::WithoutMessage(outOfMemory ? Status::RetryLater : Status::InternalError);
  try {
    s = Status(s.code(), (outOfMemory ? "wal: out of memory while writing the log at "
                                      : "wal: an exception ended a write to the log at ") +
                             cfg_.Path);
  } catch (...) {
  }
  setFatal(std::move(s));
  txnActive_.store(false, std::memory_order_relaxed);
  unlockWrite();
}

Status WAL::beginTxnLocked(Slice header) {
  if (txnActive_.load(std::memory_order_relaxed)) {
    logger_->Log(kLogCritical, "WAL::Attempting to start new txn while already in txn");
    return Status(Status::RetryLater, "Transaction already active.");
  }
  if (IsFatal()) {
    Status s = repairFatalError();
    if (!s.ok()) return s;
  }
  if (current_->TailOffset() > cfg_.MaxSegmentSize) {
    Status s = newCurrentSegment();
    if (!s.ok()) {
      std::string text = fmt::format(
          "Unable to start new transaction; adding new wal segment {} failed. Status:{}", cfg_.Path,
          s.String());
      logger_->Log(kLogWarn, "{}", text);
      return Status(Status::IOError, text);
    }
  }
  if (current_->TailOffset() == 0) {
    // The segment's first transaction records where its predecessor ended.
    auto it = segments_.find(current_->Id());
    if (it != segments_.begin() && std::prev(it)->first + 1 == current_->Id()) {
      const WALSegment& prev = *std::prev(it)->second;
      const std::string text = SegmentStartRecordText({prev.Id(), prev.SyncOffset()});
      WALOffset at;
      Status s = AddRecord(kRepair, {Slice(text)}, at);
      if (!s.ok()) return s;
    }
  }
  nTxns_.fetch_add(1, std::memory_order_relaxed);
  EncryptionManager& mgr = *cfg_.EncryptionMgr;
  DerivedEncryptionKey* key = current_->GetEncryptionKey();
  if (!key || key->getId() != mgr.GetCurrentKeyId()) {
    auto [derived, ks] = mgr.NewDerivedKey();
    if (!ks.ok()) return ks;
    current_->SetEncryptionKey(std::move(derived));
    key = current_->GetEncryptionKey();
  }
  WALOffset at;
  if (current_->Encrypts()) {
    return AddRecord(kBeginEncryptedTx,
                     {header, Slice(key->getSourceKeyId()), Slice(key->getContext())}, at);
  }
  return AddRecord(kBeginTx, {header}, at);
}

Status WAL::finishTxn(bool commit, Slice bytes) {
  return releasingOnThrow([&] { return finishTxnLocked(commit, bytes); });
}

Status WAL::finishTxnLocked(bool commit, Slice bytes) {
  Status result;
  if (IsFatal()) {
    result = stickyStatus();
    repairFatalError();
  } else {
    WALOffset at;
    if (commit) {
      result = AddRecord(kEndTx, {bytes}, at);
    } else {
      const std::string text =
          "Abort TruncOffset:" + WALOffset{current_->Id(), current_->TruncOffset()}.String();
      result = AddRecord(kAbortTx, {Slice(text)}, at);
    }
    if (result.ok()) {
      txnActive_.store(false, std::memory_order_relaxed);
      result = sync();
      // Cut at once: left in the file until the next call repairs the log,
      // a batch whose sync failed would come back at the next open when the
      // host closes first.
      if (!result.ok()) cutRefusedTxn();
    }
  }
  txnActive_.store(false, std::memory_order_relaxed);
  unlockWrite();
  return result;
}

Status WAL::finishTxnAlongside(Slice bytes, const std::function<Status()>& alongside) {
  // A fatal log only reports and repairs; nothing runs alongside. A buffer
  // left from an earlier segment is written the usual way.
  if (IsFatal() || bufSegment_ != current_) return finishTxn(true, bytes);
  return releasingOnThrow([&] { return finishTxnAlongsideLocked(bytes, alongside); });
}

Status WAL::finishTxnAlongsideLocked(Slice bytes, const std::function<Status()>& alongside) {
  WALOffset at;
  Status result = AddRecord(kEndTx, {bytes}, at);
  txnActive_.store(false, std::memory_order_relaxed);
  PendingWrite w;
  if (result.ok()) result = closeBuffer(w);
  if (!result.ok()) {
    unlockWrite();
    return result;
  }
  if (!besideWorker_) besideWorker_ = std::make_unique<BesideWorker>();
  besideWorker_->Start(alongside);
  // With direct writes the write waits for the device as long as the sync.
  WALSegment& seg = *current_;
  bool syncing = false;
  try {
    if (w.length != 0) {
      result = finishWrite(w, WriteWithRetries(seg.GetFile(), w.at, writeBuf_->Data(), w.length,
                                               cfg_.WALNumIORetries));
    }
    syncing = result.ok() && needsSync(seg);
    if (syncing) result = checkSync(seg, syncLinked(seg));
  } catch (...) {
    // The work beside must end before the caller undoes what it added.
    (void)besideWorker_->Wait();
    throw;
  }
  BesideWorker::Outcome work = besideWorker_->Wait();
  if (work.thrown) {
    // Nothing may be left locked, and nothing committed.
    setFatal(Status(Status::InternalError, "WAL::EndTxn: the work beside the sync failed"));
    (void)repairFatalError();
    unlockWrite();
    std::rethrow_exception(work.thrown);
  }
  if (!result.ok()) {
    cutRefusedTxn();
  } else if (!work.status.ok()) {
    // Durable but refused: cut it back to where the transaction began, as
    // a failed sync is, before the caller hears of the failure.
    setFatal(work.status);
    cutRefusedTxn();
    result = work.status;
  } else {
    if (syncing) recordSync(seg);
    result = afterSync(seg);
  }
  unlockWrite();
  return result;
}

Status WAL::EndTxn(Slice bytes, const std::function<Status()>& alongside) {
  if (!alongside || cfg_.ReadOnly || !txnActive_.load(std::memory_order_relaxed)) {
    return EndTxn(bytes);
  }
  return finishTxnAlongside(bytes, alongside);
}

Status WAL::EndTxn(Slice bytes) {
  if (cfg_.ReadOnly) return Status(Status::ReadOnly, "No transactions in WAL ReadOnly mode.");
  if (!txnActive_.load(std::memory_order_relaxed)) {
    // Not holding writeMutex: refuse before touching it.
    WALOffset at;
    return AddRecord(kEndTx, {bytes}, at);
  }
  return finishTxn(true, bytes);
}

void WAL::AbortTxn() noexcept {
  if (cfg_.ReadOnly) return;
  try {
    if (writeOwner_.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
      lockWrite();
      logger_->Log(kLogCritical,
                   "WAL::AbortTxn: Attempting to abort a transaction but not holding writeMutex.");
    }
    if (!txnActive_.load(std::memory_order_relaxed)) {
      logger_->Log(kLogCritical,
                   "WAL::AbortTxn: Attempting to abort a transaction but not in transaction.");
      unlockWrite();
      return;
    }
    (void)finishTxn(false, Slice());
  } catch (...) {
    // finishTxn has made the log fatal and released writeMutex; an abort
    // reports nothing, and no throw leaves a destructor.
  }
}

Status WAL::flush() {
  PendingWrite w;
  Status s = closeBuffer(w);
  if (!s.ok() || w.length == 0) return s;
  return finishWrite(w, WriteWithRetries(bufSegment_->GetFile(), w.at, writeBuf_->Data(), w.length,
                                         cfg_.WALNumIORetries));
}

Status WAL::closeBuffer(PendingWrite& w) {
  w = PendingWrite{};
  if (sizer_) sizer_->IdleReset();
  Buffer& buf = *writeBuf_;
  if (buf.Used() == 0) return Status();
  WALSegment* seg = bufSegment_;
  const uint64_t len = FlushPointSize(seg->TailOffset());
  if (buf.Unused() < len) {
    throw std::logic_error(fmt::format(
        "WAL::flush() Buffer doesn't have room for FlushPoint capacity: {} used: {} recSize: {}",
        buf.Capacity(), buf.Used(), len));
  }
  char* p = buf.Allocate(len, false);
  std::memset(p, 0, len);
  LogRec rec(p);
  rec.SetRecSize(static_cast<uint32_t>(len));
  rec.SetTypeAndPieces(kFlushPoint, 1);
  rec.SetTruncOff(static_cast<uint32_t>(seg->TruncOffset()));
  rec.SetPieceOffset(0, 0);
  rec.SetChecksum(rec.ComputeChecksum());
  seg->SetTailOffset(seg->TailOffset() + len);
  nLoggedBytes_.fetch_add(len, std::memory_order_relaxed);
  if (seg->TailOffset() % kWALAlignment != 0) {
    throw std::logic_error("WAL::flush Adding FlushPoint isn't ending on AlignBoundary");
  }
  if (IsFatal()) return stickyStatus();
  const uint64_t used = buf.Used();
  const uint64_t length = AlignUp(used);
  buf.ZeroUnused(length - used);
  const uint64_t at = seg->FlushOffset();
  if (logger_->ShouldLog(kLogDebug)) {
    logger_->Log(kLogDebug,
                 "WAL::flushBuffer WALoffset:{} size:{} aligned:{} walBuf:{} txnActive:{}",
                 WALOffset{seg->Id(), at}.String(), used, length, bufferText(),
                 txnActive_.load(std::memory_order_relaxed));
  }
  w = PendingWrite{at, length};
  return Status();
}

Status WAL::finishWrite(const PendingWrite& w, const Status& written) {
  if (!written.ok()) {
    setFatal(Status(Status::IOError,
                    "wal: Fatal write error occured (" + written.String() + ") at " + cfg_.Path));
    logger_->Log(kLogWarn, "WAL::flushBuffer Unable to write to the wal at {} (err={})", cfg_.Path,
                 written.String());
    return written;
  }
  Buffer& buf = *writeBuf_;
  WALSegment* seg = bufSegment_;
  if (sizer_) {
    txnBytes_ += w.length;
    if (!txnActive_.load(std::memory_order_relaxed)) tryAdjustBufferSize();
  }
  const uint64_t before = seg->DiskUsage();
  seg->SetFlushOffset(w.at + w.length);
  nWrites_.fetch_add(1, std::memory_order_relaxed);
  nWriteBytes_.fetch_add(w.length, std::memory_order_relaxed);
  diskUsed_.fetch_add(static_cast<int64_t>(seg->DiskUsage()) - static_cast<int64_t>(before));
  bufSegment_ = current_;
  buf.Reset();
  const uint64_t target = targetBufferSize_.load(std::memory_order_relaxed);
  if (target != 0) buf.Reserve(target, 0, false);
  return Status();
}

void WAL::tryAdjustBufferSize() {
  const uint64_t old = targetBufferSize_.load(std::memory_order_relaxed);
  const bool low = lowMemory_.load(std::memory_order_relaxed);
  const uint64_t now = sizer_->Estimate(old, txnBytes_, low);
  txnBytes_ = 0;
  if (now != old) {
    targetBufferSize_.store(now, std::memory_order_relaxed);
    logger_->Log(kLogTrace, "WAL::tryAdjustBufferSize oldSize:{} newSize:{} lowMemory:{}", old, now,
                 low);
  }
}

Status WAL::sync() {
  Status s = flush();
  if (!s.ok()) return s;
  WALSegment& seg = *current_;
  if (needsSync(seg)) {
    s = checkSync(seg, syncLinked(seg));
    if (!s.ok()) return s;
    recordSync(seg);
  } else {
    // Nothing new to sync, but a caller asking for durability hears that
    // the log it relies on is gone.
    s = checkSync(seg, seg.CheckLinked());
    if (!s.ok()) return s;
  }
  return afterSync(seg);
}

Status WAL::syncLinked(WALSegment& seg) {
  const Status s = seg.GetFile()->Sync();
  if (!s.ok()) return s;
  // A sync of a segment removed from the directory succeeds, yet what it
  // made durable is gone at the next open: such writes are refused, never
  // acknowledged and lost.
  return seg.CheckLinked();
}

bool WAL::needsSync(const WALSegment& seg) const {
  return WALOffset{seg.Id(), seg.FlushOffset()} > GetSyncOffset();
}

Status WAL::checkSync(WALSegment& seg, const Status& synced) {
  if (synced.ok()) return synced;
  Status fatal(Status::IOError,
               "wal: Fatal sync error occured (" + synced.String() + ") at " + cfg_.Path);
  logger_->Log(kLogWarn,
               "WAL::sync path:{} failed. TailOffset:{} FlushOffset:{} SyncOffset:{} "
               "TruncOffset:{} Status:{}",
               cfg_.Path, seg.TailOffset(), seg.FlushOffset(), seg.SyncOffset(), seg.TruncOffset(),
               synced.String());
  setFatal(fatal);
  return fatal;
}

void WAL::recordSync(WALSegment& seg) {
  nSyncs_.fetch_add(1, std::memory_order_relaxed);
  seg.SetSyncOffset(seg.FlushOffset());
  lastSyncTime_ = std::chrono::steady_clock::now();
}

Status WAL::afterSync(WALSegment& seg) {
  if (IsFatal()) return stickyStatus();
  seg.SetTruncOffset(seg.TailOffset());
  if (seg.SyncOffset() >= seg.MaxSize()) {
    Status r = newCurrentSegment();
    if (!r.ok()) logger_->Log(kLogWarn, "WAL::sync newCurrentSegment failed error:{}", r.String());
  }
  logger_->Log(kLogDebug, "WAL::sync TailOffset:{} FlushOffset:{} SyncOffset:{} Status:{}",
               seg.TailOffset(), seg.FlushOffset(), seg.SyncOffset(), "OK");
  return Status();
}

Status WAL::newCurrentSegment() {
  WALSegment* seg = current_;
  if (seg->TailOffset() != seg->FlushOffset() || seg->FlushOffset() != seg->SyncOffset()) {
    throw std::logic_error(
        fmt::format("WAL::newCurrentSegment TailOffset:{} != FlushOffset:{} != SyncOffset:{}",
                    WALOffset{seg->Id(), seg->TailOffset()}.String(),
                    WALOffset{seg->Id(), seg->FlushOffset()}.String(),
                    WALOffset{seg->Id(), seg->SyncOffset()}.String()));
  }
  if (writeBuf_->Used() != 0) throw std::logic_error("WAL::newCurrentSegment walBuf is not empty");
  if (seg->TailOffset() == 0) return Status();
  auto next = MakeWALSegment(this, cfg_.FileSystem);
  Status s = next->Create();
  if (!s.ok()) return s;
  WALSegment* made = next.get();
  {
    std::lock_guard<std::mutex> guard(offsetsMutex_);
    segments_[made->Id()] = std::move(next);
    current_ = made;
  }
  nSegments_.fetch_add(1);
  nActiveSegments_.fetch_add(1);
  diskUsed_.fetch_add(static_cast<int64_t>(made->DiskUsage()));
  bufSegment_ = made;
  noteLastSegment(made->Id());
  logger_->Log(kLogDebug, "WAL::newCurrentSegment id:{}", made->Id());
  return Status();
}

Status WAL::Sync() {
  if (cfg_.ReadOnly) return Status(Status::ReadOnly, "Sync not supported in ReadOnly mode.");
  lockWrite();
  // A throw of the host's file system releases the log and leaves it fatal,
  // so that the next call repairs it instead of waiting for ever.
  return releasingOnThrow([&] {
    Status s = repairFatalError();
    if (s.ok()) s = sync();
    unlockWrite();
    return s;
  });
}

WALOffset WAL::GetSyncOffset() const {
  std::lock_guard<std::mutex> guard(offsetsMutex_);
  return {current_->Id(), current_->SyncOffset()};
}

WALOffset WAL::GetTruncOffset() const {
  std::lock_guard<std::mutex> guard(offsetsMutex_);
  return {current_->Id(), current_->TruncOffset()};
}

WALOffset WAL::GetFlushOffset() const {
  std::lock_guard<std::mutex> guard(offsetsMutex_);
  return {current_->Id(), current_->FlushOffset()};
}

WALOffset WAL::GetTailOffset() const {
  std::lock_guard<std::mutex> guard(offsetsMutex_);
  return {current_->Id(), current_->TailOffset()};
}

WALOffset WAL::GetStartOffset() const {
  std::lock_guard<std::mutex> guard(offsetsMutex_);
  if (segments_.empty()) return kNoWALOffset;
  return {segments_.begin()->first, 0};
}

uint64_t WAL::GetBytesSince(const WALOffset& offset) const {
  std::lock_guard<std::mutex> guard(offsetsMutex_);
  auto it = segments_.find(offset.SegID);
  if (it == segments_.end()) return 0;
  uint64_t total = 0;
  for (; it != segments_.end(); ++it) {
    uint64_t length = 0;
    // A length that cannot be read counts as nothing.
    if (!it->second->GetFile() || !it->second->GetFile()->GetSize(length).ok()) continue;
    total += it->first == offset.SegID ? (length > offset.SegOffset ? length - offset.SegOffset : 0)
                                       : length;
  }
  return total;
}

bool WAL::IsEncrypted() const { return current_ && current_->Encrypts(); }

void WAL::GetStats(WALStats& stats) const {
  stats.NTxns += nTxns_.load(std::memory_order_relaxed);
  stats.NInserts += nInserts_.load(std::memory_order_relaxed);
  stats.NWrites += nWrites_.load(std::memory_order_relaxed);
  stats.NWriteBytes += nWriteBytes_.load(std::memory_order_relaxed);
  stats.NLoggedBytes += nLoggedBytes_.load(std::memory_order_relaxed);
  stats.NSegments += nSegments_.load(std::memory_order_relaxed);
  stats.NSyncs += nSyncs_.load(std::memory_order_relaxed);
  stats.PreallocateSupported = stats.PreallocateSupported && preallocateSupported_.load();
  stats.NActiveSegments = nActiveSegments_.load(std::memory_order_relaxed);
  stats.DiskUsed = static_cast<uint64_t>(std::max<int64_t>(0, diskUsed_.load()));
  if (sizer_) stats.TxnSizeEstimate = sizer_->TxnSizeEstimate();
}

uint64_t WAL::GetMemUsed() const {
  return static_cast<uint64_t>(std::max<int64_t>(0, bufferMemory_.load()));
}

uint64_t WAL::GetTotalMemUsed() const {
  return GetMemUsed() + (sizer_ ? sizer_->MemUsed() + 48 : 0);
}

// --- Trimming, truncation and repair ---

Status WAL::Trim(const WALOffset& offset, int mode) {
  if (cfg_.ReadOnly) return Status(Status::ReadOnly, "Trim not supported in ReadOnly mode.");
  lockWrite();
  return releasingOnThrow([&] {
    Status s = trimLocked(offset, mode);
    unlockWrite();
    return s;
  });
}

Status WAL::trimLocked(const WALOffset& offset, int mode) {
  Status s = repairFatalError();
  if (!s.ok()) return s;
  if (diskUsed_.load() == 0) return Status();
  s = sync();
  if (!s.ok()) return s;
  std::vector<uint64_t> removed;
  Status result;
  for (auto& [id, seg] : segments_) {
    if (id >= offset.SegID || seg.get() == current_) break;
    const uint64_t usage = seg->DiskUsage();
    bool unlinked = false;
    Status r = seg->Remove(&unlinked);
    // A segment whose file is gone leaves the log even when the directory's
    // sync failed: a later sync of the directory (the next removal's or new
    // segment's) makes the removal durable, and a restart before it may find
    // the segment, below every replay position.
    if (unlinked) {
      diskUsed_.fetch_sub(static_cast<int64_t>(usage));
      removed.push_back(id);
    }
    if (!r.ok()) {
      logger_->Log(kLogWarn, "WAL::Trim {} segment delete failed error:{}", offset.String(),
                   r.String());
      result = r;
      break;
    }
  }
  for (uint64_t id : removed) {
    logger_->Log(kLogDebug, "WAL:Trim({}) Delete segment {}", offset.String(), id);
    {
      std::lock_guard<std::mutex> guard(offsetsMutex_);
      segments_.erase(id);
    }
    nActiveSegments_.fetch_sub(1);
  }
  if (!result.ok()) return result;
  const std::string currentKeyId = cfg_.EncryptionMgr->GetCurrentKeyId();
  const bool staleKey =
      current_->NumEncryptionKeys() > 1 ||
      (current_->NumEncryptionKeys() == 1 && current_->GetLastEncryptionKeyId() != currentKeyId);
  if (mode == 2 || (mode == 1 && staleKey)) return newCurrentSegment();
  return Status();
}

Status WAL::Truncate(const WALOffset& offset) {
  if (cfg_.ReadOnly) {
    readOnlyEndOffset_ = offset;
    return Status();
  }
  lockWrite();
  return releasingOnThrow([&] {
    Status s;
    const WALOffset tail{current_->Id(), current_->TailOffset()};
    if (offset != tail) s = truncateSegment(offset, tail);
    unlockWrite();
    return s;
  });
}

Status WAL::repairWALSegment(uint64_t segID) {
  auto it = segments_.find(segID);
  if (it == segments_.end()) {
    return Status(
        Status::InternalError,
        fmt::format("WAL::repairWALSegment Segment being truncated ({}) not found.", segID));
  }
  if (segID != segments_.rbegin()->first) {
    return Status(
        Status::Invalid,
        fmt::format("WAL::repair WALSegment Segment being truncated ({}) is not last segment.",
                    segID));
  }
  return Status();
}

Status WAL::truncateSegment(const WALOffset& truncOffset, const WALOffset& tailOffset) {
  nlohmann::json j;
  j["tailOffset"] = tailOffset.String();
  j["truncOffset"] = truncOffset.String();
  const std::string text = j.dump();
  logger_->Log(kLogInfo, "WAL::truncateSegment {}", text);
  Status s = repairWALSegment(truncOffset.SegID);
  if (!s.ok()) return s;
  s = setMaxSize(truncOffset);
  if (!s.ok()) {
    logger_->Log(kLogWarn, "WAL::truncateSegment setMaxSize {} failed. Status:{}",
                 truncOffset.String(), s.String());
    return s;
  }
  WALOffset at;
  s = AddRecord(kRepair, {Slice(text)}, at);
  if (!s.ok()) {
    logger_->Log(kLogWarn, "WAL::truncateSegment Add Repair record failed. Status:{}", s.String());
    return s;
  }
  s = sync();
  if (!s.ok()) {
    logger_->Log(kLogWarn, "WAL::truncateSegment Sync failed. Status:{}", s.String());
    return s;
  }
  recomputeDiskUsed();
  return Status();
}

void WAL::recomputeDiskUsed() {
  int64_t total = 0;
  for (const auto& [id, seg] : segments_) total += static_cast<int64_t>(seg->DiskUsage());
  diskUsed_.store(total);
}

Status WAL::setMaxSize(const WALOffset& offset) {
  WALSegment* seg = current_;
  // A removed segment is neither cut nor reopened: the log stays refused
  // with the same answer.
  Status s = seg->CheckLinked();
  if (!s.ok()) return s;
  // A reopen below that fails leaves the segment without a file, which the
  // next repair would dereference: open it again first.
  if (!seg->IsOpen()) {
    const std::string path = seg->Path();
    std::lock_guard<std::mutex> guard(offsetsMutex_);
    s = seg->Open(path);
    if (!s.ok()) return s;
  }
  File* file = seg->GetFile();
  uint64_t length = 0;
  s = file->GetSize(length);
  if (!s.ok()) return s;
  bool truncated = false;
  if (length < offset.SegOffset) {
    const uint64_t fill = kWALAlignment - length % kWALAlignment;
    Buffer zeros(fill, kWALAlignment);
    zeros.ZeroUnused(fill);
    s = file->Write(static_cast<int64_t>(length), zeros.Data(), fill);
    if (!s.ok()) return s;
  } else if (length > offset.SegOffset) {
    s = file->Truncate(offset.SegOffset);
    if (!s.ok()) return s;
    truncated = true;
  }
  // Whatever lies at or past the cut may have been encrypted under the
  // current key at these very offsets (a flushed but unsynced transaction):
  // the next transaction must derive a fresh key, so that no nonce repeats.
  seg->ClearEncryptionKey();
  s = file->Sync();
  if (!s.ok()) return s;
  const std::string path = seg->Path();
  seg->Close();
  {
    std::lock_guard<std::mutex> guard(offsetsMutex_);
    s = seg->Open(path);
  }
  if (s.ok()) s = reloadPartialUnit(seg);
  logger_->Log(
      kLogInfo, "WAL setMaxSize truncated:{} offset:{} tailOffset:{} flushOffset:{} syncOffset:{}",
      truncated, offset.String(), seg->TailOffset(), seg->FlushOffset(), seg->SyncOffset());
  return s;
}

// A cut that is not on a 4096 boundary leaves the file's last unit partly
// filled. Writes stay whole aligned units: the unit's bytes go back into
// the write buffer and the next flush rewrites the unit from its start.
Status WAL::reloadPartialUnit(WALSegment* seg) {
  const uint64_t length = seg->TailOffset();
  const uint64_t partial = length % kWALAlignment;
  if (partial == 0) return Status();
  const uint64_t unit = length - partial;
  Buffer block(kWALAlignment, kWALAlignment);
  uint64_t got = 0;
  Status s = seg->GetFile()->Read(static_cast<int64_t>(unit), kWALAlignment, block.Data(), &got);
  if (!s.ok()) return s;
  if (got < partial) {
    return Status(Status::IOError,
                  fmt::format("WAL::setMaxSize short read of {} at {}", seg->Path(), unit));
  }
  writeBuf_->Reserve(std::max<uint64_t>(targetBufferSize_.load(), 2 * kWALAlignment), 0);
  writeBuf_->Append(block.Data(), partial, false);
  bufSegment_ = seg;
  seg->SetFlushOffset(unit);
  seg->SetSyncOffset(unit);
  return Status();
}

void WAL::cutRefusedTxn() {
  if (!IsFatal()) return;
  const Status repaired = repairFatalError();
  if (!repaired.ok()) {
    logger_->Log(kLogWarn, "WAL::EndTxn could not cut a refused transaction: {}",
                 repaired.String());
  }
}

Status WAL::repairFatalError() {
  if (!IsFatal()) return Status();
  Status remembered = stickyStatus();
  {
    std::lock_guard<std::mutex> guard(statusMutex_);
    status_ = Status();
  }
  fatal_.store(false, std::memory_order_release);
  writeBuf_->Reset();
  bufSegment_ = current_;
  WALSegment* seg = current_;
  Status s = truncateSegment({seg->Id(), seg->TruncOffset()}, {seg->Id(), seg->TailOffset()});
  if (s.ok()) {
    txnActive_.store(false, std::memory_order_relaxed);
    seg->SetTailOffset(seg->TruncOffset());
    seg->SetFlushOffset(seg->TruncOffset());
    seg->SetSyncOffset(seg->TruncOffset());
    return Status();
  }
  setFatal(remembered);
  return s;
}

}  // namespace larch
