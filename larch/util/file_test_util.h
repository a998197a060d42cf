#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace larch {

// A fresh directory per test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "larch-file-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& contents) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace larch

#include <memory>
#include <vector>

#include "util/basic_file.h"

namespace larch {

// A BasicFile that records the calls the writers make and can be told to
// fail one of them.
struct FileLog {
  struct Write {
    int64_t offset;
    uint64_t length;
  };
  std::vector<Write> writes;
  std::vector<uint64_t> preallocations;
  std::vector<uint64_t> truncations;
  int syncs = 0;
  int failWriteAt = -1;  // index into writes
  int failSyncAt = -1;
  bool failRead = false;
  int64_t alignmentOverride = 0;  // pretend DirectIO alignment
};

class RecordingFile : public BasicFile {
 public:
  RecordingFile(const std::string& path, std::shared_ptr<FileLog> log)
      : BasicFile(path), log_(std::move(log)) {}

  Status Write(int64_t offset, const char* data, uint64_t length) override {
    log_->writes.push_back({offset, length});
    if (static_cast<int>(log_->writes.size()) - 1 == log_->failWriteAt) {
      return Status(Status::DiskFull, "injected write failure");
    }
    return BasicFile::Write(offset, data, length);
  }
  Status Sync() override {
    if (log_->syncs++ == log_->failSyncAt) return Status(Status::IOError, "injected sync failure");
    return BasicFile::Sync();
  }
  Status Read(int64_t offset, uint64_t length, char* buffer, uint64_t* bytesRead) override {
    if (log_->failRead) return Status(Status::IOError, "injected read failure");
    return BasicFile::Read(offset, length, buffer, bytesRead);
  }
  Status Preallocate(uint64_t size, bool keepSize) override {
    log_->preallocations.push_back(size);
    return BasicFile::Preallocate(size, keepSize);
  }
  Status Truncate(uint64_t size) override {
    log_->truncations.push_back(size);
    return BasicFile::Truncate(size);
  }
  uint64_t GetAlignment() override {
    return log_->alignmentOverride ? log_->alignmentOverride : BasicFile::GetAlignment();
  }

 private:
  std::shared_ptr<FileLog> log_;
};

inline FileSystem::FileConstructor RecordingConstructor(std::shared_ptr<FileLog> log) {
  return [log](const std::string& path) { return std::make_unique<RecordingFile>(path, log); };
}

// The source tree that holds `relativePath`: HD_SOURCE_DIR when ctest set
// it, else the nearest directory above the test binary that holds the
// path, so that a test binary also runs on its own. Empty when neither.
inline std::string FindSourceDir(const std::string& relativePath) {
  namespace fs = std::filesystem;
  if (const char* root = std::getenv("HD_SOURCE_DIR"); root != nullptr && *root != '\0') {
    return root;
  }
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  for (fs::path dir = exe.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (fs::exists(dir / relativePath, ec)) return dir.string();
    if (dir == dir.root_path()) break;
  }
  return "";
}

}  // namespace larch
