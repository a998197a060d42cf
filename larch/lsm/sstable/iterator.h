#pragma once

#include <cstdint>
#include <memory>

#include "statistics/lsm_tree_stats.h"
#include "util/iobuf.h"
#include "util/slice.h"
#include "util/status.h"

namespace larch {

// The engine's ordered iterator over keys and values.
class Iterator {
 public:
  // How block reads use the block cache.
  enum CachingMode : int {
    CacheDefault = 0,
    // Data blocks never enter the block cache.
    NoDataBlockCaching = 1,
    // Look in the block cache without filling it; decompress at once.
    LookupOnly = 2,
    // A seek's blocks as CacheDefault, like a point read's; the blocks a
    // walk on from there reads as LookupOnly, so a scan leaves the cache
    // as it found it.
    CachePositioning = 3,
  };

  virtual ~Iterator() = default;
  virtual void SeekToFirst() = 0;
  // Positions on the first entry whose key is at or after `key`.
  virtual void Seek(const Slice& key) = 0;
  virtual bool Valid() const = 0;
  // REQUIRES: Valid().
  virtual void Next() = 0;
  virtual Slice Key() const = 0;
  virtual Slice Value() const = 0;
  // The value without copying.
  virtual IOBuf ValueBuf() const {
    const Slice v = Value();
    return IOBuf::WrapBufferAsValue(v.data(), v.size());
  }
  virtual Status status() const = 0;
  virtual ReaderStats GetReaderStats() const { return stats; }
  // Like Seek, but Next never leaves the data block found. Iterators that
  // keep this default ignore it: check OverridesPointSeek() first.
  virtual void PointSeek(const Slice&) {}
  virtual void SetCachingMode(CachingMode) {}
  // The scan reads on in order: read through a private file handle with
  // read-ahead.
  virtual void SetSequentialReads() {}
  virtual bool OverridesPointSeek() const { return false; }
  // PointSeek where the iterator has one, else Seek.
  void SeekForPointRead(const Slice& key) {
    if (OverridesPointSeek()) {
      PointSeek(key);
    } else {
      Seek(key);
    }
  }

 protected:
  ReaderStats stats;
};

}  // namespace larch
