#include "kvmeta/meta_fields.h"

#include <string_view>

#include "kvmeta/doc_meta.h"

namespace larch::kvmeta {

namespace {

DocMeta Read(const Slice& meta) {
  return DocMeta::Decode(std::string_view(meta.data(), meta.size()));
}

}  // namespace

uint64_t DataRecovery::SeqnoFromMeta(const Slice& meta) { return Read(meta).bySeqno; }
uint64_t DataRecovery::ValueSizeFromMeta(const Slice& meta) { return Read(meta).valueSize; }
bool DataRecovery::IsDeletedFromMeta(const Slice& meta) { return Read(meta).isDeleted(); }
uint32_t DataRecovery::ExptimeFromMeta(const Slice& meta) { return Read(meta).exptime; }
uint64_t DataRecovery::CasFromMeta(const Slice& meta) { return Read(meta).cas; }

}  // namespace larch::kvmeta
