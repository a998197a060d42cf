#pragma once

// What a clone made: every hard-linked file with its size, relative to the
// clone's root, and the encryption keys needed to read them.

#include <cstdint>
#include <iosfwd>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <string>

#include "platform/export.h"

namespace larch {

struct CloneManifest {
  // Byte-wise order, a path before every longer path it is a prefix of.
  struct KeyLess {
    bool operator()(const std::string& a, const std::string& b) const { return a < b; }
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

// {"EncryptionKeyIDs": [ids...], "Files": null or [{"FilePath", "Size"}...]}.
LARCH_EXPORT nlohmann::json CloneManifestToJSON(const CloneManifest& manifest);
// The JSON form: compact at field width 0, else indented by the width (at
// most kMaxJSONIndent, see util/json_utils.h) with the fill character; the
// width is reset.
LARCH_EXPORT std::ostream& operator<<(std::ostream& out, const CloneManifest& manifest);

}  // namespace larch
