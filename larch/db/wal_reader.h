#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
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
// Reads the raw records of a log without replaying anything, to tell a torn
// tail from damage before recovery changes anything. Maps the segments it
// needs and unmaps, when destroyed, those it mapped itself.
class WALScanner {
 public:
  WALScanner(const Larch::Config& config, WAL* wal);
  ~WALScanner();
  WALScanner(const WALScanner&) = delete;
  WALScanner& operator=(const WALScanner&) = delete;

  struct Damage {
    // The first record from the start on that fails its checksum (or a
    // segment too short to hold one while later segments follow); {0, 0}
    // when the log reads to its end.
    WALOffset at;
    // The end of the last complete transaction before it: where the log
    // would be cut.
    WALOffset cut;
    // Set when a segment that later segments follow ends short of the end
    // its successor recorded ({id, actual end}); `recorded` is that end.
    WALOffset shortEnd;
    WALOffset recorded;
    // The log writes whole 4096-byte units, and a crash leaves whole units
    // (zeros where data did not arrive): a last segment whose length is not
    // a multiple of 4096 had its end cut off, and what was there is lost.
    bool endCut = false;
    // A key the log names that is missing, or that does not authenticate
    // the first record it encrypts (a wrong key, not damage): the scan
    // stops there and recovery refuses before it replays anything.
    larch::Status keyError;
  };
  Damage FindDamage(const WALOffset& start);
  // The first record at or after `from`, in its segment or a later one,
  // that parses and passes its checksum; {0, 0} when there is none.
  WALOffset FindValidRecord(const WALOffset& from);

  // What cutting the log at `from` would drop of what the stores have not
  // persisted (`persisted`: each open store's replay offset): the valid
  // records of their transactions from there to the end of the log
  // (damaged runs are skipped; records after damage that hid their
  // transaction's start count as lost, under vbucket -1), the log's bytes
  // from `from` on, and per vbucket the lowest and highest seqno of the
  // writes (0 when encrypted or no seqno function is configured).
  struct Loss {
    uint64_t records = 0;
    uint64_t bytes = 0;
    std::map<int, std::pair<uint64_t, uint64_t>> seqnos;
  };
  Loss SurveyLoss(const WALOffset& from, const std::map<uint16_t, WALOffset>& persisted);

 private:
  // Null for a file too short to hold a record or one that cannot be mapped.
  const char* map(WALSegment& seg);
  // True, with `d` filled, when segment `segID` ends short of the end the
  // start record of segment segID + 1 names.
  bool cutShort(uint64_t segID, Damage& d);
  // OK when the key that `keyId` and `context` name can be had and
  // authenticates the encrypted record at `pos` of `seg`; each pair is tried
  // once per scan.
  larch::Status tryKey(WALSegment& seg, const char* base, uint64_t pos, std::string_view keyId,
                       std::string_view context);

  const Larch::Config& config_;
  WAL* wal_;
  std::vector<WALSegment*> mapped_;
  std::set<std::pair<std::string, std::string>> keysTried_;
};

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
  // Where the reader stopped on a damaged record or a broken transaction;
  // {0, 0} when it reached the end of the log.
  WALOffset GetDamageOffset() const { return damageOffset_; }
  // The first record after the damage that parses and passes its checksum,
  // in the damaged segment or a later one: the damage is then not a torn
  // tail and cutting there would drop what follows. {0, 0} otherwise.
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
  void noteDamage(const WALOffset& at, bool recordFollows);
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
  WALOffset damageOffset_;
  WALOffset dataAfterDamage_;
  WALOffset shortSegmentEnd_;
  std::vector<Slice> pieces_;
  bool firstLoad_ = true;
};

}  // namespace larch
