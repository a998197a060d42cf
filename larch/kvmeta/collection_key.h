#pragma once

// The stored key of a document of the data service: an optional namespace
// prefix (with a marker byte for the system names "_scope" and
// "_collection" of namespace 1), the collection id, then the name.

#include <cstdint>
#include <string>
#include <string_view>

namespace larch::kvmeta {

// `collectionId` is decimal text (empty: 0; read as the standard unsigned
// conversion does, low 32 bits kept). Throws std::invalid_argument "stoull"
// or std::out_of_range "stoull" for bad text, and std::invalid_argument
// "CollectionID: invalid value:<id>" for the reserved ids 2 to 7.
std::string BuildCollectionKey(std::string_view name, const std::string& collectionId,
                               uint32_t namespaceNumber);

}  // namespace larch::kvmeta
