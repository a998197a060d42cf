#include "glimmer/trace_event.h"

#include <algorithm>
#include <cmath>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "glimmer/tracing_interfaces.h"
#include "glimmer/utils.h"

namespace glimmer {

namespace {

// Nanoseconds as microseconds with three decimals ("1234.567"). Negative
// values keep a valid number: the sign, then the magnitude.
std::string Microseconds(int64_t nanoseconds) {
  const bool negative = nanoseconds < 0;
  const uint64_t magnitude =
      negative ? 0 - static_cast<uint64_t>(nanoseconds) : static_cast<uint64_t>(nanoseconds);
  return utils::format_string("%s%llu.%03llu", negative ? "-" : "",
                              static_cast<unsigned long long>(magnitude / 1000),
                              static_cast<unsigned long long>(magnitude % 1000));
}

// A null text throws std::logic_error from the string construction.
std::string QuotedForJson(const char* text) { return utils::quote_for_json(std::string(text)); }

std::string Quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  out += text;
  out += '"';
  return out;
}

}  // namespace

TraceArgument TraceArgument::inlineString(std::string_view text) {
  TraceArgument arg;
  arg.bits_ = 0;
  std::memcpy(&arg.bits_, text.data(), std::min(text.size(), sizeof(arg.bits_)));
  return arg;
}

TraceArgument TraceArgument::fromBits(uint64_t bits) {
  TraceArgument arg;
  arg.bits_ = bits;
  return arg;
}

std::string TraceArgument::to_string(Type type) const {
  switch (type) {
    case Type::is_bool: {
      unsigned char first;
      std::memcpy(&first, &bits_, 1);
      return first != 0 ? "true" : "false";
    }
    case Type::is_uint:
      return std::to_string(bits_);
    case Type::is_int:
      return std::to_string(static_cast<int64_t>(bits_));
    case Type::is_double: {
      double value;
      std::memcpy(&value, &bits_, sizeof(value));
      return utils::format_string("%f", value);
    }
    case Type::is_pointer: {
      std::ostringstream os;
      os << reinterpret_cast<const void*>(static_cast<uintptr_t>(bits_));
      return Quoted(os.str());
    }
    case Type::is_string:
      return Quoted(std::string(reinterpret_cast<const char*>(static_cast<uintptr_t>(bits_))));
    case Type::is_inline_string: {
      const char* text = reinterpret_cast<const char*>(&bits_);
      return Quoted(std::string_view(text, utils::bounded_length(text, sizeof(bits_))));
    }
    case Type::is_none:
      return "\"Type::is_none\"";
  }
  throw std::invalid_argument("Invalid TraceArgument type");
}

std::string TraceArgument::to_json(Type type) const {
  switch (type) {
    case Type::is_double: {
      double value;
      std::memcpy(&value, &bits_, sizeof(value));
      if (!std::isfinite(value)) return "null";
      return to_string(type);
    }
    case Type::is_string:
      return utils::quote_for_json(
          std::string(reinterpret_cast<const char*>(static_cast<uintptr_t>(bits_))));
    case Type::is_inline_string: {
      const char* text = reinterpret_cast<const char*>(&bits_);
      return utils::quote_for_json(
          std::string_view(text, utils::bounded_length(text, sizeof(bits_))));
    }
    default:
      return to_string(type);
  }
}

const char* TraceEvent::typeToString(Type type) {
  switch (type) {
    case Type::AsyncStart:
      return "AsyncStart";
    case Type::AsyncEnd:
      return "AsyncEnd";
    case Type::SyncStart:
      return "SyncStart";
    case Type::SyncEnd:
      return "SyncEnd";
    case Type::Instant:
      return "Instant";
    case Type::GlobalInstant:
      return "GlobalInstant";
    case Type::Complete:
      return "Complete";
  }
  throw std::invalid_argument("TraceEvent::typeToString: Invalid TraceEvent type");
}

std::string TraceEvent::to_string() const {
  constexpr int64_t kSecond = 1'000'000'000;
  constexpr int64_t kMinute = 60 * kSecond;
  constexpr int64_t kHour = 60 * kMinute;
  constexpr int64_t kDay = 24 * kHour;
  const int64_t days = time_ / kDay;
  const int64_t r1 = time_ - days * kDay;
  const int64_t hours = r1 / kHour;
  const int64_t r2 = r1 - hours * kHour;
  const int64_t minutes = r2 / kMinute;
  const int64_t r3 = r2 - minutes * kMinute;
  const int64_t seconds = r3 / kSecond;
  const int64_t nanoseconds = r3 - seconds * kSecond;
  const std::string arg0 = args_[0].to_string(site_->argument_types[0]);
  const std::string arg1 = args_[1].to_string(site_->argument_types[1]);
  const char* type = typeToString(site_->type);
  return utils::format_string(
      "TraceEvent<%dd %02ld:%02ld:%02lld.%09lld, %s, %s, type=%s, arg1=%s, arg2=%s>",
      static_cast<int32_t>(days), static_cast<long>(hours), static_cast<long>(minutes),
      static_cast<long long>(seconds), static_cast<long long>(nanoseconds), site_->category,
      site_->name, type, arg0.c_str(), arg1.c_str());
}

std::pair<const char*, std::string> TraceEvent::typeToJSON() const {
  switch (site_->type) {
    case Type::AsyncStart:
      return {"b", utils::format_string(",\"id\": \"0x%lx\"",
                                        static_cast<unsigned long>(args_[0].bits()))};
    case Type::AsyncEnd:
      return {"e", utils::format_string(",\"id\": \"0x%lx\"",
                                        static_cast<unsigned long>(args_[0].bits()))};
    case Type::SyncStart:
      return {"B", std::string()};
    case Type::SyncEnd:
      return {"E", std::string()};
    case Type::Instant:
      return {"i", ",\"s\":\"t\""};
    case Type::GlobalInstant:
      return {"i", ",\"s\":\"g\""};
    case Type::Complete:
      return {"X", ",\"dur\":" + Microseconds(duration_)};
  }
  throw std::invalid_argument("TraceEvent::typeToJSON: Invalid TraceArgument type");
}

std::string TraceEvent::to_json(uint32_t threadId) const {
  const auto [phase, extra] = typeToJSON();
  std::string out = "{\"name\":";
  out += QuotedForJson(site_->name);
  out += ",\"cat\":";
  out += QuotedForJson(site_->category);
  out += ",\"ph\":\"";
  out += phase;
  out += '"';
  out += extra;
  out += ",\"ts\":";
  out += Microseconds(time_);
  out += ",\"pid\":";
  out += std::to_string(currentProcessId());
  out += ",\"tid\":";
  out += std::to_string(threadId);
  out += ",\"args\":{";
  for (size_t slot = 0; slot < 2; ++slot) {
    const TraceArgument::Type type = site_->argument_types[slot];
    if (type == TraceArgument::Type::is_none) break;
    if (slot == 1) out += ',';
    out += QuotedForJson(site_->argument_names[slot]);
    out += ':';
    out += args_[slot].to_json(type);
  }
  out += "}}";
  return out;
}

std::ostream& operator<<(std::ostream& os, const TraceEvent& event) {
  const std::string text = event.to_string();
  return os.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace glimmer
