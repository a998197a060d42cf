// The KV store's checkpoint queue, built from its three trees' checkpoint
// lists and checked for agreement, and its disk snapshots.

#include <unistd.h>

#include <fmt/format.h>

#include "kvstore/kvstore.h"
#include "lsm/memtable/memtable.h"
#include "platform/precondition.h"
#include "util/checksummed_file.h"
#include "util/default_file_system.h"
#include "util/utils.h"

namespace larch {
namespace {

uint64_t HighSeqnoOf(const Checkpoint& c) {
  KVStoreState s;
  (void)s.Decode(Slice(c.GetMeta()));
  return s.GetHighSeqno();
}

}  // namespace

Status KVStore::getCheckpointQueue(std::vector<CheckpointEntry>& out) {
  const std::vector<Checkpoint> key = keyTree->GetCheckpointManager()->GetCheckpoints();
  const std::vector<Checkpoint> seq = seqTree->GetCheckpointManager()->GetCheckpoints();
  const std::vector<Checkpoint> local = localTree->GetCheckpointManager()->GetCheckpoints();
  if (key.size() != seq.size() || seq.size() != local.size()) {
    const std::string text =
        fmt::format("Checkpoint list length mismatch, all trees should have equal size ({},{},{})",
                    key.size(), seq.size(), local.size());
    logger->Log(kLogCritical, "{}", text);
    return Status(Status::Corruption, text);
  }
  const size_t first = out.size();
  for (size_t i = 0; i < key.size(); ++i) out.push_back({key[i], seq[i], local[i], this});
  uint64_t running = 0;
  for (size_t i = first; i < out.size(); ++i) {
    Status s = checkCheckpointEntry(out[i]);
    if (s.ok()) {
      const uint64_t seqno = HighSeqnoOf(out[i].seq);
      if (seqno < running) {
        s = Status(Status::Corruption, "Checkpoint queue seqnos should be in increasing order");
      }
      running = seqno;
    }
    if (!s.ok()) {
      dumpCheckpointQueue(out);
      return s;
    }
  }
  return Status();
}

Status KVStore::RemoveCheckpoint(const CheckpointEntry& entry) {
  std::lock_guard<std::mutex> g(checkpointMutex);
  const std::pair<LSMTree*, const Checkpoint*> parts[] = {
      {keyTree.get(), &entry.key}, {seqTree.get(), &entry.seq}, {localTree.get(), &entry.local}};
  // Checked in every tree first: a removal that stopped half-way would
  // leave lists of unequal length behind.
  for (const auto& [tree, part] : parts) {
    bool held = false;
    for (const Checkpoint& c : tree->GetCheckpointManager()->GetCheckpoints()) {
      held = held || c.GetTreeSnapshot() == part->GetTreeSnapshot();
    }
    if (!held) {
      return Status(Status::Invalid,
                    fmt::format("RemoveCheckpoint Expected snapshot number {} to be in the queue",
                                part->GetGeneration()));
    }
  }
  Status result;
  for (const auto& [tree, part] : parts) {
    const Status s = tree->RemoveCheckpoint(*part);
    if (result.ok() && !s.ok()) result = s;
  }
  return result;
}

Status KVStore::checkCheckpointEntry(const CheckpointEntry& e) {
  const std::string km = e.key.GetMeta();
  const std::string sm = e.seq.GetMeta();
  const std::string lm = e.local.GetMeta();
  if (km != sm || sm != lm) {
    return Status(Status::Corruption, "Meta mismatch: key:" + km + " seq:" + sm + " local:" + lm);
  }
  const WALOffset ko = e.key.GetWALOffset();
  const WALOffset so = e.seq.GetWALOffset();
  const WALOffset lo = e.local.GetWALOffset();
  if (ko != so && so != lo) {
    return Status(Status::Corruption, "WALOffset mismatch: key:" + ko.String() +
                                          " seq:" + so.String() + " local:" + lo.String());
  }
  return Status();
}

void KVStore::dumpCheckpointQueue(const std::vector<CheckpointEntry>& queue) {
  std::string text;
  for (const CheckpointEntry& e : queue) {
    text += ",{{key:" + e.key.ToString() + "},{seq:" + e.seq.ToString() +
            "},{local:" + e.local.ToString() + "}}";
  }
  logger->Log(kLogCritical, "KVStore checkpoint queue mismatch found. Dumping queues : {}", text);
}

Status KVStore::GetCheckpoints(std::vector<CheckpointEntry>& out) {
  std::lock_guard<std::mutex> g(checkpointMutex);
  return getCheckpointQueue(out);
}

Status KVStore::verifyCheckpointQueue() {
  std::vector<CheckpointEntry> scratch;
  return GetCheckpoints(scratch);
}

std::shared_ptr<KVStoreSnapshot> KVStore::snapshotOf(const CheckpointEntry& entry) {
  auto snap = std::make_shared<KVStoreSnapshot>();
  snap->store = this;
  snap->keySnapshot = entry.key.GetSnapshot();
  snap->seqSnapshot = entry.seq.GetSnapshot();
  snap->localSnapshot = entry.local.GetSnapshot();
  KVStoreState s;
  if (s.Decode(Slice(entry.seq.GetMeta())).ok()) {
    snap->historyEnabledSeqno = s.GetHistoryEnabledSeqno();
  }
  return snap;
}

std::shared_ptr<KVStoreSnapshot> KVStore::GetOldestDiskSnapshot() {
  std::lock_guard<std::mutex> g(checkpointMutex);
  std::shared_ptr<Snapshot> seq = seqTree->GetCheckpointManager()->GetOldestSnapshot();
  if (seq == nullptr) return nullptr;
  auto snap = std::make_shared<KVStoreSnapshot>();
  snap->store = this;
  snap->seqSnapshot = std::move(seq);
  KVStoreState s;
  if (snap->seqSnapshot->treeSnapshot != nullptr &&
      s.Decode(Slice(snap->seqSnapshot->treeSnapshot->meta)).ok()) {
    snap->historyEnabledSeqno = s.GetHistoryEnabledSeqno();
  }
  snap->localSnapshot = localTree->GetCheckpointManager()->GetOldestSnapshot();
  snap->keySnapshot = keyTree->GetCheckpointManager()->GetOldestSnapshot();
  return snap;
}

std::shared_ptr<KVStoreSnapshot> KVStore::GetLatestDiskSnapshot() const {
  std::lock_guard<std::mutex> g(snapshotMutex);
  return latestDiskSnapshot;
}

uint64_t KVStoreSnapshot::GetDiskSizeOverhead(const KVStoreSnapshot& other) const {
  uint64_t bytes = 0;
  const std::shared_ptr<Snapshot> KVStoreSnapshot::*const trees[] = {
      &KVStoreSnapshot::keySnapshot, &KVStoreSnapshot::seqSnapshot,
      &KVStoreSnapshot::localSnapshot};
  for (const auto tree : trees) {
    const Snapshot* mine = (this->*tree).get();
    const Snapshot* theirs = (other.*tree).get();
    if (mine == nullptr || theirs == nullptr || mine->treeSnapshot == nullptr ||
        theirs->treeSnapshot == nullptr) {
      continue;
    }
    bytes += mine->treeSnapshot->GetSizeDifference(*theirs->treeSnapshot);
  }
  return bytes;
}

uint64_t KVStore::GetDiskSizeOverhead(const KVStoreSnapshot& snapshot) const {
  return GetSnapshot()->GetDiskSizeOverhead(snapshot);
}

uint64_t KVStoreSnapshot::GetOldestHistorySeqno() const {
  const uint64_t h = historyEnabledSeqno;
  if (h == 0 || seqSnapshot == nullptr || seqSnapshot->treeSnapshot == nullptr) return 0;
  const TreeSnapshot& tree = *seqSnapshot->treeSnapshot;
  const std::string start = tree.GetHistoryStartKey();
  // The versioned key ends in the 8-byte version and the operation byte.
  if (start.size() >= 8 + 9) {
    const uint64_t s = DecodeSeqnoKey(Slice(start.data() + start.size() - 17, 8));
    if (s != 0) return std::max(s, h);
  }
  if (tree.meta.empty()) return h;
  KVStoreState state;
  (void)state.Decode(Slice(tree.meta));
  bool empty = true;
  for (const auto& m : seqSnapshot->memtables) empty = empty && m->IsEmpty();
  if (empty) return 0;
  return std::max(state.GetHighSeqno() + 1, h);
}

Status KVStore::LockDiskSnapshot() {
  if (!config.config->ReadOnly) {
    return Status(Status::ReadOnly,
                  fmt::format("KVStore::LockDiskSnapshot kvid:{} ReadOnly:{}", vbid, false));
  }
  const std::string path = config.LockFilePath();
  if (!PathExists(config.fileSystem, path).ok()) {
    return Status(Status::NotFound,
                  fmt::format("KVStore::LockDiskSnapshot kvid:{} {} does not exist.", vbid, path));
  }
  if (lockFile != nullptr) {
    return Status(Status::Invalid,
                  fmt::format("KVStore::LockDiskSnapshot kvid:{} lockFile already exists.", vbid));
  }
  const std::string data = std::to_string(::getpid());
  auto [len, ws] = WriteChecksummedFile(DefaultFileSystem(), path, Slice(data), false, false);
  if (!ws.ok()) return ws;
  HD_EXPECTS(len == data.length());
  lockFile = std::make_unique<FileLock>(config.fileSystem, path);
  return lockFile->Lock();
}

}  // namespace larch
