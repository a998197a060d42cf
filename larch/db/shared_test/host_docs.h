// The documents and configuration the host tests and their crash writer
// share: metadata is the seqno in decimal, documents are "k<vbid>-<n>".

#ifndef LARCH_DB_SHARED_TEST_HOST_DOCS_H_
#define LARCH_DB_SHARED_TEST_HOST_DOCS_H_

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "db/larch.h"
#include "db/larch_config.h"

namespace larch_host {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "larch-host-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The names of the entries added, removed or changed between two listings
// of names and contents.
inline std::string Changed(const std::map<std::string, std::string>& a,
                           const std::map<std::string, std::string>& b) {
  std::string out;
  for (const auto& [name, bytes] : a) {
    auto it = b.find(name);
    if (it == b.end()) out += "-" + name + " ";
    if (it != b.end() && it->second != bytes) out += name + " ";
  }
  for (const auto& [name, bytes] : b) {
    if (a.count(name) == 0) out += "+" + name + " ";
  }
  return out;
}

inline larch::Larch::Config HostConfig(const std::string& path) {
  larch::Larch::Config c;
  c.Path = path;
  c.LogLevel = "critical";
  c.MaxKVStores = 64;
  c.GetSeqnoFromMeta = [](const larch::Slice& meta) { return std::stoull(meta.ToString()); };
  return c;
}

inline std::string Key(int vbid, int n) {
  return "k" + std::to_string(vbid) + "-" + std::to_string(n);
}
inline std::string Value(int vbid, int n) {
  return "value of " + Key(vbid, n) + std::string(40, 'x');
}

// Writes `perStore` documents to each of `stores` vbuckets in batches of
// 100; the seqno of document n is n + 1.
inline larch::Status WriteHostDocs(larch::Larch& db, int stores, int perStore, int firstDoc = 0) {
  std::vector<std::string> keys(100), metas(100), values(100);
  for (int first = firstDoc; first < firstDoc + perStore; first += 100) {
    for (int vb = 0; vb < stores; ++vb) {
      std::vector<larch::Larch::WriteOperation> ops;
      for (int i = 0; i < 100 && first + i < firstDoc + perStore; ++i) {
        const int n = first + i;
        keys[i] = Key(vb, n);
        metas[i] = std::to_string(n + 1);
        values[i] = Value(vb, n);
        larch::Larch::WriteOperation op;
        op.key = keys[i];
        op.meta = metas[i];
        op.value = values[i];
        ops.push_back(op);
      }
      larch::Status s = db.WriteDocs(uint16_t(vb), ops, 1);
      if (!s.ok()) return s;
    }
  }
  return larch::Status();
}

}  // namespace larch_host

#endif  // LARCH_DB_SHARED_TEST_HOST_DOCS_H_
