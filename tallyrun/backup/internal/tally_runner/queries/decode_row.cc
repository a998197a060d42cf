#include <simdjson.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <vector>

#include "backup/internal/tally_runner/queries/records.h"
#include "base/text.h"

namespace queries {
namespace {

using nlohmann::json;

std::string NumberKind(const json& v) { return "number " + v.dump(); }

base::Error Mismatch(std::string_view kind, std::string_view key, std::string_view type) {
  return base::Errorf("cannot decode {} into field {} of type {}", kind, base::Quote(key), type);
}

// One scalar of a row as the parser hands it over.
struct Scalar {
  enum class Kind { kInteger, kUnsigned, kReal, kText, kBool } kind;
  int64_t integer = 0;
  uint64_t unsigned_value = 0;
  double real = 0;
  std::string* text = nullptr;

  std::string KindName() const {
    switch (kind) {
      case Kind::kInteger:
        return NumberKind(json(integer));
      case Kind::kUnsigned:
        return NumberKind(json(unsigned_value));
      case Kind::kReal:
        return NumberKind(json(real));
      case Kind::kText:
        return "string";
      case Kind::kBool:
        break;
    }
    return "bool";
  }
};

struct FieldDecoder {
  const Scalar& v;
  std::string_view key;

  base::Error Integer(std::string_view type, int64_t* out) const {
    if (v.kind == Scalar::Kind::kInteger) {
      *out = v.integer;
      return base::Error();
    }
    if (v.kind == Scalar::Kind::kUnsigned &&
        v.unsigned_value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      *out = static_cast<int64_t>(v.unsigned_value);
      return base::Error();
    }
    return Mismatch(v.KindName(), key, type);
  }

  base::Error operator()(int64_t* out) const { return Integer("integer", out); }
  base::Error operator()(Duration* out) const {
    int64_t ns = 0;
    if (base::Error err = Integer("duration", &ns)) return err;
    *out = Duration(ns);
    return base::Error();
  }
  base::Error operator()(double* out) const {
    switch (v.kind) {
      case Scalar::Kind::kInteger:
        *out = static_cast<double>(v.integer);
        return base::Error();
      case Scalar::Kind::kUnsigned:
        *out = static_cast<double>(v.unsigned_value);
        return base::Error();
      case Scalar::Kind::kReal:
        *out = v.real;
        return base::Error();
      default:
        return Mismatch(v.KindName(), key, "real");
    }
  }
  base::Error operator()(std::string* out) const {
    if (v.kind != Scalar::Kind::kText) return Mismatch(v.KindName(), key, "text");
    *out = std::move(*v.text);
    return base::Error();
  }
  base::Error operator()(Timestamp* out) const {
    if (v.kind != Scalar::Kind::kText) return Mismatch(v.KindName(), key, "time");
    auto ts = ParseRFC3339(*v.text);
    if (!ts.ok()) return base::Wrapf(ts.error(), "field {}", base::Quote(key));
    *out = std::move(ts).value();
    return base::Error();
  }
};

// Decodes one row straight from the parser's events into a record, without
// building the document: rows are many and the record wants a few scalars.
// The keys of the top object pick the fields; a key given twice counts with
// its last value; a field's error is reported in field order.
template <typename T>
class RowDecoder {
 public:
  explicit RowDecoder(T* out) : out_(out), fields_(T::Fields()), errors_(fields_.size()) {}

  base::Error Result() {
    if (!parse_error_.empty()) return base::Errorf("invalid JSON row: {}", parse_error_);
    if (!top_kind_.empty()) {
      return base::Errorf("cannot decode {} into {}", top_kind_, T::kTypeName);
    }
    for (base::Error& err : errors_) {
      if (err) return std::move(err);
    }
    return base::Error();
  }

