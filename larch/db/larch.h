#pragma once

// The engine's public object. Its object API is added by the facade; this
// header holds the types that the configuration, the KV stores and their
// directory layout share.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/export.h"
#include "util/slice.h"
#include "util/status.h"

namespace larch {

class UserStats;

// Whether a write batch asks its store to keep history; one byte where stored.
enum class HistoryMode : uint8_t { Disabled = 0, Enabled = 1 };

class LARCH_EXPORT Larch {
 public:
  class Config;
  class Impl;
  class Snapshot;

  // One write of a batch. The caller owns every byte the slices point to
  // until the write call returns.
  struct WriteOperation {
    enum Type : int32_t {
      Upsert = 0,
      Insert = 1,
      Delete = 2,
      LocalUpsert = 3,
      LocalDelete = 4,
      Rollback = 5,
      UserStats = 6,
    };
    // Upsert, Insert and Delete: the operations that carry a seqno.
    bool IsDocument() const { return type <= Delete; }

    Type type = Upsert;
    // The document or local key; for Rollback the target state record.
    Slice key;
    Slice meta;
    Slice value;
    // Only for UserStats; not owned.
    larch::UserStats* userStats = nullptr;
    uint64_t reserved = 0;
    // When the write supersedes a version: that version's seqno key and the
    // stale-version record the sequence index receives for it.
    Slice staleSeqKey;
    Slice staleSeqValue;
  };

  // The index trees of a KV store; All addresses the three at once.
  enum class StoreType : int { KeyIndex = 0, SeqIndex = 1, LocalIndex = 2, All = 3 };

  // Where a mounted KV store takes its files from.
  struct KVStoreMountConfig {
    enum class SourceType : int { Fusion = 0, Local = 1 };
    SourceType Source = SourceType::Local;
    std::vector<std::string> MountPaths;
  };

  // Completes a mount at the store's first Open. When MountFn is set it is
  // called with a reader of local documents and a writer of one operation,
  // both bound to the store and the WAL for the duration of the call.
  struct CreateUsingMountConfig {
    using LocalDocReader = std::function<Status(const Slice& key, std::string& value)>;
    using OperationWriter = std::function<Status(const Larch::WriteOperation& op)>;
    std::function<Status(const LocalDocReader&, const OperationWriter&)> MountFn;
  };

  // The documents of one KV store in key order, as one snapshot shows them.
  // Owned by the host. Positioning reports no error: GetStatus does, and
  // Valid is then false.
  class KeyIterator {
   public:
    virtual ~KeyIterator() = default;
    virtual void Seek(const Slice& startKey) = 0;
    virtual bool Valid() = 0;
    virtual Status GetStatus() = 0;
    virtual void Next() = 0;
    // REQUIRES: Valid().
    virtual Slice GetKey() = 0;
    virtual Slice GetMeta() = 0;
    virtual uint64_t GetSeqno() = 0;
    virtual Status GetValue(Slice& value) = 0;
  };

  // The documents of one KV store in increasing seqno order, between a start
  // and an inclusive end seqno, as one snapshot shows them; versions that
  // were written again later are not yielded. Owned by the host.
  // Positioning reports no error: GetStatus does, and Valid is then false.
  class SeqIterator {
   public:
    virtual ~SeqIterator() = default;
    // Seek with mode 0.
    virtual void Seek(uint64_t startSeqno, uint64_t endSeqno) = 0;
    // Mode 1 reads the seq index without its delta records. A Seek to the
    // current seqno in the current mode resumes where the iterator stands.
    // Always OK: errors stay in the iterator.
    virtual Status Seek(uint64_t startSeqno, uint64_t endSeqno, uint8_t mode) = 0;
    virtual bool Valid() = 0;
    virtual Status GetStatus() = 0;
    virtual void Next() = 0;
    // REQUIRES: Valid(). The slices are valid until the next Seek or Next.
    virtual void GetRecord(Slice& key, Slice& meta, Slice& value, uint64_t& seqno) = 0;
  };
};

}  // namespace larch
