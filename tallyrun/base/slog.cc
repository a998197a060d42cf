#include "base/slog.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "base/line_logger.h"
#include "base/text.h"
#include "base/timefmt.h"

namespace base::slog {

std::string LevelString(int level) {
  auto named = [](const char* name, int delta) {
    if (delta == 0) return std::string(name);
    return fmt::format("{}{:+d}", name, delta);
  };
  if (level < kLevelInfo) return named("DEBUG", level - kLevelDebug);
  if (level < kLevelWarn) return named("INFO", level - kLevelInfo);
  if (level < kLevelError) return named("WARN", level - kLevelWarn);
  return named("ERROR", level - kLevelError);
}

Attr String(std::string key, std::string_view v) { return {std::move(key), Value(std::string(v))}; }
Attr Int(std::string key, int64_t v) { return {std::move(key), Value(v)}; }
Attr Uint64(std::string key, uint64_t v) { return {std::move(key), Value(v)}; }
Attr Float64(std::string key, double v) { return {std::move(key), Value(v)}; }
Attr Bool(std::string key, bool v) { return {std::move(key), Value(v)}; }
Attr Duration(std::string key, std::chrono::nanoseconds v) { return {std::move(key), Value(v)}; }
Attr Time(std::string key, std::chrono::system_clock::time_point v) {
  return {std::move(key), Value(v)};
}
Attr Err(std::string key, const base::Error& err) {
  return {std::move(key), Value(err ? err.Message() : std::string("<nil>"))};
}
Attr Group(std::string key, std::vector<Attr> attrs) {
  return {std::move(key), Value(Value::Group(std::move(attrs)))};
}

void Logger::Log(const Context& ctx, int level, std::string_view message,
                 std::vector<Attr> attrs) const {
  if (!handler_->Enabled(ctx, level)) return;
  Record record{std::chrono::system_clock::now(), level, std::string(message), std::move(attrs)};
  handler_->Handle(ctx, record);
}

namespace {

using ReplaceFn = std::function<Attr(const std::vector<std::string>&, Attr)>;

std::string JSONString(std::string_view s) {
  return nlohmann::json(std::string(s))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A text value bare when it is a plain word, else quoted.
std::string TextString(std::string_view s) {
  bool plain = !s.empty();
  for (unsigned char c : s) {
    if (c <= ' ' || c == '=' || c == '"' || c >= 0x7f) plain = false;
  }
  return plain ? std::string(s) : Quote(s);
}

// Encodes attributes as JSON members ("k":v,...) or as text pairs
// (g.k=v ...), applying the replace function to every leaf.
class Encoder {
 public:
  Encoder(bool json, const ReplaceFn& replace) : json_(json), replace_(replace) {}

  void Append(std::vector<std::string>& groups, const Attr& attr, std::string& out,
              bool millis = false) const {
    if (attr.value.IsGroup()) {
      std::string inner;
      if (!attr.key.empty()) groups.push_back(attr.key);
      for (const Attr& member : attr.value.group()) Append(groups, member, inner);
      if (!attr.key.empty()) groups.pop_back();
      appendGroup(attr.key, inner, out);
      return;
    }
    Attr a = replace_ ? replace_(groups, attr) : attr;
    if (a.key.empty()) return;
    if (a.value.IsGroup()) {
      // A replacement that became a group is written as one, unreplaced.
      std::string inner;
      for (const Attr& member : a.value.group())
        Encoder(json_, nullptr).Append(groups, member, inner);
      appendGroup(a.key, inner, out);
      return;
    }
    sep(out);
    if (json_) {
      out += JSONString(a.key);
      out += ':';
      out += jsonValue(a.value, millis);
    } else {
      for (const std::string& g : groups) out += g + ".";
      out += a.key;
      out += '=';
      out += textValue(a.value);
    }
  }

  void sep(std::string& out) const {
    if (!out.empty()) out += json_ ? ',' : ' ';
  }

  void appendGroup(const std::string& key, const std::string& inner, std::string& out) const {
    if (inner.empty()) return;
    sep(out);
    if (key.empty() || !json_) {
      out += inner;
    } else {
      out += JSONString(key) + ":{" + inner + "}";
    }
  }

 private:
  static std::string jsonValue(const Value& v, bool millis) {
    struct Visitor {
      bool millis;
      std::string operator()(const std::string& s) const { return JSONString(s); }
      std::string operator()(int64_t i) const { return std::to_string(i); }
      std::string operator()(uint64_t u) const { return std::to_string(u); }
      std::string operator()(double d) const {
        if (d != d || d - d != 0) return JSONString(FormatFloat(d));  // NaN, Inf
        return nlohmann::json(d).dump();
      }
      std::string operator()(bool b) const { return b ? "true" : "false"; }
      std::string operator()(std::chrono::nanoseconds d) const { return std::to_string(d.count()); }
      std::string operator()(std::chrono::system_clock::time_point t) const {
        return JSONString(FormatLocalISOTime(t, millis ? 3 : 9, true));
      }
      std::string operator()(const Value::Group&) const { return "{}"; }
    };
    return std::visit(Visitor{millis}, v.storage());
  }

  static std::string textValue(const Value& v) {
    struct Visitor {
      std::string operator()(const std::string& s) const { return TextString(s); }
      std::string operator()(int64_t i) const { return std::to_string(i); }
      std::string operator()(uint64_t u) const { return std::to_string(u); }
      std::string operator()(double d) const { return FormatFloat(d); }
      std::string operator()(bool b) const { return b ? "true" : "false"; }
      std::string operator()(std::chrono::nanoseconds d) const { return FormatDuration(d); }
      std::string operator()(std::chrono::system_clock::time_point t) const {
        return FormatLocalISOTime(t, 3, true);
      }
      std::string operator()(const Value::Group&) const { return ""; }
    };
    return std::visit(Visitor{}, v.storage());
  }

  const bool json_;
  const ReplaceFn& replace_;
};

// Attributes given through WithAttrs, each with the number of groups that
// were open when it was given, and the open groups.
struct Scope {
  std::vector<std::string> groups;
  std::vector<std::pair<size_t, Attr>> attrs;

  // The members of groups[depth..] with the scoped attributes of each depth
  // and the record's attributes innermost.
  void Append(const Encoder& enc, size_t depth, const std::vector<Attr>& record_attrs,
              std::vector<std::string>& path, std::string& out) const {
    for (const auto& [d, attr] : attrs) {
      if (d == depth) enc.Append(path, attr, out);
    }
    if (depth == groups.size()) {
      for (const Attr& attr : record_attrs) enc.Append(path, attr, out);
      return;
    }
    std::string inner;
    path.push_back(groups[depth]);
    Append(enc, depth + 1, record_attrs, path, inner);
    path.pop_back();
    enc.appendGroup(groups[depth], inner, out);
  }

  Scope WithAttrs(std::vector<Attr> more) const {
    Scope s = *this;
    for (Attr& a : more) s.attrs.emplace_back(groups.size(), std::move(a));
    return s;
  }
  Scope WithGroup(std::string name) const {
    Scope s = *this;
    if (!name.empty()) s.groups.push_back(std::move(name));
    return s;
  }
};

class JSONHandler : public Handler {
 public:
  JSONHandler(std::shared_ptr<Writer> out, HandlerOptions options, Scope scope)
      : out_(std::move(out)), options_(std::move(options)), scope_(std::move(scope)) {}

  bool Enabled(const Context&, int level) const override { return level >= options_.level; }

  base::Error Handle(const Context&, const Record& record) override {
    const Encoder enc(true, options_.replace_attr);
    std::string body;
    std::vector<std::string> path;
    if (record.time.time_since_epoch().count() != 0) {
      enc.Append(path, Time("time", record.time), body, /*millis=*/true);
    }
    enc.Append(path, String("level", LevelString(record.level)), body);
    enc.Append(path, String("msg", record.message), body);
    scope_.Append(enc, 0, record.attrs, path, body);
    return out_->Write("{" + body + "}\n");
  }

  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const override {
    return std::make_shared<JSONHandler>(out_, options_, scope_.WithAttrs(std::move(attrs)));
  }
  std::shared_ptr<Handler> WithGroup(std::string name) const override {
    return std::make_shared<JSONHandler>(out_, options_, scope_.WithGroup(std::move(name)));
  }

 private:
  const std::shared_ptr<Writer> out_;
  const HandlerOptions options_;
  const Scope scope_;
};

// "LEVEL message key=value ..." through the standard line logger.
class DefaultHandler : public Handler {
 public:
  explicit DefaultHandler(Scope scope) : scope_(std::move(scope)) {}

  bool Enabled(const Context&, int level) const override { return level >= kLevelInfo; }

  base::Error Handle(const Context&, const Record& record) override {
    static const ReplaceFn kNoReplace;
    const Encoder enc(false, kNoReplace);
    std::string attrs;
    std::vector<std::string> path;
    scope_.Append(enc, 0, record.attrs, path, attrs);
    std::string line = LevelString(record.level) + " " + record.message;
    if (!attrs.empty()) line += " " + attrs;
    return StdLogger().Output(line);
  }

  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const override {
    return std::make_shared<DefaultHandler>(scope_.WithAttrs(std::move(attrs)));
  }
  std::shared_ptr<Handler> WithGroup(std::string name) const override {
    return std::make_shared<DefaultHandler>(scope_.WithGroup(std::move(name)));
  }

 private:
  const Scope scope_;
};

std::mutex default_mu;  // guards DefaultSlot()

Logger& DefaultSlot() {
  static auto* logger = new Logger(std::make_shared<DefaultHandler>(Scope{}));
  return *logger;
}

}  // namespace

std::shared_ptr<Handler> NewJSONHandler(std::shared_ptr<Writer> out, HandlerOptions options) {
  return std::make_shared<JSONHandler>(std::move(out), std::move(options), Scope{});
}

Logger Default() {
  std::lock_guard<std::mutex> lock(default_mu);
  return DefaultSlot();
}

void SetDefault(Logger logger) {
  std::lock_guard<std::mutex> lock(default_mu);
  DefaultSlot() = std::move(logger);
}

}  // namespace base::slog
