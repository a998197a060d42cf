#include "db/wal_reader.h"

#include <algorithm>

#include <fmt/core.h>

#include "util/encryption/encryption_manager.h"
#include "util/logger.h"
#include "wal/log_rec.h"
#include "wal/wal_segment.h"

namespace larch {

namespace {

// Pieces the reader takes from a record of each type.
uint32_t RequiredPieces(uint32_t type) {
  switch (type) {
    case kReplace:
      return 5;
    case kInsert:
      return 3;
    case kDelete:
    case kLocalInsert:
      return 2;
    default:
      return 1;
  }
}

}  // namespace

WALTransactionReader::WALTransactionReader(const Larch::Config& config, WAL* wal,
                                           const WALOffset& start)
    : config_(config),
      logger_(MakeLogger(config.HostLogger, config.Path, config.LogLevel)),
      wal_(wal),
      walItr_(wal),
      truncateOffset_(start) {
  logger_->name = config.InstanceName;
  walItr_.Seek(start);
  loadBatch();
}

void WALTransactionReader::Next() {
  walItr_.Next();
  loadBatch();
}

void WALTransactionReader::grammarError(const std::string& text) {
  status_ = larch::Status(Status::Corruption, text);
  logger_->Log(kLogCritical, "{}", status_.String());
  valid_ = false;
  // The record that broke the transaction is itself valid.
  noteDamage(walItr_.Offset(), true);
}

// The end of a segment is always a complete unit (segments roll only after a
// sync), so a truncate offset there moves on with the iterator: cutting must
// happen in the last segment.
void WALTransactionReader::noteSegmentCrossing() {
  const WALOffset at = walItr_.Offset();
  if (truncateOffset_.SegID >= at.SegID) return;
  auto it = wal_->Segments().find(truncateOffset_.SegID);
  if (it == wal_->Segments().end() || truncateOffset_.SegOffset >= it->second->SyncOffset()) {
    truncateOffset_ = {at.SegID, 0};
  }
}

namespace {

// A record whose header is plausible and whose checksum matches. The cheap
// header tests come first: garbage and zeros fail them long before a
// checksum over a length read from garbage would be computed.
bool ValidRecordAt(const char* base, uint64_t segID, uint64_t pos, uint64_t limit) {
  if (pos + kMinLogRecSize > limit) return false;
  LogRec rec(base + pos);
  const uint32_t n = rec.NumPieces();
  if (rec.Type() > kBeginEncryptedTx || n == 0 || rec.GetPieceOffset(0) != 0) return false;
  if (rec.RecSize() < rec.HeaderSize() || rec.RecSize() > limit - pos) return false;
  return rec.Check(segID, pos, limit).ok();
}

}  // namespace

WALScanner::WALScanner(const Larch::Config& config, WAL* wal) : config_(config), wal_(wal) {}

WALScanner::~WALScanner() {
  for (WALSegment* seg : mapped_) {
    (void)seg->GetFile()->Munmap();
    seg->mapped = false;
    seg->mapping = nullptr;
  }
}

const char* WALScanner::map(WALSegment& seg) {
  if (!seg.mapped) {
    uint64_t size = 0;
    if (!seg.GetFile()->GetSize(size).ok() || size < kMinLogRecSize) return nullptr;
    void* address = nullptr;
    if (!seg.GetFile()->Mmap(address).ok()) return nullptr;
    seg.mapped = true;
    seg.mapping = address;
    mapped_.push_back(&seg);
  }
  return static_cast<const char*>(seg.mapping);
}

bool WALScanner::cutShort(uint64_t segID, Damage& d) {
  const auto& segments = wal_->Segments();
  auto prev = segments.find(segID);
  auto next = segments.find(segID + 1);
  if (prev == segments.end() || next == segments.end()) return false;
  const char* base = map(*next->second);
  if (base == nullptr || !ValidRecordAt(base, segID + 1, 0, next->second->SyncOffset()) ||
      LogRec(base).Type() != kRepair) {
    return false;
  }
  WALOffset recorded;
  if (!ParseSegmentStartRecord(LogRec(base).GetPiece(0), recorded) || recorded.SegID != segID ||
      prev->second->SyncOffset() >= recorded.SegOffset) {
    return false;
  }
  d.shortEnd = {segID, prev->second->SyncOffset()};
  d.recorded = recorded;
  return true;
}

larch::Status WALScanner::tryKey(WALSegment& seg, const char* base, uint64_t pos,
                                 std::string_view keyId, std::string_view context) {
  EncryptionManager* mgr = wal_->GetEncryptionManager();
  if (mgr == nullptr || keyId.empty()) return larch::Status();
  if (!keysTried_.emplace(std::string(keyId), std::string(context)).second) {
    return larch::Status();
  }
  auto [key, s] = mgr->GetDerivedKey(keyId, context);
  if (!s.ok() || key->getCipher() == hd::crypto::Cipher::None) return s;
  const LogRec rec(base + pos);
  const uint64_t header = rec.HeaderSize();
  Buffer plain;
  Slice result;
  return mgr->DecryptStored(*key, Slice(base + pos + header, rec.RecSize() - header), plain, result,
                            pos, fmt::format("WAL segment {} at offset {}", seg.Path(), pos));
}

WALScanner::Damage WALScanner::FindDamage(const WALOffset& start) {
  Damage d;
  d.cut = start;
  if (!wal_->Segments().empty()) {
    const WALSegment& last = *wal_->Segments().rbegin()->second;
    d.endCut = last.SyncOffset() % kWALAlignment != 0;
  }
  bool inTxn = false;
  bool endSeen = false;
  const auto& segments = wal_->Segments();
  for (auto it = segments.find(start.SegID); it != segments.end(); ++it) {
    WALSegment& seg = *it->second;
    const uint64_t limit = seg.SyncOffset();
    uint64_t pos = seg.Id() == start.SegID ? start.SegOffset : 0;
    // A unit that ended its segment ends where the next one starts.
    if (seg.Id() != start.SegID && d.cut.SegID + 1 == seg.Id()) {
      auto prev = segments.find(d.cut.SegID);
      if (prev != segments.end() && d.cut.SegOffset >= prev->second->SyncOffset()) {
        d.cut = {seg.Id(), 0};
      }
    }
    const char* base = map(seg);
    if (base == nullptr) {
      if (std::next(it) == segments.end()) return d;
      d.at = {seg.Id(), 0};
      return d;
    }
    if (pos == 0 && cutShort(seg.Id() - 1, d)) return d;
    // The key of the segment's last transaction start, as the reader keeps it.
    std::string_view keyId, context;
    while (pos < limit) {
      if (!ValidRecordAt(base, seg.Id(), pos, limit)) {
        // Damage at the end of a segment its successor says was longer is
        // a segment cut short, not a damaged record.
        if (!cutShort(seg.Id(), d)) d.at = {seg.Id(), pos};
        return d;
      }
      LogRec rec(base + pos);
      if (inTxn && IsEncryptedType(rec.Type())) {
        d.keyError = tryKey(seg, base, pos, keyId, context);
        if (!d.keyError.ok()) return d;
      }
      pos += rec.RecSize();
      switch (rec.Type()) {
        case kBeginTx:
        case kBeginEncryptedTx:
          inTxn = true;
          endSeen = false;
          keyId = context = {};
          if (rec.Type() == kBeginEncryptedTx && rec.NumPieces() >= 3) {
            keyId = rec.GetPiece(1).view();
            context = rec.GetPiece(2).view();
          }
          break;
        case kEndTx:
          endSeen = true;
          break;
        case kAbortTx:
          inTxn = false;
          break;
        case kFlushPoint:
          if (endSeen || !inTxn) d.cut = {seg.Id(), pos};
          if (endSeen) inTxn = endSeen = false;
          break;
        default:
          break;
      }
    }
  }
  return d;
}

WALOffset WALScanner::FindValidRecord(const WALOffset& from) {
  for (auto it = wal_->Segments().lower_bound(from.SegID); it != wal_->Segments().end(); ++it) {
    WALSegment& seg = *it->second;
    const char* base = map(seg);
    if (base == nullptr) continue;
    const uint64_t limit = seg.SyncOffset();
    for (uint64_t pos = seg.Id() == from.SegID ? from.SegOffset : 0; pos + kMinLogRecSize <= limit;
         ++pos) {
      if (ValidRecordAt(base, seg.Id(), pos, limit)) return {seg.Id(), pos};
    }
  }
  return {};
}

WALScanner::Loss WALScanner::SurveyLoss(const WALOffset& from,
                                        const std::map<uint16_t, WALOffset>& persisted) {
  Loss loss;
  loss.bytes = wal_->GetBytesSince(from);
  int vbid = -1;
  for (auto it = wal_->Segments().lower_bound(from.SegID); it != wal_->Segments().end(); ++it) {
    WALSegment& seg = *it->second;
    const char* base = map(seg);
    if (base == nullptr) continue;
    const uint64_t limit = seg.SyncOffset();
    uint64_t pos = seg.Id() == from.SegID ? from.SegOffset : 0;
    if (pos == 0) vbid = -1;
    uint64_t damaged = limit;  // start of the damaged run being skipped
    while (pos + kMinLogRecSize <= limit) {
      if (!ValidRecordAt(base, seg.Id(), pos, limit)) {
        damaged = std::min(damaged, pos);
        ++pos;
        continue;
      }
      // Transactions start on 4096-byte units: a damaged run that holds no
      // unit start cannot have hidden one.
      if (damaged < pos && (damaged + kWALAlignment - 1) / kWALAlignment * kWALAlignment < pos) {
        vbid = -1;
      }
      damaged = limit;
      const WALOffset at{seg.Id(), pos};
      LogRec rec(base + pos);
      pos += rec.RecSize();
      const uint32_t type = rec.Type();
      if (IsBeginTxnType(type)) vbid = DecodeKVStoreTxnHeader(rec.GetPiece(0)).GetKVStoreID();
      if (vbid >= 0) {
        auto store = persisted.find(static_cast<uint16_t>(vbid));
        // Never replayed into a store, or already in its tables.
        if (store == persisted.end() || at < store->second) continue;
      }
      ++loss.records;
      const bool data = type == kInsert || type == kReplace || type == kDelete;
      if (!data || rec.NumPieces() < 2 || (seg.Encrypts() && IsEncryptedType(type))) continue;
      uint64_t seqno = 0;
      if (config_.GetSeqnoFromMeta) {
        try {
          seqno = config_.GetSeqnoFromMeta(rec.GetPiece(1));
        } catch (const std::exception&) {
          seqno = 0;
        }
      }
      auto [range, fresh] = loss.seqnos.try_emplace(vbid, seqno, seqno);
      if (!fresh && seqno != 0) {
        auto& [first, last] = range->second;
        first = first == 0 ? seqno : std::min(first, seqno);
        last = std::max(last, seqno);
      }
    }
  }
  return loss;
}

// A crash leaves at most the unsynced end of the last transaction behind:
// garbage or zeros after the last valid record. Damage that valid records
// follow is something else, and the reader says where they resume.
void WALTransactionReader::noteDamage(const WALOffset& at, bool recordFollows) {
  damageOffset_ = at;
  dataAfterDamage_ =
      recordFollows ? at : WALScanner(config_, wal_).FindValidRecord({at.SegID, at.SegOffset + 1});
  if (dataAfterDamage_ == WALOffset{}) return;
  logger_->Log(kLogWarn,
               "WALTransactionReader damaged record at {} is followed by valid records at {}; "
               "they will not be replayed",
               at.String(), dataAfterDamage_.String());
}

bool WALTransactionReader::checkSegmentStart(const WALOffset& at) {
  WALOffset recorded;
  if (!ParseSegmentStartRecord(pieces_[0], recorded)) return true;
  auto it = wal_->Segments().find(recorded.SegID);
  // A predecessor trimmed away has nothing left to lose.
  if (it == wal_->Segments().end()) return true;
  const uint64_t actual = it->second->SyncOffset();
  if (actual == recorded.SegOffset) return true;
  shortSegmentEnd_ = {recorded.SegID, actual};
  grammarError(fmt::format(
      "WAL segment {} ends at {} but was written up to {} (segment start at {}); the commits "
      "after its end are missing",
      recorded.SegID, shortSegmentEnd_.String(), recorded.String(), at.String()));
  return false;
}

void WALTransactionReader::loadBatch() {
  status_ = walItr_.Status();
  if (!status_.ok()) {
    if (firstLoad_ && status_.code() == Status::Corruption) {
      // The very record at the start is damaged (a torn first commit): that
      // is a tail to cut like any other, not a log that cannot be read.
      firstLoad_ = false;
      noteSegmentCrossing();
      noteDamage(walItr_.Offset(), false);
      status_ = larch::Status();
      return;
    }
    logger_->Log(kLogInfo, "WALTransactionReader loadBatch status:{}", status_.String());
    return;
  }
  firstLoad_ = false;
  bool inTxn = false;
  bool endTxSeen = false;
  for (;;) {
    if (!walItr_.Valid()) {
      noteSegmentCrossing();
      const larch::Status s = walItr_.Status();
      if (s.ok()) {
        const WALOffset sync = wal_->GetSyncOffset();
        if (sync.SegOffset == 0) truncateOffset_ = sync;
      } else if (s.code() == Status::Corruption) {
        noteDamage(walItr_.Offset(), false);
      } else {
        status_ = s;
      }
      return;
    }
    status_ = walItr_.Status();
    noteSegmentCrossing();
    const WALOffset at = walItr_.Offset();
    const uint32_t type = walItr_.Type();
    walItr_.GetPieces(pieces_);
    const uint32_t npieces = LogRec(walItr_.Record()).NumPieces();
    if (npieces < RequiredPieces(type)) {
      grammarError(fmt::format("{} record with {} pieces. logpos:{}", LogRecTypeName(type), npieces,
                               at.String()));
      return;
    }
    logger_->Log(kLogTrace, "Type:{} Offset:{} NumRecs:{}", LogRecTypeName(type), at.String(),
                 pieces_.size());
    if (endTxSeen) {
      if (type != kFlushPoint) {
        grammarError(
            fmt::format("EndTx seen but next record is not a FlushPoint. logpos:{}", at.String()));
        return;
      }
      truncateOffset_ = walItr_.NextOffset();
      if (inTxn) return;
      walItr_.Next();
      continue;
    }
    switch (type) {
      case kBeginTx:
      case kBeginEncryptedTx:
        ops_.clear();
        userStats_.clear();
        header_ = DecodeKVStoreTxnHeader(pieces_[0]);
        if (inTxn) {
          grammarError(fmt::format("{} before last transaction terminated. logpos:{}",
                                   LogRecTypeName(type), at.String()));
          return;
        }
        inTxn = true;
        endTxSeen = false;
        break;
      case kEndTx:
        batchOffset_ = walItr_.NextOffset();
        endTxSeen = true;
        break;
      case kAbortTx:
        inTxn = false;
        break;
      case kRepair:
        if (at.SegOffset == 0 && !checkSegmentStart(at)) return;
        break;
      case kFlushPoint:
        if (!inTxn) truncateOffset_ = walItr_.NextOffset();
        break;
      case kUserStats: {
        if (!inTxn) {
          grammarError(
              fmt::format("Attempting to add {} to transaction but no BeginTx seen. logpos{}",
                          LogRecTypeName(type), at.String()));
          return;
        }
        if (!config_.MakeUserStats) {
          status_ = larch::Status(Status::Invalid, "WALTransactionReader no UserStatsFactory");
          valid_ = false;
          return;
        }
        std::unique_ptr<UserStats> stats = config_.MakeUserStats();
        larch::Status s = stats->Deserialize(pieces_[0]);
        if (!s.ok()) {
          status_ = s;
          valid_ = false;
          return;
        }
        WriteOperation op;
        op.type = WriteOperation::UserStats;
        op.userStats = stats.get();
        userStats_.push_back(std::move(stats));
        ops_.push_back(op);
        break;
      }
      default: {
        if (!inTxn) {
          grammarError(
              fmt::format("Attempting to add {} to transaction but no BeginTx seen. logpos{}",
                          LogRecTypeName(type), at.String()));
          return;
        }
        WriteOperation op;
        op.key = pieces_[0];
        switch (type) {
          case kInsert:
            op.type = WriteOperation::Upsert;
            op.meta = pieces_[1];
            op.value = pieces_[2];
            break;
          case kReplace:
            op.type = WriteOperation::Upsert;
            op.meta = pieces_[1];
            op.value = pieces_[2];
            op.staleSeqKey = pieces_[3];
            op.staleSeqValue = pieces_[4];
            break;
          case kDelete:
            // A delete that superseded a version also carries its
            // stale-version entry.
            op.type = WriteOperation::Delete;
            op.meta = pieces_[1];
            // The record's own count: pieces_ keeps the room of longer
            // records before it, and a plain delete after a replace would
            // take that one's value and stale key as its stale version.
            if (npieces >= 4) {
              op.staleSeqKey = pieces_[2];
              op.staleSeqValue = pieces_[3];
            }
            break;
          case kLocalInsert:
            op.type = WriteOperation::LocalUpsert;
            op.value = pieces_[1];
            break;
          case kLocalDelete:
            op.type = WriteOperation::LocalDelete;
            break;
          case kRollback:
            op.type = WriteOperation::Rollback;
            break;
          default:
            grammarError(fmt::format("{} record inside a transaction. logpos:{}",
                                     LogRecTypeName(type), at.String()));
            return;
        }
        ops_.push_back(op);
        break;
      }
    }
    walItr_.Next();
  }
}

}  // namespace larch
