#pragma once

// What a clone made: every hard-linked file with its size, relative to the
// clone's root, and the encryption keys needed to read them.

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace larch {

struct CloneManifest {
  // Greatest path first; of two paths where one is a prefix of the other,
  // the longer comes first.
  struct KeyLess {
    bool operator()(const std::string& a, const std::string& b) const { return a > b; }
  };

  // A path already present keeps its first size.
  void AddFile(const std::string& path, uint64_t size) { files.emplace(path, size); }
  // "unencrypted" and the empty id mean no key and are not recorded.
  void AddEncryptionKeyID(const std::string& id) {
    if (!id.empty() && id != "unencrypted") encryptionKeyIds.insert(id);
  }

  std::map<std::string, uint64_t, KeyLess> files;
  std::set<std::string> encryptionKeyIds;
};

}  // namespace larch
