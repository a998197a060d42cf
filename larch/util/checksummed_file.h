#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "util/file_system.h"
#include "util/slice.h"

namespace larch {

// A small whole-file format: the payload, then a 12-byte trailer of the
// payload's CRC-32C (seed 0, little-endian u32) and the magic "MUSKCEGC". A
// file carries a trailer exactly when it is at least 12 bytes long and ends
// with the magic.
inline constexpr char kChecksumMagic[] = "MUSKCEGC";
inline constexpr uint64_t kChecksumTrailerSize = 12;

// Writes `data` (plus the trailer when `withChecksum`) at `path`, or at
// "<path>.tmp" then renamed over `path` and the directory synced when
// `viaTemporary`. On failure the written target is removed.
std::pair<uint64_t, Status> WriteChecksummedFile(const FileSystem& fs, const std::string& path,
                                                 const Slice& data, bool viaTemporary,
                                                 bool withChecksum);
// The payload; with `requireChecksum` a missing or wrong trailer is Corruption.
std::pair<std::string, Status> ReadChecksummedFile(const FileSystem::FileConstructor& ctor,
                                                   const std::string& path, bool requireChecksum);
// {valid, OK}: valid when the trailer is present and matches. A file that
// cannot be read gives {false, the failure}.
std::pair<bool, Status> VerifyChecksummedFile(const FileSystem::FileConstructor& ctor,
                                              const std::string& path);
// {crc, true} when `bytes` end with a trailer, else {0, false}.
std::pair<uint32_t, bool> GetChecksumTrailer(const Slice& bytes);

}  // namespace larch
