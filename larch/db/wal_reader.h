#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/larch.h"
#include "db/larch_config.h"
#include "kvstore/format.h"
#include "lsm/user_stats.h"
#include "util/logger.h"
#include "util/slice.h"
#include "util/status.h"
#include "wal/iterator.h"
#include "wal/wal.h"
#include "wal/wal_offset.h"

namespace larch {

// Turns the record stream into committed transactions, one per Next, in log
// order; only a transaction whose EndTx and the FlushPoint behind it were
// read is handed out, as the batch of write operations its store wrote:
// Insert and Replace records give Upserts (a Replace with the superseded
// version's stale seq key and record), Delete records Deletes (with the
// stale pair when logged), then LocalUpserts, LocalDeletes, Rollbacks (the
// payload as key) and UserStats (an object of config.MakeUserStats rebuilt
// from the record). Tracks the truncate offset: the end of the last
// complete unit, where recovery cuts a damaged or unfinished tail.
class WALTransactionReader {
 public:
  using WriteOperation = Larch::WriteOperation;

  // Takes the logger, its level and MakeUserStats from `config`, which must
  // outlive the reader.
  WALTransactionReader(const Larch::Config& config, WAL* wal, const WALOffset& start);

  bool Valid() const { return valid_ && walItr_.Valid(); }
  void Next();
  larch::Status Status() const { return status_; }
  // The current transaction, valid until Next: its operations in log order
  // (their slices point into the log's mapping or decryption buffers, their
  // statistics objects are the reader's), the header of its store and the
  // position just after its EndTx, where its closing FlushPoint starts.
  const std::vector<WriteOperation>& GetOperations() const { return ops_; }
  const KVStoreTxnHeader& GetHeader() const { return header_; }
  WALOffset GetOffset() const { return batchOffset_; }
  WALOffset GetTruncateOffset() const { return truncateOffset_; }
  // Where valid records resume after damage that stopped the reader inside
  // the last segment (committed-looking data that recovery would drop);
  // {0, 0} when the damage was the tail.
  WALOffset GetDataAfterDamage() const { return dataAfterDamage_; }
  // Where a segment that later segments follow really ends, when that is
  // short of the end its successor recorded (status Corruption); {0, 0}
  // otherwise.
  WALOffset GetShortSegmentEnd() const { return shortSegmentEnd_; }
  bool SegmentEncrypts() const { return walItr_.SegmentEncrypts(); }
  std::string SegmentKeyId() const { return walItr_.SegmentKeyId(); }
  std::string SegmentKey() const { return walItr_.SegmentKey(); }

 private:
  void loadBatch();
  void grammarError(const std::string& text);
  void probeAfterDamage();
  void noteSegmentCrossing();
  // False, with the reader stopped, when the previous segment ends short of
  // what the segment-start record at `at` names.
  bool checkSegmentStart(const WALOffset& at);

  const Larch::Config& config_;
  std::unique_ptr<Logger> logger_;
  WAL* wal_;
  WAL::WALIterator walItr_;
  bool valid_ = true;
  larch::Status status_;
  KVStoreTxnHeader header_;
  std::vector<WriteOperation> ops_;
  WALOffset batchOffset_;
  std::vector<std::unique_ptr<UserStats>> userStats_;
  WALOffset truncateOffset_;
  WALOffset dataAfterDamage_;
  WALOffset shortSegmentEnd_;
  std::vector<Slice> pieces_;
  bool firstLoad_ = true;
};

}  // namespace larch
