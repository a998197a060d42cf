#include "util/file_system.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "platform/dirutils.h"
#include "platform/sysinfo.h"
#include "util/basic_file.h"

namespace larch {
namespace {

constexpr Status::Code kErrnoCodes[39] = {
    Status::OK,      Status::NoAccess,    Status::NotFound, Status::IOError,  Status::IOError,
    Status::IOError, Status::IOError,     Status::IOError,  Status::IOError,  Status::Invalid,
    Status::IOError, Status::TransientIO, Status::IOError,  Status::NoAccess, Status::Invalid,
    Status::IOError, Status::IOError,     Status::IOError,  Status::IOError,  Status::IOError,
    Status::IOError, Status::IOError,     Status::Invalid,  Status::IOError,  Status::TransientIO,
    Status::IOError, Status::IOError,     Status::IOError,  Status::DiskFull, Status::IOError,
    Status::IOError, Status::IOError,     Status::IOError,  Status::IOError,  Status::IOError,
    Status::IOError, Status::IOError,     Status::IOError,  Status::Invalid,
};

}  // namespace

FileSystem::FileSystem(const FileSystem&) = default;
FileSystem::~FileSystem() = default;

Status FileSystem::RemoveAll(const std::string& path, bool blocking) const {
  return removeAll(path, blocking, nullptr);
}

bool FileSystem::IsUninitialized() const {
  return !fileConstructor || !directoryConstructor || !removeAll || !rename || !link;
}

std::string ParentPath(const std::string& path) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

Status::Code ErrnoToCode(int errorNumber) {
  if (errorNumber < 0 || errorNumber > 38) return Status::IOError;
  return kErrnoCodes[errorNumber];
}

std::string ClosestNonEmptyParent(const std::string& path) {
  std::string current = path;
  for (int i = 0; i < 10; ++i) {
    std::string parent = ParentPath(current);
    struct stat st;
    if (::stat(current.c_str(), &st) == 0 || parent == current) return parent;
    current = parent;
  }
  return path;
}

namespace {

Status MakeFileStatus(Status::Code code, const std::string& path, const std::string& message,
                      int64_t offset, uint64_t length, int errorNumber,
                      const std::string& errorText) {
  std::ostringstream os;
  if (!path.empty()) os << "path:" << path << "  ";
  if (!message.empty()) os << "msg:" << message << "  ";
  if (errorNumber != 0) {
    os << "error:" << errorText << ". ";
    if (errorNumber == ENOENT) {
      os << "Closest non-empty parent directory:" << ClosestNonEmptyParent(path) << " ";
    }
  }
  if (offset >= 0) os << " offset:" << offset << " len:" << length;
  return Status(code, os.str());
}

}  // namespace

Status ErrnoToStatus(const std::string& path, const std::string& message, int64_t offset,
                     uint64_t length, int errorNumber, const std::string& errorText) {
  Status::Code code = ErrnoToCode(errorNumber);
  if (code == Status::OK) return Status();
  return MakeFileStatus(code, path, message, offset, length, errorNumber, errorText);
}

Status FileFailure(Status::Code code, const std::string& path, const std::string& message,
                   int64_t offset, uint64_t length) {
  return MakeFileStatus(code, path, message, offset, length, 0, "");
}

Status LastErrorToStatus(const std::string& path, const std::string& message, int64_t offset,
                         uint64_t length) {
  int err = errno;
  return ErrnoToStatus(path, message, offset, length, err, hd_strerror(err));
}

Status FileErrorToStatus(File& file, const std::string& message, int64_t offset, uint64_t length) {
  int err = errno;
  return ErrnoToStatus(file.Path(), message, offset, length, err, hd_strerror(err));
}

Status ErrorCodeToStatus(const std::string& path, const std::string& message,
                         std::error_code code) {
  return ErrnoToStatus(path, message, -1, 0, code.value(), code.message());
}

namespace {

// A platform listing with its errors, thrown or returned, as one status.
template <typename List>
std::pair<std::vector<std::string>, Status> Listing(const std::string& dir,
                                                    const std::string& message, List list) {
  std::error_code ec;
  std::vector<std::string> paths;
  try {
    paths = list(ec);
  } catch (const std::filesystem::filesystem_error& e) {
    ec = e.code();
  }
  if (ec) return {{}, ErrorCodeToStatus(dir, message, ec)};
  return {std::move(paths), Status()};
}

}  // namespace

std::pair<std::vector<std::string>, Status> FindFilesWithPrefix(const std::string& dir,
                                                                const std::string& prefix) {
  return Listing(dir, "Could not find files with prefix " + prefix,
                 [&](std::error_code& ec) { return hd::io::findFilesWithPrefix(dir, prefix, ec); });
}

std::pair<std::vector<std::string>, Status> FindFilesContaining(const std::string& dir,
                                                                const std::string& text) {
  return Listing(dir, "hd::io::findFilesContaining failed",
                 [&](std::error_code& ec) { return hd::io::findFilesContaining(dir, text, ec); });
}

Status FileExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return Status();
  return LastErrorToStatus(path, "", -1, 0);
}

Status PathExists(const FileSystem& fs, const std::string& path) {
  std::unique_ptr<File> file = fs.fileConstructor(path);
  if (file == nullptr) {
    return Status(Status::NotFound, "the file system made no file object for " + path);
  }
  uint64_t size = 0;
  return file->GetSize(size);
}

Status CheckSystemSeesPath(const FileSystem& fs, const std::string& path, const std::string& what) {
  const auto refuse = [&](const std::string& why) {
    return Status(Status::Invalid,
                  what + " " + path + " that the engine's file system holds " + why +
                      "; the engine lists directories and locks files through the system's "
                      "paths, so a host's file system must keep every file at its own path");
  };
  Status seen = FileExists(path);
  if (seen.code() == Status::NotFound) return refuse("is not at that path to the system");
  if (!seen.ok()) return seen;
  std::unique_ptr<File> named = fs.fileConstructor(path);
  FileIdentitySource* source = named != nullptr ? IdentitySourceOf(*named) : nullptr;
  if (source == nullptr) return Status();
  FileIdentity held, system;
  Status s = source->GetIdentity(held);
  if (!s.ok()) return s;
  BasicFile atPath(path);
  s = atPath.GetIdentity(system);
  if (!s.ok()) return s;
  if (held == system) return Status();
  return refuse("is another file than the system's at that path");
}

Status RemovePath(const std::string& path) {
  Status exists = FileExists(path);
  if (exists.code() == Status::NotFound) return Status();
  if (!exists.ok()) return exists;
  // The error comes from the exception itself, never from whatever errno
  // happens to hold afterwards.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) {
    return ErrnoToStatus(path, ec.message(), -1, 0, ec.value() != 0 ? ec.value() : EIO,
                         ec.message());
  }
  return Status();
}

Status MakeDirectories(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec && !std::filesystem::is_directory(path)) {
    return Status(Status::IOError, "Unable to create directory: " + path + " - " + ec.message());
  }
  return Status();
}

std::pair<std::string, Status> SafePathJoin(const std::string& dir, const std::string& name) {
  std::filesystem::path p(name);
  if (name.empty() || p.is_absolute()) {
    return {"", Status(Status::Invalid, "Invalid path component '" + name + "'")};
  }
  for (const auto& part : p) {
    if (part == "..") {
      return {"", Status(Status::Invalid, "Path '" + name + "' escapes " + dir)};
    }
  }
  return {dir + "/" + name, Status()};
}

}  // namespace larch
