#include "backup/internal/tally_runner/queries/template.h"

#include <fmt/format.h>

#include <array>
#include <string>
#include <utility>

#include "base/text.h"

namespace queries {

struct Template::Node {
  enum class Kind { kText, kField, kRange };
  Kind kind = Kind::kText;
  std::string text;  // kText: copied text; kField: field name
  std::string func;  // kField: function name, "" for none
  int line = 0;
  std::vector<Node> body;  // kRange
};

namespace {

// Reals print in full up to 1e21, as the report's readers expect.
constexpr int kPlainExponentLimit = 21;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool IsFieldName(std::string_view s) {
  if (s.size() < 2 || s[0] != '.') return false;
  for (size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                    (i > 1 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

int LineAt(std::string_view text, size_t pos) {
  int line = 1;
  for (size_t i = 0; i < pos && i < text.size(); ++i) line += text[i] == '\n';
  return line;
}

class Parser {
 public:
  Parser(const std::string& name, std::string_view text, const FuncMap& funcs)
      : name_(name), text_(text), funcs_(funcs) {}

  base::Result<std::vector<Template::Node>> Run() {
    std::vector<Template::Node> nodes;
    if (base::Error err = ParseList(&nodes, /*in_range=*/false)) return err;
    return nodes;
  }

 private:
  base::Error Fail(size_t pos, std::string_view what) {
    return base::Errorf("template: {}:{}: {}", name_, LineAt(text_, pos), what);
  }

  // Parses up to the end of the text or, inside a range, up to its "end".
  base::Error ParseList(std::vector<Template::Node>* nodes, bool in_range) {
    while (pos_ < text_.size()) {
      const size_t open = text_.find("{{", pos_);
      if (open != pos_) {
        const size_t stop = open == std::string_view::npos ? text_.size() : open;
        Template::Node node;
        node.text = std::string(text_.substr(pos_, stop - pos_));
        nodes->push_back(std::move(node));
        pos_ = stop;
        continue;
      }
      const size_t close = text_.find("}}", open + 2);
      if (close == std::string_view::npos) return Fail(open, "unclosed action");
      const std::string_view action = Trim(text_.substr(open + 2, close - open - 2));
      pos_ = close + 2;
      const int line = LineAt(text_, open);

      if (action == "end") {
        if (!in_range) return Fail(open, "unexpected {{end}}");
        closed_ = true;
        return base::Error();
      }
      if (action.substr(0, 6) == "range " || action.substr(0, 6) == "range\t") {
        if (Trim(action.substr(6)) != ".") {
          return Fail(open, "range needs the current data: {{range .}}");
        }
        Template::Node node;
        node.kind = Template::Node::Kind::kRange;
        node.line = line;
        if (base::Error err = ParseList(&node.body, /*in_range=*/true)) return err;
        if (!closed_) return Fail(open, "unexpected EOF: range without {{end}}");
        closed_ = false;
        nodes->push_back(std::move(node));
        continue;
      }
      Template::Node node;
      node.kind = Template::Node::Kind::kField;
      node.line = line;
      std::string_view field = action;
      if (const size_t bar = action.find('|'); bar != std::string_view::npos) {
        field = Trim(action.substr(0, bar));
        const std::string_view func = Trim(action.substr(bar + 1));
        if (funcs_.find(func) == funcs_.end()) {
          return Fail(open, "function " + base::Quote(func) + " not defined");
        }
        node.func = std::string(func);
      }
      if (!IsFieldName(field)) {
        return Fail(open, "unsupported action " + base::Quote(action));
      }
      node.text = std::string(field.substr(1));
      nodes->push_back(std::move(node));
    }
    return base::Error();  // inside a range, the caller sees closed_ unset
  }

  const std::string& name_;
  std::string_view text_;
  const FuncMap& funcs_;
  size_t pos_ = 0;
  // Set when a range's "end" was read.
  bool closed_ = false;
};

}  // namespace

std::string PrintValue(const FieldValue& value) {
  struct Printer {
    std::string operator()(int64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return base::FormatFloat(v, kPlainExponentLimit); }
    std::string operator()(std::string_view v) const { return std::string(v); }
    std::string operator()(std::chrono::nanoseconds v) const { return base::FormatDuration(v); }
    std::string operator()(const Timestamp& v) const { return v.String(); }
  };
  return std::visit(Printer{}, value);
}

namespace {

// What AppendEscapedHTML writes for each byte that it does not copy: the
// five characters that HTML gives a meaning to as character references, and
// each control character other than tab, line feed and carriage return as
// the reference to its picture (U+2400 to U+241F, U+2421 for delete), since a
// browser drops a NUL and shows the others as nothing.
struct Replacements {
  std::array<bool, 256> special{};  // not copied; 0xC2 may lead a C1 control
  std::array<std::string, 256> refs;

  Replacements() {
    refs['&'] = "&amp;";
    refs['<'] = "&lt;";
    refs['>'] = "&gt;";
    refs['"'] = "&#34;";
    refs['\''] = "&#39;";
    for (int c = 0; c < 0x20; ++c) {
      if (c != '\t' && c != '\n' && c != '\r') refs[c] = "&#" + std::to_string(0x2400 + c) + ";";
    }
    refs[0x7F] = "&#" + std::to_string(0x2421) + ";";
    for (size_t c = 0; c < refs.size(); ++c) special[c] = !refs[c].empty();
    special[0xC2] = true;
  }
};

// Appends `text` to *out with the replacements above and the C1 controls
// (U+0080 to U+009F, which have no pictures) written "\u0080" to "\u009f",
// copying every other byte, and the runs between them whole.
void AppendEscapedHTML(std::string_view text, std::string* out) {
  static const Replacements r;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!r.special[c]) continue;
    if (c == 0xC2) {
      const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
      if (next < 0x80 || next > 0x9F) continue;
      out->append(text.substr(start, i - start));
      out->append(fmt::format("\\u{:04x}", next));
      start = i + 2;
      ++i;
      continue;
    }
    out->append(text.substr(start, i - start));
    out->append(r.refs[c]);
    start = i + 1;
  }
  out->append(text.substr(start));
}

}  // namespace

std::string EscapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscapedHTML(text, &out);
  return out;
}

base::Result<Template> Template::Parse(std::string name, std::string_view text, FuncMap funcs) {
  Parser parser(name, text, funcs);
  auto nodes = parser.Run();
  if (!nodes.ok()) return nodes.error();
  Template t;
  t.name_ = std::move(name);
  t.funcs_ = std::move(funcs);
  t.nodes_ = std::make_shared<const std::vector<Node>>(std::move(nodes).value());
  return t;
}

namespace {

struct Executor {
  const std::string& name;
  const FuncMap& funcs;

