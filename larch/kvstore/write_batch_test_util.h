#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "db/larch.h"

namespace larch {

// Metadata of the tests' documents: the seqno in decimal, space-padded, as
// the tests' GetSeqnoFromMeta reads it back.
inline std::string Meta(uint64_t seqno) {
  std::string m = std::to_string(seqno);
  return std::string(8 - m.size(), ' ') + m;
}

inline uint64_t SeqnoFromTestMeta(const Slice& meta) {
  return meta.empty() ? 0 : std::stoull(meta.ToString());
}

// Owns the bytes of a batch's operations.
class Batch {
 public:
  using Op = Larch::WriteOperation;

  Batch& Add(Op::Type type, std::string key, uint64_t seqno, std::string value = "") {
    keys_.push_back(std::make_unique<std::string>(std::move(key)));
    metas_.push_back(std::make_unique<std::string>(seqno == 0 ? "" : Meta(seqno)));
    values_.push_back(std::make_unique<std::string>(std::move(value)));
    Op op;
    op.type = type;
    op.key = *keys_.back();
    op.meta = *metas_.back();
    op.value = *values_.back();
    ops_.push_back(op);
    return *this;
  }
  std::vector<Op>& ops() { return ops_; }
  const std::vector<Op>& ops() const { return ops_; }

 private:
  std::vector<std::unique_ptr<std::string>> keys_, metas_, values_;
  std::vector<Op> ops_;
};

}  // namespace larch
