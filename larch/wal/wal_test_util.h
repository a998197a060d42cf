#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "util/encryption/encryption_manager.h"
#include "util/file_system.h"
#include "wal/wal.h"

namespace larch {

// Counts the writes, file syncs, truncations and directory syncs of every
// file made through it and fails the n-th of each kind (1-based; 0 never)
// once or, with `sticky`, from then on.
struct FaultPlan {
  std::atomic<int> writes{0};
  std::atomic<int> syncs{0};
  std::atomic<int> truncates{0};
  std::atomic<int> dirSyncs{0};
  int failWriteAt = 0;
  int failSyncAt = 0;
  int failTruncateAt = 0;
  int failDirSyncAt = 0;
  bool sticky = false;
  // Fail every write that is not whole 4096-byte units at a 4096 multiple.
  bool requireAligned = false;
  // A failing write or file sync throws std::bad_alloc, as a file layer
  // that runs out of memory does, instead of answering IOError.
  bool throwBadAlloc = false;
};

FileSystem FaultInjectingFileSystem(std::shared_ptr<FaultPlan> plan);

// A key store whose lookup knows every key ever set, as the host's would.
struct TestKeys {
  TestKeys();
  // Makes a fresh AES-256-GCM key current and returns its id.
  std::string Rotate();
  std::shared_ptr<std::vector<hd::crypto::DataEncryptionKey>> known;
  std::unique_ptr<EncryptionManager> mgr;
};

WALConfig TestWALConfig(const std::string& dir, EncryptionManager* mgr);

// One committed transaction of `records` Inserts of `valueSize` bytes.
Status CommitInserts(WAL& wal, uint16_t vbucket, int records, size_t valueSize, char fill = 'v');

}  // namespace larch
