#include "util/directory.h"

#include "util/basic_file.h"

namespace larch {

BasicDirectory::BasicDirectory(const FileSystem::FileConstructor& ctor, const std::string& path)
    : file_(
          ctor, [path] { return path; }, nullptr) {}

Status BasicDirectory::Open(DirectoryMode mode) {
  if (mode == DirectoryMode::Create) {
    Status s = MakeDirectories(file_.GetPath());
    if (!s.ok()) return s;
  }
  return file_.Open(OpenMode::ReadOnly);
}

Status ReadOnlyDirectory::Open(DirectoryMode mode) {
  if (mode != DirectoryMode::ReadOnly) {
    return Status(Status::ReadOnly, "ReadOnlyDirectory::Open only supports ReadOnly mode");
  }
  return file_.Open(OpenMode::ReadOnly);
}

std::unique_ptr<Directory> DefaultDirectoryConstructor(const std::string& path) {
  return std::make_unique<BasicDirectory>(DefaultFileConstructor, path);
}

std::unique_ptr<Directory> ReadOnlyDirectoryConstructor(const std::string& path) {
  return std::make_unique<ReadOnlyDirectory>(ReadOnlyFileConstructor, path);
}

}  // namespace larch
