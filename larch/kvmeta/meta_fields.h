#pragma once

// Single fields of a document's metadata bytes, for salvage tools and the
// engine hooks of a recovery open. Each decodes the whole record and throws
// DocMeta::Decode's errors.

#include <cstdint>

#include "util/slice.h"

namespace larch::kvmeta {

struct DataRecovery {
  static uint64_t SeqnoFromMeta(const Slice& meta);
  static uint64_t ValueSizeFromMeta(const Slice& meta);
  static bool IsDeletedFromMeta(const Slice& meta);
  static uint32_t ExptimeFromMeta(const Slice& meta);
  static uint64_t CasFromMeta(const Slice& meta);
};

}  // namespace larch::kvmeta
