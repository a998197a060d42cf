#pragma once

// The persisted form of the engine configuration: "config.json" in the
// engine directory, written once by the first writable Open of a fresh
// directory and checked against at every later Open.

#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "db/larch_config.h"
#include "util/file_system.h"
#include "util/status.h"

namespace larch {

inline constexpr char kConfigFileName[] = "config.json";

// The persisted members under their names, in byte order of the names.
void ConfigToJSON(nlohmann::json& out, const Larch::Config& config);
// Reads the keys it knows into `config`; keys it does not read leave their
// members alone. Throws the JSON library's errors for a missing required
// key, a value of the wrong type or a top level that is not an object.
void ConfigFromJSON(const nlohmann::json& in, Larch::Config& config);
// The checksummed file at `path`, parsed into a default configuration. Every
// failure, the JSON library's included, is a Status.
std::pair<Status, Larch::Config> LoadPersistedConfig(const FileSystem::FileConstructor& ctor,
                                                     const std::string& path);
// The largest values Open takes ("<setting> must be at most <n>"): far
// above any real use, far below what the engine cannot run with.
inline constexpr uint64_t kMaxCheckpointsLimit = 10000;
inline constexpr uint64_t kMaxNumLevels = 100;  // each of the three trees
inline constexpr uint64_t kMaxIndexDepth = 16;
inline constexpr uint64_t kMaxTreeTemplateSize = 256 * 1024 * 1024;
// Data and index blocks of the key and sequence indexes.
inline constexpr uint64_t kMaxBlockSize = 64 * 1024 * 1024;
// Each kind of pool worker: NumFlushers, NumCompactors, NumFusionUploaders
// and NumFusionMigrators.
inline constexpr uint64_t kMaxThreads = 1024;
inline constexpr uint64_t kMaxBlockCacheNumPartitions = 65536;
inline constexpr uint64_t kMaxFileHistogramShards = 1024;
// IOQueueDepth coroutines of MaxCoroutineStackSize each serve one batch,
// and the batch maps their stacks at once: together at most
// kMaxCoroutineStacks ("IOQueueDepth:<d> * MaxCoroutineStackSize:<s> must
// be at most <n>"), so that every depth runs with the default stack size.
inline constexpr uint64_t kMaxIOQueueDepth = 1024;
inline constexpr uint64_t kMaxCoroutineStackSize = 64 * 1024 * 1024;
// The least stack of a read coroutine ("MaxCoroutineStackSize must be at
// least <n>"): the engine's own routines (batch reads and a write's
// lookups, over encrypted and compressed tables among others) use at most
// about 45 KiB, 57 KiB in an AddressSanitizer build; a host's GetDocs
// callback runs on the same stack.
inline constexpr uint64_t kMinCoroutineStackSize = 128 * 1024;
inline constexpr uint64_t kMaxCoroutineStacks = kMaxIOQueueDepth * 256 * 1024;
// Each table scan allocates a read-ahead buffer of ReadAheadSize at once.
inline constexpr uint64_t kMaxReadAheadSize = 64 * 1024 * 1024;
// A year, in the unit of each: HeartbeatInterval (ms),
// LSMMaxLevel0CompactionTTL (s) and BackupInterval (min).
inline constexpr uint64_t kMaxHeartbeatInterval = 365ull * 24 * 3600 * 1000;
inline constexpr uint64_t kMaxLevel0CompactionTTL = 365ull * 24 * 3600;
inline constexpr uint64_t kMaxBackupInterval = 365ull * 24 * 60;

// Invalid "<name> must be at most <limit>" for a value above `limit`; a
// value of 0 or below passes (its lower bound is checked apart).
template <typename T>
Status CheckAtMost(const char* name, T value, uint64_t limit) {
  if (value <= 0 || static_cast<uint64_t>(value) <= limit) return Status();
  return Status(Status::Invalid, std::string(name) + " must be at most " + std::to_string(limit));
}

// The four worker counts against kMaxThreads: more threads than the system
// gives fail only after exhausting it, and the process-wide pool would keep
// the count for every later engine of the process.
Status CheckThreadCounts(const Larch::Config& config);
// Refuses, with Invalid naming the setting, a configuration the engine
// cannot run with or that a later Open would refuse. Open calls it before
// it writes anything.
Status CheckSettings(const Larch::Config& config);
// Checks `config` against the persisted one and takes persisted values over
// into it (all of them in a read-only engine).
Status ValidateConfig(const Larch::Config& persisted, Larch::Config& config);
// Open's configuration step: validate against "config.json" when it exists
// (or the engine is read-only), else write it. A directory without it that
// still holds a "wal" or "kvstore-" entry is refused and left untouched.
// `dir` is the opened engine directory.
Status PersistConfig(Larch::Config& config, Directory& dir);

}  // namespace larch
