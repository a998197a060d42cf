#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backup/internal/tally_runner/queries/timestamp.h"
#include "base/result.h"

namespace queries {

// A value that a template prints: integer, real, text, duration or point in
// time. Text views the data's own storage and is valid as long as the data is.
using FieldValue =
    std::variant<int64_t, double, std::string_view, std::chrono::nanoseconds, Timestamp>;

// What a template reads: a record whose fields are looked up by name, or a
// list of records.
class TemplateData {
 public:
  virtual ~TemplateData() = default;

  // The named field; nullopt when the data has none.
  virtual std::optional<FieldValue> Field(std::string_view name) const { return std::nullopt; }
  // A list's length and elements; nullopt for a record.
  virtual std::optional<size_t> Size() const { return std::nullopt; }
  // REQUIRES: Size() holds a value above i.
  virtual const TemplateData& Element(size_t i) const { return *this; }
  // The data's kind, for error texts.
  virtual std::string_view TypeName() const = 0;
};

// A record without fields, for templates that read none.
class NoData : public TemplateData {
 public:
  std::string_view TypeName() const override { return "nothing"; }
};

// Functions that an action can pipe a field into.
using TemplateFunc = std::function<base::Result<std::string>(const FieldValue&)>;
using FuncMap = std::map<std::string, TemplateFunc, std::less<>>;

// How a field prints without a function: integers in decimal, reals in their
// shortest form, durations as "1h2m3s", points in time as Timestamp::String.
std::string PrintValue(const FieldValue& value);

// "&", "<", ">", '"' and "'" as character references, and the control
// characters other than tab, line feed and carriage return shown: C0 and
// delete as references to their pictures (NUL as "&#9216;", U+2400), C1 as
// "\u0080" to "\u009f". Every other byte is kept.
std::string EscapeHTML(std::string_view text);

// A parsed template of the small language the report uses. Inside "{{ }}":
//   .Field           the current data's field
//   .Field | func    that field piped into a function of the map
//   range . ... end  the enclosed part once per element of the current list
// Everything outside the braces is copied. Inserted values are HTML-escaped.
class Template {
 public:
  struct Node;

  // Parse errors name the template and the line: "template: NAME:3: ...".
  static base::Result<Template> Parse(std::string name, std::string_view text, FuncMap funcs);

  // Appends the output to *out; what was written before a failure stays.
  base::Error Execute(const TemplateData& data, std::string* out) const;

 private:
  Template() = default;

  std::string name_;
  FuncMap funcs_;
  std::shared_ptr<const std::vector<Node>> nodes_;
};

}  // namespace queries
