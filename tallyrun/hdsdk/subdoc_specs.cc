#include "hdsdk/subdoc_specs.h"

#include <nlohmann/json.hpp>

namespace hdsdk {

namespace {

LookupInSpec Lookup(uint8_t op, const std::string& path, const LookupInSpecOptions* opts) {
  return LookupInSpec{op, path, opts && opts->IsXattr};
}

MutateInSpec Mutate(uint8_t op, const std::string& path, const nlohmann::json* value,
                    bool create_path, bool is_xattr, bool multi) {
  MutateInSpec spec;
  spec.op = op;
  spec.path = path;
  spec.createPath = create_path;
  spec.isXattr = is_xattr;
  spec.multiValue = multi;
  if (value) spec.value = std::make_shared<const nlohmann::json>(*value);
  return spec;
}

MutateInSpec Plain(uint8_t op, const std::string& path, const nlohmann::json* value,
                   const MutateInSpecOptions* opts) {
  return Mutate(op, path, value, opts && opts->CreatePath, opts && opts->IsXattr, false);
}

MutateInSpec Array(uint8_t op, const std::string& path, const nlohmann::json* value,
                   const ArraySpecOptions* opts) {
  return Mutate(op, path, value, opts && opts->CreatePath, opts && opts->IsXattr,
                opts && opts->HasMultiple);
}

}  // namespace

LookupInSpec GetSpec(const std::string& path, const LookupInSpecOptions* opts) {
  return Lookup(kSubdocOpGet, path, opts);
}
LookupInSpec ExistsSpec(const std::string& path, const LookupInSpecOptions* opts) {
  return Lookup(kSubdocOpExists, path, opts);
}
LookupInSpec CountSpec(const std::string& path, const LookupInSpecOptions* opts) {
  return Lookup(kSubdocOpGetCount, path, opts);
}

MutateInSpec InsertSpec(const std::string& path, const nlohmann::json* value,
                        const MutateInSpecOptions* opts) {
  return Plain(kSubdocOpDictAdd, path, value, opts);
}
MutateInSpec UpsertSpec(const std::string& path, const nlohmann::json* value,
                        const MutateInSpecOptions* opts) {
  return Plain(kSubdocOpDictSet, path, value, opts);
}
MutateInSpec ReplaceSpec(const std::string& path, const nlohmann::json* value,
                         const MutateInSpecOptions* opts) {
  return Plain(kSubdocOpReplace, path, value, opts);
}
MutateInSpec RemoveSpec(const std::string& path, const MutateInSpecOptions* opts) {
  return Plain(kSubdocOpDelete, path, nullptr, opts);
}
MutateInSpec ArrayAppendSpec(const std::string& path, const nlohmann::json* value,
                             const ArraySpecOptions* opts) {
  return Array(kSubdocOpArrayPushLast, path, value, opts);
}
MutateInSpec ArrayPrependSpec(const std::string& path, const nlohmann::json* value,
                              const ArraySpecOptions* opts) {
  return Array(kSubdocOpArrayPushFirst, path, value, opts);
}
MutateInSpec ArrayInsertSpec(const std::string& path, const nlohmann::json* value,
                             const ArraySpecOptions* opts) {
  return Array(kSubdocOpArrayInsert, path, value, opts);
}
MutateInSpec ArrayAddUniqueSpec(const std::string& path, const nlohmann::json* value,
                                const ArraySpecOptions* opts) {
  return Array(kSubdocOpArrayAddUnique, path, value, opts);
}

MutateInSpec WithMacro(MutateInSpec spec, MutationMacro macro) {
  spec.value.reset();
  spec.macro = std::move(macro);
  return spec;
}

}  // namespace hdsdk
