#include "util/file_system.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <type_traits>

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

// The status of `call`, or of what it threw.
template <typename Call>
auto Answered(Call&& call) noexcept -> decltype(call()) {
  try {
    return call();
  } catch (...) {
    if constexpr (std::is_same_v<decltype(call()), Status>) {
      return CurrentExceptionStatus();
    } else {
      return {CurrentExceptionStatus(), {}};
    }
  }
}

// A file of AnsweringThrows: `inner`, or, when its constructor threw, none
// and the Status every operation answers.
class AnsweringFile final : public File, public FileIdentitySource {
 public:
  AnsweringFile(std::unique_ptr<File> inner, std::string path, Status made)
      : inner(std::move(inner)), path(std::move(path)), made(std::move(made)) {}

  Status Open(uint32_t m) override {
    mode = m;
    return Call([&] { return inner->Open(m); });
  }
  Status GetSize(uint64_t& size) override {
    return Call([&] { return inner->GetSize(size); });
  }
  Status GetModificationTime(int64_t& seconds) override {
    return Call([&] { return inner->GetModificationTime(seconds); });
  }
  Status Read(int64_t offset, uint64_t length, char* buffer, uint64_t* bytesRead) override {
    return Call([&] { return inner->Read(offset, length, buffer, bytesRead); });
  }
  Status Write(int64_t offset, const char* data, uint64_t length) override {
    return Call([&] { return inner->Write(offset, data, length); });
  }
  Status Sync() override {
    return Call([&] { return inner->Sync(); });
  }
  Status Close() override {
    return Call([&] { return inner->Close(); });
  }
  Status Remove(const RemoveAllFn& removeAll) override {
    return Call([&] { return inner->Remove(removeAll); });
  }
  Status Copy(const std::string& destination) override {
    return Call([&] { return inner->Copy(destination); });
  }
  Status Mmap(void*& address) override {
    return Call([&] { return inner->Mmap(address); });
  }
  Status Munmap() override {
    return Call([&] { return inner->Munmap(); });
  }
  void Advise(int hint) override {
    if (inner == nullptr) return;
    try {
      inner->Advise(hint);
    } catch (...) {
    }
  }
  void ReadAhead(uint64_t offset, uint64_t length) override {
    if (inner == nullptr) return;
    try {
      inner->ReadAhead(offset, length);
    } catch (...) {
    }
  }
  Status CachedSize(uint64_t offset, uint64_t length, uint64_t& bytes) override {
    return Call([&] { return inner->CachedSize(offset, length, bytes); });
  }
  uint64_t GetAlignment() override {
    const uint64_t opened = (mode & OpenMode::DirectIO) != 0 ? kDirectIOAlignment : 1;
    if (inner == nullptr) return opened;
    try {
      return inner->GetAlignment();
    } catch (...) {
      return opened;
    }
  }
  Status Preallocate(uint64_t size, bool keepSize) override {
    return Call([&] { return inner->Preallocate(size, keepSize); });
  }
  Status Truncate(uint64_t size) override {
    return Call([&] { return inner->Truncate(size); });
  }
  std::string Path() override {
    if (inner == nullptr) return path;
    try {
      return inner->Path();
    } catch (...) {
      return path;
    }
  }
  Status Lock() override {
    return Call([&] { return inner->Lock(); });
  }
  std::pair<Status, bool> TryLock() override {
    if (inner == nullptr) return {made, false};
    return Answered([&] { return inner->TryLock(); });
  }
  Status Unlock() override {
    return Call([&] { return inner->Unlock(); });
  }
  bool OffersIdentity() override {
    if (inner == nullptr) return false;
    try {
      return IdentitySourceOf(*inner) != nullptr;
    } catch (...) {
      return false;
    }
  }
  Status GetIdentity(FileIdentity& identity) override {
    return Call([&] {
      FileIdentitySource* source = IdentitySourceOf(*inner);
      if (source == nullptr) return Status(Status::Invalid, "the wrapped file offers no identity");
      return source->GetIdentity(identity);
    });
  }

 private:
  template <typename Op>
  Status Call(Op&& op) noexcept {
    if (inner == nullptr) return made;
    return Answered(op);
  }

  const std::unique_ptr<File> inner;
  const std::string path;
  const Status made;
  uint32_t mode = 0;
};

class AnsweringDirectory final : public Directory {
 public:
  AnsweringDirectory(std::unique_ptr<Directory> inner, const std::string&, Status made)
      : inner(std::move(inner)), made(std::move(made)) {}
  Status Open(DirectoryMode mode) override {
    if (inner == nullptr) return made;
    return Answered([&] { return inner->Open(mode); });
  }
  Status Sync() override {
    if (inner == nullptr) return made;
    return Answered([&] { return inner->Sync(); });
  }

 private:
  const std::unique_ptr<Directory> inner;
  const Status made;
};

// The constructor of `Answering` objects over what `ctor` makes.
template <typename Base, typename Answering, typename Constructor>
std::function<std::unique_ptr<Base>(const std::string&)> AnsweringConstructor(Constructor ctor) {
  return [ctor = std::move(ctor)](const std::string& path) -> std::unique_ptr<Base> {
    std::unique_ptr<Base> inner;
    try {
      inner = ctor(path);
    } catch (...) {
      return std::make_unique<Answering>(nullptr, path, CurrentExceptionStatus());
    }
    if (inner == nullptr) return nullptr;
    return std::make_unique<Answering>(std::move(inner), path, Status());
  };
}

}  // namespace

FileSystem AnsweringThrows(const FileSystem& fs) {
  FileSystem out;
  out.fileConstructor = AnsweringConstructor<File, AnsweringFile>(fs.fileConstructor);
  out.directoryConstructor =
      AnsweringConstructor<Directory, AnsweringDirectory>(fs.directoryConstructor);
  out.removeAll = [removeAll = fs.removeAll](const std::string& path, bool blocking,
                                             std::function<void(Status)> done) {
    return Answered([&] { return removeAll(path, blocking, std::move(done)); });
  };
  out.rename = [rename = fs.rename](const std::string& from, const std::string& to) {
    return Answered([&] { return rename(from, to); });
  };
  out.link = [link = fs.link](const std::string& from, const std::string& to) {
    return Answered([&] { return link(from, to); });
  };
  return out;
}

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
