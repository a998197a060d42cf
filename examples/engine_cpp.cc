// Embeds the storage engine through its object API, Larch.
//
// Usage: engine_cpp SCRATCH_DIR
//
// Opens an engine directory under SCRATCH_DIR, writes a batch to one KV
// store, reads it back by key, by iterator and by range, takes a
// checkpoint, overwrites, rolls back to the checkpoint, closes, reopens and
// checks that what was written is still there. Exits 1 at the first
// mismatch.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "db/larch.h"
#include "db/larch_config.h"
#include "statistics/larch_stats.h"

namespace {

using larch::Larch;
using larch::Slice;
using larch::Status;

constexpr uint16_t kVbid = 0;      // the KV store: one per data partition
constexpr uint32_t kRevision = 1;  // the store's revision, chosen by the host
constexpr int kDocs = 100;

int failures = 0;

void Check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "mismatch: %s\n", what.c_str());
    ++failures;
  }
}

// ok() also holds for OkDocNotFound; a successful call answers OK.
void CheckOK(const Status& s, const std::string& what) {
  Check(s.code() == Status::OK, what + ": " + s.String());
}

std::string Key(int n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "doc-%03d", n);
  return buf;
}

std::string Value(int n, int version) {
  return "{\"n\":" + std::to_string(n) + ",\"version\":" + std::to_string(version) + "}";
}

// The engine reads each document's seqno from its metadata through the
// host's GetSeqnoFromMeta; this host keeps the seqno there in decimal.
Larch::Config MakeConfig(const std::string& path) {
  Larch::Config config;
  config.Path = path;
  config.LogLevel = "warn";
  config.MemoryQuota = 256 * larch::kMiB;
  config.GetSeqnoFromMeta = [](const Slice& meta) { return std::stoull(meta.ToString()); };
  return config;
}

// Writes version `version` of every document in one batch, with seqnos
// starting at `firstSeqno`.
Status WriteAll(Larch& db, int version, uint64_t firstSeqno) {
  std::vector<std::string> keys, metas, values;
  for (int n = 0; n < kDocs; ++n) {
    keys.push_back(Key(n));
    metas.push_back(std::to_string(firstSeqno + n));
    values.push_back(Value(n, version));
  }
  std::vector<Larch::WriteOperation> batch(kDocs);
  for (int n = 0; n < kDocs; ++n) {
    batch[n].type = Larch::WriteOperation::Upsert;
    batch[n].key = keys[n];
    batch[n].meta = metas[n];
    batch[n].value = values[n];
  }
  return db.WriteDocs(kVbid, batch, kRevision);
}

void CheckAll(Larch& db, int version, const std::string& when) {
  for (int n = 0; n < kDocs; ++n) {
    std::string meta, value;
    const Status s = db.Get(kVbid, Key(n), meta, value);
    CheckOK(s, when + ": Get " + Key(n));
    Check(value == Value(n, version), when + ": value of " + Key(n) + " is " + value);
  }
  std::string meta, value;
  Check(db.Get(kVbid, "no-such-key", meta, value).code() == Status::OkDocNotFound,
        when + ": a missing key answers OkDocNotFound");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SCRATCH_DIR\n", argv[0]);
    return 2;
  }
  const std::string path = std::string(argv[1]) + "/engine-cpp";
  Larch::Config config = MakeConfig(path);
  {
    Larch db(config);
    CheckOK(db.Open(), "Open");
    if (failures) return 1;

    CheckOK(WriteAll(db, 1, 1), "first batch");
    CheckAll(db, 1, "after the first batch");

    // A snapshot keeps this view while later writes go on.
    std::unique_ptr<Larch::Snapshot> snapshot;
    CheckOK(db.GetSnapshot(kVbid, snapshot), "GetSnapshot");

    // The checkpoint is the store's state at seqno kDocs.
    CheckOK(db.NewCheckpoint(kVbid), "NewCheckpoint");
    CheckOK(WriteAll(db, 2, kDocs + 1), "second batch");
    CheckAll(db, 2, "after the second batch");

    // Key order over the snapshot still shows the first versions.
    std::unique_ptr<Larch::KeyIterator> it = db.NewKeyIterator(*snapshot);
    int seen = 0;
    for (it->Seek(""); it->Valid(); it->Next()) {
      Slice value;
      CheckOK(it->GetValue(value), "iterator value");
      Check(it->GetKey().ToString() == Key(seen), "iterator key " + it->GetKey().ToString());
      Check(value.ToString() == Value(seen, 1), "iterator value of " + Key(seen));
      ++seen;
    }
    CheckOK(it->GetStatus(), "iterator status");
    Check(seen == kDocs, "iterator saw " + std::to_string(seen) + " documents");
    it.reset();
    snapshot.reset();  // Close waits for every snapshot and iterator

    // A range scan of the current state: keys from doc-010 up to doc-020.
    int inRange = 0;
    CheckOK(db.GetRange(
                kVbid, Key(10), Key(20),
                [&](const Slice&, const Slice&, const Slice& value) {
                  Check(value.ToString() == Value(10 + inRange, 2), "range value");
                  ++inRange;
                  return false;  // go on
                },
                true, 0),
            "GetRange");
    Check(inRange >= 10, "range saw " + std::to_string(inRange) + " documents");

    // Back to the checkpoint: the second versions are discarded.
    int discarded = 0;
    CheckOK(db.Rollback(kVbid, kDocs, [&](const Slice&, uint64_t, const Slice&) { ++discarded; }),
            "Rollback");
    Check(discarded == kDocs, "rollback discarded " + std::to_string(discarded));
    CheckAll(db, 1, "after the rollback");
    uint64_t seqno = 0;
    CheckOK(db.GetMaxSeqno(kVbid, seqno), "GetMaxSeqno");
    Check(seqno == kDocs, "max seqno after the rollback is " + std::to_string(seqno));

    // Everything written is durable once Sync returns.
    CheckOK(db.Sync(true), "Sync");
    larch::LarchStats stats;
    db.GetStats(stats, 0);
    Check(stats.NumKVStores == 1, "NumKVStores " + std::to_string(stats.NumKVStores));
    std::printf("sets %llu, gets %llu, disk %llu bytes\n",
                static_cast<unsigned long long>(stats.NSets),
                static_cast<unsigned long long>(stats.NGets),
                static_cast<unsigned long long>(stats.TotalDiskUsage));
    db.Close();
  }
  {
    // A second open of the same directory recovers the stores and the log.
    Larch db(config);
    CheckOK(db.Open(), "reopen");
    if (failures) return 1;
    Check(db.KVStoreExists(kVbid), "the store exists after the reopen");
    CheckAll(db, 1, "after the reopen");
    db.Close();
  }
  if (failures) return 1;
  std::printf("engine_cpp: all checks passed\n");
  return 0;
}
