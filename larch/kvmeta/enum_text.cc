#include "kvmeta/enum_text.h"

#include <stdexcept>

#include "platform/hex.h"

namespace larch::kvmeta {

std::string to_string(DocumentState s) {
  switch (s) {
    case DocumentState::Alive:
      return "DocumentState::Alive";
    case DocumentState::Deleted:
      return "DocumentState::Deleted";
  }
  return "Invalid DocumentState";
}

std::string to_string(DeleteSource s) {
  switch (s) {
    case DeleteSource::Explicit:
      return "Explicit";
    case DeleteSource::TTL:
      return "TTL";
  }
  return "Invalid DeleteSource";
}

std::string to_string(DocStateFilter f) {
  switch (f) {
    case DocStateFilter::Alive:
      return "Alive";
    case DocStateFilter::Deleted:
      return "Deleted";
    case DocStateFilter::AliveOrDeleted:
      return "Alive|Deleted";
  }
  return "Invalid DocStateFilter:" + std::to_string(static_cast<unsigned>(f));
}

std::string to_string(StoreSemantics s) {
  switch (s) {
    case StoreSemantics::Add:
      return "Add";
    case StoreSemantics::Set:
      return "Set";
    case StoreSemantics::Replace:
      return "Replace";
    case StoreSemantics::CAS:
      return "CAS";
  }
  return "to_string(StoreSemantics semantics): Invalid semantics: " +
         std::to_string(static_cast<int32_t>(s));
}

std::string to_string(ConnectionPriority p) {
  switch (p) {
    case ConnectionPriority::High:
      return "High";
    case ConnectionPriority::Medium:
      return "Medium";
    case ConnectionPriority::Low:
      return "Low";
  }
  throw std::invalid_argument("Invalid ConnectionPriority: " +
                              std::to_string(static_cast<unsigned>(p)));
}

std::string to_string(EngineParamCategory c) {
  switch (c) {
    case EngineParamCategory::Flush:
      return "Flush";
    case EngineParamCategory::Checkpoint:
      return "Checkpoint";
    case EngineParamCategory::DCP:
      return "DCP";
    case EngineParamCategory::VBucket:
      return "VBucket";
  }
  throw std::invalid_argument("to_string(EngineParamCategory): Invalid value: " +
                              std::to_string(static_cast<int32_t>(c)));
}

std::ostream& operator<<(std::ostream& os, DocumentState s) { return os << to_string(s); }
std::ostream& operator<<(std::ostream& os, DocStateFilter f) { return os << to_string(f); }
std::ostream& operator<<(std::ostream& os, StoreSemantics s) { return os << to_string(s); }
std::ostream& operator<<(std::ostream& os, ConnectionPriority p) { return os << to_string(p); }
std::ostream& operator<<(std::ostream& os, EngineParamCategory c) { return os << to_string(c); }

std::ostream& operator<<(std::ostream& os, Hex64 h) { return os << hd::to_hex(h.value); }

}  // namespace larch::kvmeta
