#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "lsm/table_loader.h"
#include "lsm/tree_snapshot.h"
#include "lsm/user_stats.h"
#include "util/slice.h"
#include "util/status.h"

namespace larch {

// First byte of an encoded tree state.
enum class encodingFormat : uint8_t { FlatBuffer = 0, EncryptedFlatBuffer = 1 };

using UserStatsFactory = std::function<std::unique_ptr<UserStats>()>;

// The format byte and the FlatBuffer of the snapshot's state. Derives a new
// key first when the snapshot has an encryption manager.
std::pair<std::string, Status> EncodeTreeState(TreeSnapshot& snapshot);
// Writes "state.<generation>" through a temporary name; the size written.
std::pair<uint64_t, Status> WriteStateFile(TreeSnapshot& snapshot);
// Reads "state.<generation>" into the snapshot; its tables come from `loader`.
Status ReadStateFile(TreeSnapshot& snapshot, uint64_t generation, TableLoader& loader,
                     const UserStatsFactory& factory);
// JSON text (first byte "{") or an encoded state; damage is Corruption.
Status DecodeTreeStateContent(TreeSnapshot& snapshot, Slice content, TableLoader& loader,
                              const UserStatsFactory& factory);
Status DecodeTreeState(TreeSnapshot& snapshot, Slice encoded, TableLoader& loader,
                       const UserStatsFactory& factory);
Status TreeStateJSON(TreeSnapshot& snapshot, Slice content, TableLoader& loader,
                     const UserStatsFactory& factory);

}  // namespace larch
