#pragma once

// Structured logging: levelled records with typed attributes, handed to a
// Handler that decides where and how they are written.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"

namespace base::slog {

// Levels are integers; these four are named, others sit between them.
enum Level : int {
  kLevelDebug = -4,
  kLevelInfo = 0,
  kLevelWarn = 4,
  kLevelError = 8,
};

// "DEBUG", "INFO", "WARN", "ERROR", or the nearest lower name and the
// distance: "INFO+2", "DEBUG-1".
std::string LevelString(int level);

struct Attr;

// One attribute value. Durations are written as nanoseconds, times as
// RFC 3339 texts, errors as their text.
class Value {
 public:
  using Group = std::vector<Attr>;
  using Storage =
      std::variant<std::string, int64_t, uint64_t, double, bool, std::chrono::nanoseconds,
                   std::chrono::system_clock::time_point, Group>;

  Value() = default;
  explicit Value(Storage v) : v_(std::move(v)) {}

  const Storage& storage() const { return v_; }
  bool IsGroup() const { return std::holds_alternative<Group>(v_); }
  const Group& group() const { return std::get<Group>(v_); }

 private:
  Storage v_;
};

struct Attr {
  std::string key;
  Value value;
};

Attr String(std::string key, std::string_view v);
Attr Int(std::string key, int64_t v);
Attr Uint64(std::string key, uint64_t v);
Attr Float64(std::string key, double v);
Attr Bool(std::string key, bool v);
Attr Duration(std::string key, std::chrono::nanoseconds v);
Attr Time(std::string key, std::chrono::system_clock::time_point v);
Attr Err(std::string key, const Error& err);
Attr Group(std::string key, std::vector<Attr> attrs);

struct Record {
  std::chrono::system_clock::time_point time;
  int level = kLevelInfo;
  std::string message;
  std::vector<Attr> attrs;
};

// Where records go. Handlers are shared by the loggers made from them and
// must be safe for concurrent use.
class Handler {
 public:
  virtual ~Handler() = default;
  // Whether a record of `level` would be handled; loggers skip building
  // records that are not.
  virtual bool Enabled(const Context& ctx, int level) const = 0;
  virtual Error Handle(const Context& ctx, const Record& record) = 0;
  // A handler whose records carry `attrs` too, or sit in group `name`.
  virtual std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const = 0;
  virtual std::shared_ptr<Handler> WithGroup(std::string name) const = 0;
};

// Front end over a handler; cheap to copy.
class Logger {
 public:
  explicit Logger(std::shared_ptr<Handler> handler) : handler_(std::move(handler)) {}

  const std::shared_ptr<Handler>& handler() const { return handler_; }
  bool Enabled(const Context& ctx, int level) const { return handler_->Enabled(ctx, level); }

  void Log(const Context& ctx, int level, std::string_view message, std::vector<Attr> attrs) const;

  template <typename... A>
  void Debug(std::string_view message, A&&... attrs) const {
    Log(Context(), kLevelDebug, message, {std::forward<A>(attrs)...});
  }
  template <typename... A>
  void Info(std::string_view message, A&&... attrs) const {
    Log(Context(), kLevelInfo, message, {std::forward<A>(attrs)...});
  }
  template <typename... A>
  void Warn(std::string_view message, A&&... attrs) const {
    Log(Context(), kLevelWarn, message, {std::forward<A>(attrs)...});
  }
  template <typename... A>
  void Error(std::string_view message, A&&... attrs) const {
    Log(Context(), kLevelError, message, {std::forward<A>(attrs)...});
  }

  Logger With(std::vector<Attr> attrs) const {
    return Logger(handler_->WithAttrs(std::move(attrs)));
  }
  Logger WithGroup(std::string name) const { return Logger(handler_->WithGroup(std::move(name))); }

 private:
  std::shared_ptr<Handler> handler_;
};

struct HandlerOptions {
  // Records below this level are not handled.
  int level = kLevelInfo;
  // Called for every attribute that is not a group, the built-in "time",
  // "level" and "msg" included, with the names of the groups it sits in. A
  // result with an empty key is dropped.
  std::function<Attr(const std::vector<std::string>& groups, Attr attr)> replace_attr;
};

// Writes each record as one JSON object and a line end in one Write:
// {"time":"...","level":"INFO","msg":"...",<attributes in order>}. Groups
// nest as objects; a group without attributes is left out.
std::shared_ptr<Handler> NewJSONHandler(std::shared_ptr<Writer> out, HandlerOptions options);

// The process-wide logger used where none is given. It starts as a handler
// that writes "INFO message key=value ..." lines through the standard line
// logger (date and time first), from INFO up.
Logger Default();
void SetDefault(Logger logger);

}  // namespace base::slog
