#pragma once

#include <cstdint>
#include <iosfwd>
#include <nlohmann/json_fwd.hpp>

#include "platform/export.h"

namespace larch {

// Statistics of the write-ahead log. WAL::GetStats adds its running counts,
// overwrites the present figures (NActiveSegments, DiskUsed and, with a
// buffer sizer, TxnSizeEstimate) and can only clear PreallocateSupported, so
// the flag ends as the AND of what every filler reported.
struct WALStats {
  uint64_t NTxns = 0;
  uint64_t NInserts = 0;
  uint64_t NWrites = 0;
  uint64_t NWriteBytes = 0;
  uint64_t NLoggedBytes = 0;
  uint64_t NSegments = 0;
  uint64_t NActiveSegments = 0;
  uint64_t DiskUsed = 0;
  // The transaction size the log sizes its write buffer from.
  uint64_t TxnSizeEstimate = 0;
  uint64_t NSyncs = 0;
  bool PreallocateSupported = true;
};

// Replaces `out` with the record's 11-member object.
LARCH_EXPORT void WALStatsToJSON(nlohmann::json& out, const WALStats& s);
LARCH_EXPORT std::ostream& operator<<(std::ostream& os, const WALStats& s);

}  // namespace larch
