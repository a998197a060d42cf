#include "wal/wal_segment.h"

#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/precondition.h"
#include "util/disk.h"
#include "util/logger.h"
#include "util/utils.h"
#include "wal/wal.h"

namespace larch {

std::string WALSegmentFileName(uint64_t id) { return "wal." + std::to_string(id); }

std::unique_ptr<WALSegment> MakeWALSegment(WAL* owner, const FileSystem& fs) {
  return std::make_unique<WALSegment>(owner, fs);
}

WALSegment::WALSegment(WAL* owner, FileSystem fs) : owner_(owner), fs_(std::move(fs)) {}

WALSegment::~WALSegment() { Close(); }

Status WALSegment::openFile(uint32_t mode) {
  file_ = fs_.fileConstructor(path_);
  const uint32_t direct =
      owner_->cfg_.EnableDirectIOWrite ? static_cast<uint32_t>(OpenMode::DirectIO) : 0u;
  Status s = file_->Open(mode | direct);
  if (!s.ok() && direct) {
    file_ = fs_.fileConstructor(path_);
    s = file_->Open(mode);
  }
  if (!s.ok()) file_.reset();
  return s;
}

Status WALSegment::Create() {
  if (open_) return Status(Status::Invalid, "Can't create a segment that's already open.");
  id_ = owner_->nextSegmentId_;
  maxSize_ = owner_->nextSegmentMaxSize();
  path_ = PathJoin({owner_->cfg_.Path, WALSegmentFileName(id_)});
  Status s = openFile(OpenMode::ReadWrite | OpenMode::Create);
  if (!s.ok()) return s;
  // Ids only grow and a create writes nothing, so a file of this id that
  // holds bytes is no file of this log (one the listing did not see): it is
  // refused, never emptied, and a host's log there keeps its bytes.
  uint64_t length = 0;
  s = file_->GetSize(length);
  if (s.ok() && length > 0) {
    s = Status(Status::Invalid,
               fmt::format("WAL segment {} to be created already holds {} bytes that this log did "
                           "not write; it is left as it is",
                           path_, length));
  }
  bool unseen = false;
  if (s.ok()) {
    s = CheckSystemSeesPath(fs_, path_, "WAL segment");
    unseen = !s.ok();
  }
  if (!s.ok()) {
    file_->Close();
    file_.reset();
    // Empty, so nothing is lost; left, it would be a segment no listing finds.
    if (unseen) (void)fs_.RemoveAll(path_, true);
    return s;
  }
  if (owner_->cfg_.EnableWALPreallocation) {
    Status p = file_->Preallocate(maxSize_, true);
    if (p.code() == Status::Invalid) owner_->preallocateSupported_.store(false);
    if (p.ok()) allocatedSize_ = maxSize_;
  }
  s = owner_->dir_->Sync();
  if (!s.ok()) {
    // The name may not be durable: drop the file rather than leave an empty
    // segment that a later segment would follow.
    file_->Close();
    file_.reset();
    (void)fs_.RemoveAll(path_, true);
    allocatedSize_ = 0;
    return s;
  }
  ++owner_->nextSegmentId_;
  open_ = true;
  return Status();
}

Status WALSegment::Open(const std::string& path) {
  if (open_) return Status(Status::Invalid, "Can't open a segment that's already open.");
  path_ = path;
  const std::string name = path.substr(path.find_last_of('/') + 1);
  id_ = static_cast<uint64_t>(std::stoi(name.substr(name.find_last_of('.') + 1)));
  maxSize_ = owner_->cfg_.WALSegmentSize;
  Status s = openFile(owner_->cfg_.ReadOnly ? OpenMode::ReadOnly : OpenMode::ReadWrite);
  if (!s.ok()) return s;
  uint64_t length = 0;
  s = file_->GetSize(length);
  if (!s.ok()) return s;
  SetTailOffset(length);
  SetFlushOffset(length);
  SetSyncOffset(length);
  // Everything in the file is already durable: a repair must never cut below
  // it.
  SetTruncOffset(length);
  // The system's block count is of the file at the path, which is the
  // segment only when the file system says so; otherwise its length, so the
  // system is never asked about a file a host's file system keeps elsewhere.
  allocatedSize_ = length;
  if (CheckSystemSeesPath(fs_, path_, "WAL segment").ok() && IdentitySourceOf(*file_) != nullptr) {
    auto [physical, ps] = GetPhysicalFileSize(path_);
    if (!ps.ok()) return ps;
    allocatedSize_ = physical;
  }
  open_ = true;
  return Status();
}

void WALSegment::Close() {
  if (!open_) return;
  if (mapped && file_) file_->Munmap();
  mapped = false;
  mapping = nullptr;
  if (file_) file_->Close();
  open_ = false;
}

Status WALSegment::Remove(bool* unlinked) {
  if (unlinked != nullptr) *unlinked = false;
  Close();
  // Through the log's file system, which made the file, so that a host's
  // file system sees the removal too.
  Status gone = fs_.RemoveAll(path_, true);
  if (!gone.ok()) {
    return Status(Status::IOError, "Error removing segment " + path_ + " - " + gone.String());
  }
  if (unlinked != nullptr) *unlinked = true;
  Status s = owner_->dir_->Sync();
  if (!s.ok()) {
    return Status(Status::IOError,
                  "Failed to sync WAL directory after removing " + path_ + " : " + s.String());
  }
  return Status();
}

uint64_t WALSegment::DiskUsage() const { return std::max(FlushOffset(), allocatedSize_); }

Status WALSegment::CheckLinked() const {
  // Asked through the engine's file system and compared with the file the
  // log writes: ::stat of the path refused every commit on a host's own
  // file system and passed a segment replaced under the same name.
  const auto gone = [this](const std::string& why) {
    return Status(Status::IOError,
                  "WAL segment " + path_ + " is no longer in the log directory (" + why + ")");
  };
  std::unique_ptr<File> named = fs_.fileConstructor(path_);
  if (named == nullptr) return gone("the file system made no file for the path");
  FileIdentitySource* own = file_ != nullptr ? IdentitySourceOf(*file_) : nullptr;
  FileIdentitySource* other = own != nullptr ? IdentitySourceOf(*named) : nullptr;
  if (other != nullptr) {
    FileIdentity ownId, otherId;
    Status s = other->GetIdentity(otherId);
    if (!s.ok()) return gone(s.String());
    s = own->GetIdentity(ownId);
    if (!s.ok()) return s;
    if (ownId == otherId) return Status();
    return gone(fmt::format("its name is another file's: device {} inode {}, not {} {}",
                            otherId.device, otherId.inode, ownId.device, ownId.inode));
  }
  // Without identities, the sizes: the file the log writes has grown by
  // what the log just wrote, a file put in its place has not.
  uint64_t otherSize = 0;
  Status s = named->GetSize(otherSize);
  if (!s.ok()) return gone(s.String());
  if (file_ == nullptr) return Status();
  uint64_t ownSize = 0;
  s = file_->GetSize(ownSize);
  if (!s.ok()) return s;
  if (ownSize == otherSize) return Status();
  return gone(fmt::format("its name is another file's: {} bytes, not {}", otherSize, ownSize));
}

void WALSegment::SetEncryptionKey(std::unique_ptr<DerivedEncryptionKey> key) {
  HD_EXPECTS(key);
  if (!keys_.empty() && *keys_.back() == *key) {
    currentKey_ = keys_.back().get();
    return;
  }
  keys_.push_back(std::move(key));
  currentKey_ = keys_.back().get();
}

bool WALSegment::Encrypts() const {
  return currentKey_ && currentKey_->getCipher() != hd::crypto::Cipher::None;
}

std::string WALSegment::GetEncryptionKeyId() const {
  return currentKey_ ? std::string(currentKey_->getId()) : std::string();
}

std::string WALSegment::GetLastEncryptionKeyId() const {
  return keys_.empty() ? std::string() : std::string(keys_.back()->getId());
}

std::string SegmentStartRecordText(const WALOffset& previousEnd) {
  nlohmann::json j;
  j["segmentStart"] = previousEnd.EncodeJSON();
  return j.dump();
}

bool ParseSegmentStartRecord(const Slice& payload, WALOffset& previousEnd) {
  const nlohmann::json j =
      nlohmann::json::parse(payload.data(), payload.data() + payload.size(), nullptr, false);
  if (!j.is_object() || !j.contains("segmentStart")) return false;
  try {
    previousEnd.DecodeJSON(j["segmentStart"]);
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  return true;
}

}  // namespace larch
