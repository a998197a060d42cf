#pragma once

// Names and listings of the KV-store directories under an engine directory:
// <path>/kvstore-<vbid>/rev-<revision, 9 digits>/{keyIndex,seqIndex,localIndex}.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "db/larch.h"
#include "util/file_system.h"
#include "util/status.h"

namespace larch {

inline constexpr char kKVStoreDirPrefix[] = "kvstore-";
inline constexpr char kRevisionDirPrefix[] = "rev-";
// Beside the stores, written by a whole-engine clone (and while a damaged
// log is being dropped): the directory's log is not to be replayed, and the
// next open starts a new one after the positions its stores persisted. An
// engine directory without it whose stores lie beyond its log is damaged.
// Its text is a word and, for the two below, a segment id:
// "clone <n>": every position the clone's stores persisted lies below
// segment n, where the new log starts at the earliest;
// "from <n>": the log restarted at segment n while a store on disk was not
// opened; a store whose position lies below segment n holds every write of
// the log before, and the log from n on is replayed.
inline constexpr char kLogRestartFile[] = "log-restart";
inline constexpr char kLogRestartClone[] = "clone";
inline constexpr char kLogRestartFrom[] = "from";
// Beside the stores, locked by the engine that holds the directory open for
// writing, from the start of Open until Close.
inline constexpr char kEngineLockFile[] = "engine.lock";

std::string KVStoreDirPrefix();
std::string RevisionDirPrefix();

// "keyIndex", "seqIndex" or "localIndex"; "" for a value outside the enum.
// REQUIRES: storeType != All.
std::string StoreTypeDirName(Larch::StoreType storeType);

// "kvstore-<vbid>", the vbucket id without leading zeros.
std::string KVStoreDirName(uint16_t vbid);
// "kvstore-<vbid>/rev-<revision>", the revision zero-padded to nine digits.
std::string KVStoreRevisionDirName(uint16_t vbid, uint32_t revision);
std::string KVStoreRevisionDirPath(const std::string& path, uint16_t vbid, uint32_t revision);

struct KVStoreDirId {
  uint16_t vbid = 0;
  uint32_t revision = 0;
};
// The ids after the last "kvstore-" and the last "rev-" of a relative or full
// path. A name without both, without digits where an id belongs, or with an
// id too wide for its field is Invalid.
std::pair<KVStoreDirId, Status> ParseKVStoreDirName(const std::string& name);
// The revision of a "rev-<n>" directory name (or a path ending in one).
std::pair<uint32_t, Status> ParseRevisionDirName(const std::string& name);

// Orders revision directory paths newest first, by their numeric revision;
// names that do not parse come last, in byte order.
void SortRevisionDirsNewestFirst(std::vector<std::string>& revisionDirs);

// A complete store directory: every index tree holds "config.json" and no
// mount is in progress ("mounting.json" absent).
bool IsKVStoreDir(const std::string& path);

struct KVStoreDirListing {
  std::vector<std::string> valid;  // at most one per store: its newest complete revision
  std::vector<std::string> stale;  // every other revision directory
  Status status;
};
// Entries that are not a store's ("kvstore-x", files) are passed over.
KVStoreDirListing ListKVStoreDirs(const std::string& path);
// Invalid when `fs` holds a file by which the listing tells a store revision
// (a tree's "config.json", "mounting.json") that the system does not see at
// that path: the listing would take the revision for another one than it is.
Status CheckSystemSeesStoreFiles(const FileSystem& fs, const std::string& revisionDir);

// {newest revision directory of the store holding the tree, OK}, "" when
// none does.
std::pair<std::string, Status> FindLatestTreeRevisionDir(const std::string& path, uint16_t vbid,
                                                         Larch::StoreType storeType);
std::pair<std::string, Status> FindLatestTreeDir(const std::string& path, uint16_t vbid,
                                                 Larch::StoreType storeType);
std::pair<std::string, Status> FindLatestSeqIndexRevisionDir(const std::string& path,
                                                             uint16_t vbid);

// A clone is built under its final name with ".tmp" appended and renamed
// into place once whole. A store's clone works in "rev-<n>.tmp", a name
// only the engine gives a revision; a whole-engine clone works in
// "<engine>.tmp", whose name is the host's, and holds kCloningFile from
// before its first link until it is whole; a one-store clone into a
// directory without "config.json" marks it so from before that link until
// the store is in place. Each holds part of a clone at most: never a store,
// a revision of one, an engine or a mount source.
inline constexpr char kCloningFile[] = "cloning";
// Whether the revision directory `path` is a store clone's working one.
bool IsCloneWorkingRevision(const std::string& path);
// Whether the directory `path` holds kCloningFile, through `fs`, which
// writes the mark, or at the system's path; a lookup that fails answers
// its Status.
std::pair<bool, Status> HoldsCloningMark(const FileSystem& fs, const std::string& path);
// The first revision directory of the store directory `storeDir` that is a
// store clone's working one; "" when none is (or it cannot be listed).
std::string FindCloneWorkingRevision(const std::string& storeDir);
// What makes the engine directory `path` an unfinished clone (its mark
// looked for through `fs`), as a text
// that ends a sentence naming `path`: that it holds kCloningFile, or the
// revision directory of one of its stores that is a store clone's working
// one; "" with OK when nothing does (a missing directory included). Store
// entries that cannot be listed are passed over.
std::pair<std::string, Status> UnfinishedCloneReason(const FileSystem& fs, const std::string& path);

// Removes the directory `path` through `fs` when it holds no entry; OK
// when it holds one or is missing. REQUIRES: nothing creates entries in it
// meanwhile.
Status RemoveEmptyDirectory(const FileSystem& fs, const std::string& path);

// Recreates the tree under `src` at `dst`: directories are made, files are
// hard-linked and synced, symbolic links followed. Stops at the first
// failure, leaving what was linked.
Status CloneDirectory(const FileSystem& fs, const std::string& src, const std::string& dst);

}  // namespace larch
