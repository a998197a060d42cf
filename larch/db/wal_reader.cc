#include "db/wal_reader.h"

#include <fmt/core.h>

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

// After damage inside the last segment, look for a valid transaction start
// at a later 4096 boundary: each commit ends on one, so finding one means
// committed data lies beyond the damage and cutting there would drop it.
void WALTransactionReader::probeAfterDamage() {
  const WALOffset at = walItr_.Offset();
  auto it = wal_->Segments().find(at.SegID);
  if (it == wal_->Segments().end() || !it->second->mapped) return;
  const WALSegment& seg = *it->second;
  const char* base = static_cast<const char*>(seg.mapping);
  const uint64_t limit = seg.SyncOffset();
  for (uint64_t pos = (at.SegOffset / kWALAlignment + 1) * kWALAlignment;
       pos + kMinLogRecSize <= limit; pos += kWALAlignment) {
    LogRec rec(base + pos);
    if (rec.Check(seg.Id(), pos, limit).ok() && IsBeginTxnType(rec.Type())) {
      dataAfterDamage_ = {seg.Id(), pos};
      logger_->Log(kLogCritical,
                   "WALTransactionReader damaged record at {} is followed by valid transactions "
                   "at {}; they will not be replayed",
                   at.String(), dataAfterDamage_.String());
      return;
    }
  }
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
      probeAfterDamage();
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
        probeAfterDamage();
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
            if (pieces_.size() >= 4) {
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
