#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

// The paths of a sub-document lookup or mutation, as the application names
// them. Opcodes are the wire protocol's.
namespace hdsdk {

inline constexpr uint8_t kSubdocOpGetDoc = 0x00;
inline constexpr uint8_t kSubdocOpSetDoc = 0x01;
inline constexpr uint8_t kSubdocOpAddDoc = 0x02;
inline constexpr uint8_t kSubdocOpDeleteDoc = 0x04;
inline constexpr uint8_t kSubdocOpGet = 0xc5;
inline constexpr uint8_t kSubdocOpExists = 0xc6;
inline constexpr uint8_t kSubdocOpDictAdd = 0xc7;
inline constexpr uint8_t kSubdocOpDictSet = 0xc8;
inline constexpr uint8_t kSubdocOpDelete = 0xc9;
inline constexpr uint8_t kSubdocOpReplace = 0xca;
inline constexpr uint8_t kSubdocOpArrayPushLast = 0xcb;
inline constexpr uint8_t kSubdocOpArrayPushFirst = 0xcc;
inline constexpr uint8_t kSubdocOpArrayInsert = 0xcd;
inline constexpr uint8_t kSubdocOpArrayAddUnique = 0xce;
inline constexpr uint8_t kSubdocOpCounter = 0xcf;
inline constexpr uint8_t kSubdocOpGetCount = 0xd2;

// A value the server fills in itself ("${Mutation.CAS}", ...); always an
// extended attribute.
struct MutationMacro {
  std::string text;
};

struct LookupInSpec {
  uint8_t op = 0;
  std::string path;
  bool isXattr = false;
};

struct MutateInSpec {
  uint8_t op = 0;
  bool createPath = false;
  bool isXattr = false;
  std::string path;
  std::shared_ptr<const nlohmann::json> value;  // null: no value
  std::optional<MutationMacro> macro;           // sent instead of value
  bool multiValue = false;                      // value is an array of elements
};

struct LookupInSpecOptions {
  bool IsXattr = false;
};
struct MutateInSpecOptions {
  bool CreatePath = false;
  bool IsXattr = false;
};
struct ArraySpecOptions {
  bool CreatePath = false;
  bool IsXattr = false;
  bool HasMultiple = false;  // the value's elements are added one by one
};

// An empty path reads the whole document. `opts` may be null here and below.
LookupInSpec GetSpec(const std::string& path, const LookupInSpecOptions* opts = nullptr);
LookupInSpec ExistsSpec(const std::string& path, const LookupInSpecOptions* opts = nullptr);
LookupInSpec CountSpec(const std::string& path, const LookupInSpecOptions* opts = nullptr);

// A null `value` sends the JSON null.
MutateInSpec InsertSpec(const std::string& path, const nlohmann::json* value,
                        const MutateInSpecOptions* opts = nullptr);
MutateInSpec UpsertSpec(const std::string& path, const nlohmann::json* value,
                        const MutateInSpecOptions* opts = nullptr);
MutateInSpec ReplaceSpec(const std::string& path, const nlohmann::json* value,
                         const MutateInSpecOptions* opts = nullptr);
MutateInSpec RemoveSpec(const std::string& path, const MutateInSpecOptions* opts = nullptr);
MutateInSpec ArrayAppendSpec(const std::string& path, const nlohmann::json* value,
                             const ArraySpecOptions* opts = nullptr);
MutateInSpec ArrayPrependSpec(const std::string& path, const nlohmann::json* value,
                              const ArraySpecOptions* opts = nullptr);
MutateInSpec ArrayInsertSpec(const std::string& path, const nlohmann::json* value,
                             const ArraySpecOptions* opts = nullptr);
MutateInSpec ArrayAddUniqueSpec(const std::string& path, const nlohmann::json* value,
                                const ArraySpecOptions* opts = nullptr);
// `spec` with the macro in place of its value.
MutateInSpec WithMacro(MutateInSpec spec, MutationMacro macro);

}  // namespace hdsdk
