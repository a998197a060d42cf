#include "util/checksummed_file.h"

#include <cstring>

#include "platform/crc32c.h"

namespace larch {
namespace {

void PutFixed32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

uint32_t GetFixed32(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i)
    v |= static_cast<uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

std::pair<std::string, Status> ReadWholeFile(const FileSystem::FileConstructor& ctor,
                                             const std::string& path) {
  std::unique_ptr<File> file = ctor(path);
  Status s = file->Open(OpenMode::ReadOnly);
  if (!s.ok()) return {"", s};
  uint64_t size = 0;
  s = file->GetSize(size);
  std::string bytes;
  if (s.ok()) {
    bytes.resize(size);
    s = file->Read(0, size, bytes.data(), nullptr);
  }
  (void)file->Close();
  if (!s.ok()) return {"", s};
  return {std::move(bytes), Status()};
}

// Makes a rename durable: the entry lives in the parent directory.
Status SyncParentDirectory(const FileSystem& fs, const std::string& path) {
  std::unique_ptr<Directory> dir = fs.directoryConstructor(ParentPath(path));
  Status s = dir->Open(DirectoryMode::ReadOnly);
  if (!s.ok()) return s;
  return dir->Sync();
}

// "File '<path>'<what>", built by appending (GCC 12 warns falsely about
// chained operator+ here).
Status FileCorruption(const std::string& path, const char* what) {
  std::string message = "File '";
  message.append(path).append("'").append(what);
  return Status(Status::Corruption, message);
}

}  // namespace

std::pair<uint32_t, bool> GetChecksumTrailer(const Slice& bytes) {
  if (bytes.size() < kChecksumTrailerSize ||
      std::memcmp(bytes.data() + bytes.size() - 8, kChecksumMagic, 8) != 0) {
    return {0, false};
  }
  return {GetFixed32(bytes.data() + bytes.size() - kChecksumTrailerSize), true};
}

std::pair<uint64_t, Status> WriteChecksummedFile(const FileSystem& fs, const std::string& path,
                                                 const Slice& data, bool viaTemporary,
                                                 bool withChecksum) {
  const std::string target = viaTemporary ? path + ".tmp" : path;
  std::unique_ptr<File> file = fs.fileConstructor(target);
  Status s = file->Open(OpenMode::WriteOnly | OpenMode::Create | OpenMode::Truncate);
  if (!s.ok()) return {0, s};
  uint64_t written = 0;
  s = file->Write(0, data.data(), data.size());
  if (s.ok()) written = data.size();
  if (s.ok() && withChecksum) {
    char trailer[kChecksumTrailerSize];
    PutFixed32(trailer, hd::crc32c(data.data(), data.size(), 0));
    std::memcpy(trailer + 4, kChecksumMagic, 8);
    s = file->Write(static_cast<int64_t>(data.size()), trailer, sizeof(trailer));
    if (s.ok()) written += sizeof(trailer);
  }
  if (s.ok()) s = file->Sync();
  (void)file->Close();
  if (s.ok() && viaTemporary) {
    s = fs.rename(target, path);
    if (s.ok()) return {written, SyncParentDirectory(fs, path)};
  }
  if (!s.ok()) (void)fs.RemoveAll(target, true);
  return {written, s};
}

std::pair<std::string, Status> ReadChecksummedFile(const FileSystem::FileConstructor& ctor,
                                                   const std::string& path, bool requireChecksum) {
  auto [bytes, s] = ReadWholeFile(ctor, path);
  if (!s.ok()) return {"", s};
  auto [crc, present] = GetChecksumTrailer(bytes);
  if (present) {
    const uint64_t n = bytes.size() - kChecksumTrailerSize;
    if (requireChecksum && hd::crc32c(bytes.data(), n, 0) != crc) {
      return {"", FileCorruption(path, " crc mismatch")};
    }
    bytes.resize(n);
    return {std::move(bytes), Status()};
  }
  if (requireChecksum) {
    return {"", FileCorruption(path, " has no checksum.")};
  }
  return {std::move(bytes), Status()};
}

std::pair<bool, Status> VerifyChecksummedFile(const FileSystem::FileConstructor& ctor,
                                              const std::string& path) {
  auto [bytes, s] = ReadWholeFile(ctor, path);
  // A file that could not be read is not known to be valid.
  if (!s.ok()) return {false, s};
  auto [crc, present] = GetChecksumTrailer(bytes);
  return {present && hd::crc32c(bytes.data(), bytes.size() - kChecksumTrailerSize, 0) == crc,
          Status()};
}

}  // namespace larch
