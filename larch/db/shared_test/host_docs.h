// The documents and configuration the host tests and their crash writer
// share: metadata is the seqno in decimal, documents are "k<vbid>-<n>".

#ifndef LARCH_DB_SHARED_TEST_HOST_DOCS_H_
#define LARCH_DB_SHARED_TEST_HOST_DOCS_H_

#include <string>
#include <vector>

#include "db/larch.h"
#include "db/larch_config.h"

namespace larch_host {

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
