#include "commonutils/logging/logging.h"

#include <array>
#include <atomic>
#include <map>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "base/line_logger.h"
#include "base/timefmt.h"

namespace commonutils::logging {
namespace {

struct Names {
  std::string_view name, uniform;
};
constexpr std::array<Names, 9> kNames = {{{"NONE", "NONE"},
                                          {"FATAL", "FATA"},
                                          {"SEVERE", "SEVE"},
                                          {"ERROR", "ERRO"},
                                          {"WARN", "WARN"},
                                          {"INFO", "INFO"},
                                          {"REQUEST", "REQU"},
                                          {"TRACE", "TRAC"},
                                          {"DEBUG", "DEBU"}}};

bool Named(Level level) { return level >= kNone && level <= kDebug; }

class GoLogger : public Logger {
 public:
  GoLogger(std::shared_ptr<base::Writer> out, Level level, Format format,
           ComponentCallback callback)
      : logger_(std::move(out), 0),
        level_(level),
        format_(format),
        callback_(std::move(callback)) {}

  Level GetLevel() const override { return level_.load(); }
  void SetLevel(Level level) override { level_.store(level); }

  void Loga(Level level, const MessageFn& message) override {
    if (GetLevel() >= level) write(level, kNone, message());
  }
  void Logv(Level level, fmt::string_view format, fmt::format_args args) override {
    if (GetLevel() >= level) write(level, kNone, fmt::vformat(format, args));
  }
  void Requesta(Level request_level, const MessageFn& message) override {
    if (GetLevel() > kInfo) write(kRequest, request_level, message());
  }
  void Requestv(Level request_level, fmt::string_view format, fmt::format_args args) override {
    if (GetLevel() > kInfo) write(kRequest, request_level, fmt::vformat(format, args));
  }

 private:
  void write(Level level, Level request_level, const std::string& message) {
    logger_.Output(FormatLine(format_, callback_, FormatTime(std::chrono::system_clock::now()),
                              level, request_level, message));
  }

  base::LineLogger logger_;
  std::atomic<Level> level_;
  const Format format_;
  const ComponentCallback callback_;
};

// The process-wide logger with its cached level and flags.
struct Global {
  std::shared_mutex mu;  // guards the three below
  std::shared_ptr<Logger> logger;
  Level level = kNone;
  std::array<bool, 9> enabled{};  // by level, kFatal to kDebug

  // Under the write lock.
  void cacheLoggingChange() {
    level = logger ? logger->GetLevel() : kNone;
    for (int l = kFatal; l <= kDebug; ++l) enabled[l] = logger != nullptr && level >= l;
  }
};

Global& State() {
  static auto* global = [] {
    auto* g = new Global;
    g->logger = NewLogger(base::Stderr(), kInfo, FormatText);
    g->cacheLoggingChange();
    return g;
  }();
  return *global;
}

// Installed at start so that the default exists before any caller asks.
const bool kInstalled = (State(), true);

}  // namespace

std::string_view String(Level level) { return Named(level) ? kNames[level].name : ""; }
std::string_view UniformString(Level level) { return Named(level) ? kNames[level].uniform : ""; }

std::string FormatTime(std::chrono::system_clock::time_point t) {
  return base::FormatLocalISOTime(t, 3, /*utc_as_z=*/false);
}

std::string FormatLine(Format format, const ComponentCallback& callback, std::string_view time_text,
                       Level level, Level request_level, std::string_view message) {
  const bool has_request = request_level != kNone;
  switch (format) {
    case FormatKeyValue: {
      std::string out = fmt::format("_time={} _level={} ", time_text, String(level));
      if (has_request) out += fmt::format("_rlevel={} ", String(request_level));
      return out + fmt::format("_msg={} \n", message);
    }
    case FormatJSON: {
      std::map<std::string, std::string> members{{"_time", std::string(time_text)},
                                                 {"_level", std::string(String(level))},
                                                 {"_msg", std::string(message)}};
      if (has_request) members["_rlevel"] = String(request_level);
      return nlohmann::json(members).dump(-1, ' ', false,
                                          nlohmann::json::error_handler_t::replace) +
             "\n";
    }
    case FormatUniform: {
      std::string levels(UniformString(level));
      if (has_request) levels += fmt::format(",{}", UniformString(request_level));
      return fmt::format("{} {} {} {} \n", time_text, levels, callback ? callback() : "", message);
    }
    case FormatText:
    default: {
      if (has_request) {
        return fmt::format("{} [{},{}] {} \n", time_text, String(level), String(request_level),
                           message);
      }
      return fmt::format("{} [{}] {} \n", time_text, String(level), message);
    }
  }
}

std::unique_ptr<Logger> NewLogger(std::shared_ptr<base::Writer> out, Level level, Format format,
                                  ComponentCallback callback) {
  if (format < FormatText || format > FormatUniform) format = FormatText;
  return std::make_unique<GoLogger>(std::move(out), level, format, std::move(callback));
}

void SetLogger(std::shared_ptr<Logger> logger) {
  Global& g = State();
  std::unique_lock<std::shared_mutex> lock(g.mu);
  g.logger = std::move(logger);
  g.cacheLoggingChange();
}

std::shared_ptr<Logger> GetLogger() {
  Global& g = State();
  std::shared_lock<std::shared_mutex> lock(g.mu);
  return g.logger;
}

Level CachedLevel() {
  Global& g = State();
  std::shared_lock<std::shared_mutex> lock(g.mu);
  return g.level;
}

bool IsEnabled(Level level) {
  if (level < kFatal || level > kDebug) return false;
  Global& g = State();
  std::shared_lock<std::shared_mutex> lock(g.mu);
  return g.enabled[level];
}

}  // namespace commonutils::logging
