#pragma once

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hdcorerpc/transport_log.h"

// The structured logger the gRPC transport writes to: every entry goes to
// the SDK's logger at the SDK level matching the entry's, as its message and
// its fields. The text is made only when the SDK logger formats it.
namespace hdsdk {

// The levels of a structured entry, most verbose first.
enum class EntryLevel { kDebug, kInfo, kWarn, kError, kDPanic, kPanic, kFatal };

// A field of an entry: its key and its value as JSON text.
struct LogField {
  std::string key;
  std::string json;
};
LogField StringField(std::string key, const std::string& value);
LogField IntField(std::string key, int64_t value);

// info 2, warn 1, error and above 0, anything else 3 (debug).
int SdkLevelFor(EntryLevel level);

// An entry on its way to the SDK logger; becomes text only when formatted.
struct LazyLogEntry {
  std::string message;
  std::shared_ptr<const std::vector<LogField>> bound;  // the sink's; may be null
  std::vector<LogField> fields;
  // The message, then, with any fields, one blank and {"key": value, ...}.
  std::string Text() const;
};

// Cheap to copy; safe for concurrent use (it holds nothing mutable).
class TransportLogger {
 public:
  // Never filters: every level is enabled.
  void Write(EntryLevel level, std::string message, std::vector<LogField> fields = {}) const;
  // A logger whose entries carry `fields` as well; this one is unchanged.
  TransportLogger With(std::vector<LogField> fields) const;
  // The sink the transport writes its entries to (its levels are the SDK's),
  // over this logger: each field's text becomes a string field.
  hdcorerpc::TransportLogSink Sink() const;

 private:
  std::shared_ptr<const std::vector<LogField>> bound_;
};

TransportLogger NewTransportLogger();

}  // namespace hdsdk

template <>
struct fmt::formatter<hdsdk::LazyLogEntry> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const hdsdk::LazyLogEntry& e, Ctx& ctx) const {
    const std::string text = e.Text();
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};
