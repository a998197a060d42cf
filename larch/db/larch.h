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

struct WriteOperation;

class LARCH_EXPORT Larch {
 public:
  class Config;
  class Snapshot;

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
    using OperationWriter = std::function<Status(const WriteOperation& op)>;
    std::function<Status(const LocalDocReader&, const OperationWriter&)> MountFn;
  };
};

}  // namespace larch