  base::Error Fail(const Template::Node& node, std::string_view action,
                   std::string_view what) const {
    return base::Errorf("template: {}:{}: executing {} at <{}>: {}", name, node.line,
                        base::Quote(name), action, what);
  }

  base::Error Run(const std::vector<Template::Node>& nodes, const TemplateData& data,
                  std::string* out) const {
    for (const Template::Node& node : nodes) {
      switch (node.kind) {
        case Template::Node::Kind::kText:
          out->append(node.text);
          break;
        case Template::Node::Kind::kField: {
          const std::optional<FieldValue> value = data.Field(node.text);
          if (!value) {
            return Fail(
                node, "." + node.text,
                "can't evaluate field " + node.text + " in " + std::string(data.TypeName()));
          }
          if (node.func.empty()) {
            if (const auto* text = std::get_if<std::string_view>(&*value)) {
              AppendEscapedHTML(*text, out);
            } else {
              AppendEscapedHTML(PrintValue(*value), out);
            }
            break;
          }
          auto text = funcs.find(node.func)->second(*value);
          if (!text.ok()) {
            return Fail(node, "." + node.text + " | " + node.func,
                        "error calling " + node.func + ": " + text.error().Message());
          }
          AppendEscapedHTML(*text, out);
          break;
        }
        case Template::Node::Kind::kRange: {
          const std::optional<size_t> size = data.Size();
          if (!size) {
            return Fail(node, "range .",
                        "range can't iterate over " + std::string(data.TypeName()));
          }
          for (size_t i = 0; i < *size; ++i) {
            if (base::Error err = Run(node.body, data.Element(i), out)) return err;
          }
          break;
        }
      }
    }
    return base::Error();
  }
};

}  // namespace

base::Error Template::Execute(const TemplateData& data, std::string* out) const {
  return Executor{name_, funcs_}.Run(*nodes_, data, out);
}

}  // namespace queries
