#pragma once

#include <memory>
#include <string>

#include "util/file_system.h"
#include "util/managed_file.h"

namespace larch {

// A directory reached through a managed file, so its descriptor lives in the
// open-file cache; a sync is a data sync of that descriptor, opened on
// first use.
class BasicDirectory : public Directory {
 public:
  BasicDirectory(const FileSystem::FileConstructor& ctor, const std::string& path);
  Status Open(DirectoryMode mode) override;
  Status Sync() override { return file_.Sync(); }

 protected:
  ManagedFile file_;
};

// Opens only existing directories, read-only.
class ReadOnlyDirectory : public BasicDirectory {
 public:
  using BasicDirectory::BasicDirectory;
  Status Open(DirectoryMode mode) override;
};

std::unique_ptr<Directory> DefaultDirectoryConstructor(const std::string& path);
std::unique_ptr<Directory> ReadOnlyDirectoryConstructor(const std::string& path);

}  // namespace larch
