#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kvstore/format.h"
#include "util/logger.h"
#include "util/slice.h"
#include "util/status.h"
#include "wal/iterator.h"
#include "wal/wal.h"
#include "wal/wal_offset.h"

namespace spdlog {
class logger;
}  // namespace spdlog

namespace larch {

// The per-store user statistics a UserStats record carries.
class WALUserStats {
 public:
  virtual ~WALUserStats() = default;
  virtual Status Deserialize(Slice bytes) = 0;
  virtual void Merge(const WALUserStats& other) = 0;
};

// What the reader needs of the engine configuration.
struct WALReaderConfig {
  std::shared_ptr<spdlog::logger> Logger;
  std::string LoggerName;
  std::string LogLevel = "debug";
  std::function<std::unique_ptr<WALUserStats>()> UserStatsFactory;
};

// One data record of a transaction, as a write operation of its KV store.
// Kinds: 0 document write, 2 delete, 3 local write, 4 local delete,
// 5 rollback. The byte strings point into the iterator's mapping or its
// decryption buffers (valid until the next transaction is read).
struct WALTxnOperation {
  int kind = 0;
  Slice key;
  Slice meta;
  Slice value;
  Slice fourth;
  Slice fifth;
};

struct TxnBatch {
  WALOffset offset;  // just after the EndTx: the closing FlushPoint
  KVStoreTxnHeader header;
  std::vector<WALTxnOperation> ops;
};

// Turns the record stream into committed transactions, one per Next, in log
// order; only a transaction whose EndTx and the FlushPoint behind it were
// read is handed out. Tracks the truncate offset: the end of the last
// complete unit, where recovery cuts a damaged or unfinished tail.
class WALTransactionReader {
 public:
  WALTransactionReader(const WALReaderConfig& cfg, WAL* wal, const WALOffset& start);

  bool Valid() const { return valid_ && walItr_.Valid(); }
  void Next();
  larch::Status Status() const { return status_; }
  void GetBatch(TxnBatch& batch) const;
  WALOffset GetTruncateOffset() const { return truncateOffset_; }
  // Where valid records resume after damage that stopped the reader inside
  // the last segment (committed-looking data that recovery would drop);
  // {0, 0} when the damage was the tail.
  WALOffset GetDataAfterDamage() const { return dataAfterDamage_; }
  bool SegmentEncrypts() const { return walItr_.SegmentEncrypts(); }
  std::string SegmentKeyId() const { return walItr_.SegmentKeyId(); }
  std::string SegmentKey() const { return walItr_.SegmentKey(); }

 private:
  void loadBatch();
  void grammarError(const std::string& text);
  void probeAfterDamage();
  void noteSegmentCrossing();

  WALReaderConfig cfg_;
  std::unique_ptr<Logger> logger_;
  WAL* wal_;
  WAL::WALIterator walItr_;
  bool valid_ = true;
  larch::Status status_;
  KVStoreTxnHeader header_;
  std::vector<WALTxnOperation> ops_;
  WALOffset batchOffset_;
  std::unique_ptr<WALUserStats> userStats_;
  WALOffset truncateOffset_;
  WALOffset dataAfterDamage_;
  std::vector<Slice> pieces_;
  bool firstLoad_ = true;
};

}  // namespace larch
