#pragma once

// A host's file system that keeps some of the engine's files elsewhere, for
// the tests of what the engine does with one. Header-only and built on the
// exported file-system interface alone, so host tests use it too.

#include <memory>
#include <string>
#include <utility>

#include "util/file_interface.h"

namespace larch {

// Where `inner` keeps `path`: at the same place below `to` when the path is
// `from` or below it, else at the path itself.
inline std::string RedirectedPath(const std::string& from, const std::string& to,
                                  const std::string& path) {
  if (path.compare(0, from.size(), from) != 0) return path;
  if (path.size() > from.size() && path[from.size()] != '/') return path;
  return to + path.substr(from.size());
}

// The directory below `to`, and, when it is kept, the one at its own path.
class RedirectedDirectory : public Directory {
 public:
  RedirectedDirectory(std::unique_ptr<Directory> kept, std::unique_ptr<Directory> own)
      : kept_(std::move(kept)), own_(std::move(own)) {}
  Status Open(DirectoryMode mode) override {
    if (own_ != nullptr) {
      Status s = own_->Open(mode);
      if (!s.ok()) return s;
    }
    return kept_->Open(mode);
  }
  Status Sync() override { return kept_->Sync(); }

 private:
  std::unique_ptr<Directory> kept_;
  std::unique_ptr<Directory> own_;
};

// `inner` with every file at or below `from` kept below `to` instead. With
// `keepOwnDirectories` its directory constructor makes the directory at its
// own path too (a host that keeps the directories but not their files).
inline FileSystem RedirectedFileSystem(const FileSystem& inner, const std::string& from,
                                       const std::string& to, bool keepOwnDirectories) {
  auto at = [from, to](const std::string& path) { return RedirectedPath(from, to, path); };
  return FileSystem(
      [at, f = inner.fileConstructor](const std::string& path) { return f(at(path)); },
      [at, d = inner.directoryConstructor,
       keepOwnDirectories](const std::string& path) -> std::unique_ptr<Directory> {
        const std::string kept = at(path);
        std::unique_ptr<Directory> own;
        if (keepOwnDirectories && kept != path) own = d(path);
        return std::make_unique<RedirectedDirectory>(d(kept), std::move(own));
      },
      [at, r = inner.removeAll](const std::string& path, bool blocking,
                                std::function<void(Status)> done) {
        return r(at(path), blocking, std::move(done));
      },
      [at, rn = inner.rename](const std::string& a, const std::string& b) {
        return rn(at(a), at(b));
      },
      [at, l = inner.link](const std::string& a, const std::string& b) { return l(at(a), at(b)); });
}

}  // namespace larch
