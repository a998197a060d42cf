#include "kvmeta/collection_key.h"

#include <stdexcept>

#include "kvmeta/doc_key.h"
#include "kvmeta/unsigned_leb128.h"

namespace larch::kvmeta {

std::string BuildCollectionKey(std::string_view name, const std::string& collectionId,
                               uint32_t namespaceNumber) {
  std::string out;
  if (namespaceNumber != 0) out += unsigned_leb128<uint32_t>::encode(namespaceNumber);
  if (namespaceNumber == 1) {
    if (name == "_scope") out.push_back('\x01');
    if (name == "_collection") out.push_back('\x00');
  }
  const uint32_t id =
      collectionId.empty() ? 0 : static_cast<uint32_t>(std::stoull(collectionId, nullptr, 10));
  if (id >= 2 && id <= 7) {
    throw std::invalid_argument("CollectionID: invalid value:" + std::to_string(id));
  }
  return out + makeCollectionPrefixedKey(id, name);
}

}  // namespace larch::kvmeta
