#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "backup/internal/tally_runner/queries/template.h"
#include "backup/internal/tally_runner/queries/timestamp.h"
#include "base/error.h"

namespace queries {

using Duration = std::chrono::nanoseconds;

// One field of a record type: the name templates read it by, the JSON key a
// row carries it under ("" when rows never carry it) and the member itself.
template <typename T>
struct FieldSpec {
  std::string_view name;
  std::string_view json_key;
  std::variant<int64_t T::*, double T::*, std::string T::*, Duration T::*, Timestamp T::*> member;

  FieldValue Get(const T& record) const {
    return std::visit([&](auto m) -> FieldValue { return record.*m; }, member);
  }
};

// Base of the report's record types: templates find a field through the
// type's table, `static std::span<const FieldSpec<T>> Fields()`, and the
// type names itself with `static constexpr std::string_view kTypeName`.
template <typename T>
class Record : public TemplateData {
 public:
  std::optional<FieldValue> Field(std::string_view name) const override {
    for (const FieldSpec<T>& f : T::Fields()) {
      if (f.name == name) return f.Get(static_cast<const T&>(*this));
    }
    return std::nullopt;
  }
  std::string_view TypeName() const override { return T::kTypeName; }
};

// Fills *out from one JSON row by the type's JSON keys. Keys the type lacks
// are ignored; a missing or null key leaves the field as it is. A fraction in
// an integer or duration field, a value of the wrong kind or a bad time fails.
template <typename T>
base::Error DecodeRow(std::string_view row, T* out);

}  // namespace queries