  bool null() {
    if (depth_ == 0) return Top("value");
    if (depth_ == 1 && field_ >= 0) errors_[field_] = base::Error();  // a null leaves the field
    return true;
  }
  bool boolean(bool) { return OnScalar(Scalar{Scalar::Kind::kBool}); }
  bool number_integer(json::number_integer_t v) {
    Scalar s{Scalar::Kind::kInteger};
    s.integer = v;
    return OnScalar(s);
  }
  bool number_unsigned(json::number_unsigned_t v) {
    Scalar s{Scalar::Kind::kUnsigned};
    s.unsigned_value = v;
    return OnScalar(s);
  }
  bool number_float(json::number_float_t v, const std::string&) {
    Scalar s{Scalar::Kind::kReal};
    s.real = v;
    return OnScalar(s);
  }
  bool string(std::string& v) {
    Scalar s{Scalar::Kind::kText};
    s.text = &v;
    return OnScalar(s);
  }
  bool binary(json::binary_t&) { return OnNested("value"); }
  bool start_object(std::size_t) {
    if (depth_ < 0) return true;
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    return OnNested("object");
  }
  bool start_array(std::size_t) { return depth_ == 0 ? Top("array") : OnNested("array"); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  bool key(std::string& k) {
    if (depth_ != 1) return true;
    field_ = -1;
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (!fields_[i].json_key.empty() && fields_[i].json_key == k) {
        field_ = static_cast<int>(i);
        break;
      }
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    parse_error_ = e.what();
    return false;
  }

 private:
  // The whole row is no object. The parse goes on, so that a row that is
  // no JSON at all still says so.
  bool Top(std::string kind) {
    top_kind_ = std::move(kind);
    depth_ = -1;  // below every level that decodes
    return true;
  }

  bool OnScalar(const Scalar& v) {
    if (depth_ == 0) return Top(v.KindName());
    if (depth_ != 1 || field_ < 0) return true;
    const FieldSpec<T>& f = fields_[field_];
    errors_[field_] = std::visit(
        [&](auto m) {
          return FieldDecoder{v, f.json_key}(&(out_->*m));
        },
        f.member);
    return true;
  }

  // An object or array inside the row: a field cannot take it.
  bool OnNested(std::string_view kind) {
    if (depth_ < 0) return true;
    if (depth_ == 1 && field_ >= 0) {
      errors_[field_] = Mismatch(kind, fields_[field_].json_key, TypeOf(fields_[field_]));
    }
    ++depth_;
    return true;
  }

  bool Close() {
    if (depth_ > 0) --depth_;
    return true;
  }

  static std::string_view TypeOf(const FieldSpec<T>& f) {
    struct Name {
      std::string_view operator()(int64_t T::*) const { return "integer"; }
      std::string_view operator()(double T::*) const { return "real"; }
      std::string_view operator()(std::string T::*) const { return "text"; }
      std::string_view operator()(Duration T::*) const { return "duration"; }
      std::string_view operator()(Timestamp T::*) const { return "time"; }
    };
    return std::visit(Name{}, f.member);
  }

  T* out_;
  std::span<const FieldSpec<T>> fields_;
  std::vector<base::Error> errors_;
  int depth_ = 0;   // nesting: 1 inside the top object; -1 when the row is no object
  int field_ = -1;  // the field of the last key of the top object, or -1
  std::string top_kind_;
  std::string parse_error_;
};

// The common case of a well-formed row whose known keys all decode, on a
// parser many times faster than the event parser. It sets only what the
// event parser would set too and gives up (false) wherever a row would fail
// or could read differently there, leaving the row to RowDecoder, which then
// decides and words the error.
class FastRowDecoder {
 public:
  template <typename T>
  bool Decode(std::string_view row, T* out) {
    if (padded_cap_ < row.size() + simdjson::SIMDJSON_PADDING) {
      padded_cap_ = row.size() + simdjson::SIMDJSON_PADDING;
      padded_ = std::make_unique<char[]>(padded_cap_);
    }
    std::memcpy(padded_.get(), row.data(), row.size());
    simdjson::dom::element doc;
    if (parser_.parse(padded_.get(), row.size(), /*realloc_if_needed=*/false).get(doc)) {
      return false;
    }
    simdjson::dom::object top;
    if (doc.get_object().get(top)) return false;
    const std::span<const FieldSpec<T>> fields = T::Fields();
    for (const simdjson::dom::key_value_pair member : top) {
      const FieldSpec<T>* f = nullptr;
      for (const FieldSpec<T>& spec : fields) {
        if (!spec.json_key.empty() && spec.json_key == member.key) {
          f = &spec;
          break;
        }
      }
      if (f == nullptr || member.value.is_null()) continue;
      const bool ok = std::visit([&](auto m) { return Set(member.value, &(out->*m)); }, f->member);
      if (!ok) return false;
    }
    return true;
  }

 private:
  static bool Set(simdjson::dom::element v, int64_t* out) {
    return v.type() == simdjson::dom::element_type::INT64 && !v.get_int64().get(*out);
  }
  static bool Set(simdjson::dom::element v, Duration* out) {
    int64_t ns = 0;
    if (!Set(v, &ns)) return false;
    *out = Duration(ns);
    return true;
  }
  static bool Set(simdjson::dom::element v, double* out) {
    switch (v.type()) {
      case simdjson::dom::element_type::INT64:
        *out = static_cast<double>(int64_t(v));
        return true;
      case simdjson::dom::element_type::UINT64:
        *out = static_cast<double>(uint64_t(v));
        return true;
      case simdjson::dom::element_type::DOUBLE:
        *out = double(v);
        // "-0" is an integer to the event parser, so a negative zero is
        // left to it.
        return *out != 0 || !std::signbit(*out);
      default:
        return false;
    }
  }
  static bool Set(simdjson::dom::element v, std::string* out) {
    std::string_view text;
    if (v.get_string().get(text)) return false;
    out->assign(text);
    return true;
  }
  static bool Set(simdjson::dom::element v, Timestamp* out) {
    std::string_view text;
    if (v.get_string().get(text)) return false;
    auto ts = ParseRFC3339(text);
    if (!ts.ok()) return false;
    *out = std::move(ts).value();
    return true;
  }

  simdjson::dom::parser parser_;
  std::unique_ptr<char[]> padded_;  // the row with the parser's padding behind it
  size_t padded_cap_ = 0;
};

}  // namespace

template <typename T>
base::Error DecodeRow(std::string_view row, T* out) {
  // One parser per thread: it keeps its buffers from row to row.
  thread_local FastRowDecoder fast;
  if (fast.Decode(row, out)) return base::Error();
  RowDecoder<T> decoder(out);
  json::sax_parse(row.begin(), row.end(), &decoder);
  return decoder.Result();
}

template base::Error DecodeRow(std::string_view, SummaryResult*);
template base::Error DecodeRow(std::string_view, ElapsedTimeResult*);
template base::Error DecodeRow(std::string_view, CPUTimeResult*);
template base::Error DecodeRow(std::string_view, PrimaryScanTimeResult*);
template base::Error DecodeRow(std::string_view, SequentialScanTimeResult*);
template base::Error DecodeRow(std::string_view, MemUsageResult*);
template base::Error DecodeRow(std::string_view, KVFetchTimeResult*);
template base::Error DecodeRow(std::string_view, ExecutionsResult*);
template base::Error DecodeRow(std::string_view, DocsSortedResult*);

}  // namespace queries
