#pragma once

// The data service's small enumerations of document and connection state,
// with their text forms. DocumentState, DeleteSource, DocStateFilter and
// StoreSemantics give a text for any value; ConnectionPriority and
// EngineParamCategory throw std::invalid_argument for an unknown one.

#include <cstdint>
#include <ostream>
#include <string>

#include "kvmeta/doc_meta.h"

namespace larch::kvmeta {

enum class DocumentState : uint8_t { Alive = 0xF0, Deleted = 0x0F };
using DeleteSource = DocMeta::DeleteSource;
enum class DocStateFilter : uint8_t { Alive = 0xF0, Deleted = 0x0F, AliveOrDeleted = 0xFF };
enum class StoreSemantics : int32_t { Add = 0, Set = 1, Replace = 2, CAS = 3 };
enum class ConnectionPriority : uint8_t { High = 0, Medium = 1, Low = 2 };
enum class EngineParamCategory : int32_t { Flush = 0, Checkpoint = 1, DCP = 2, VBucket = 3 };

std::string to_string(DocumentState s);
std::string to_string(DeleteSource s);
std::string to_string(DocStateFilter f);
std::string to_string(StoreSemantics s);
std::string to_string(ConnectionPriority p);
std::string to_string(EngineParamCategory c);

std::ostream& operator<<(std::ostream& os, DocumentState s);
std::ostream& operator<<(std::ostream& os, DocStateFilter f);
std::ostream& operator<<(std::ostream& os, StoreSemantics s);
// These two throw before writing anything.
std::ostream& operator<<(std::ostream& os, ConnectionPriority p);
std::ostream& operator<<(std::ostream& os, EngineParamCategory c);

// Writes `value` as "0x" and 16 lower-case hex digits.
struct Hex64 {
  uint64_t value;
};
std::ostream& operator<<(std::ostream& os, Hex64 h);

}  // namespace larch::kvmeta
