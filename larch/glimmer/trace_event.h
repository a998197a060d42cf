#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

namespace glimmer {

// One untagged 8-byte argument of an event. Its type is not stored: the
// site's argument_types says how to read it.
class TraceArgument {
 public:
  enum class Type : uint8_t {
    is_bool = 0,
    is_uint = 1,
    is_int = 2,
    is_double = 3,
    is_pointer = 4,
    is_string = 5,         // a zero-terminated text that must outlive the trace
    is_inline_string = 6,  // up to 8 characters held in the argument itself
    is_none = 7,
  };

  // Leaves the 8 bytes unset: chunk slots are not initialised.
  TraceArgument() = default;
  TraceArgument(bool value) : bits_(value ? 1 : 0) {}
  TraceArgument(int value) : TraceArgument(static_cast<int64_t>(value)) {}
  TraceArgument(unsigned value) : bits_(value) {}
  TraceArgument(long value) : bits_(static_cast<uint64_t>(value)) {}
  TraceArgument(unsigned long value) : bits_(value) {}
  TraceArgument(long long value) : bits_(static_cast<uint64_t>(value)) {}
  TraceArgument(unsigned long long value) : bits_(value) {}
  TraceArgument(double value) { std::memcpy(&bits_, &value, sizeof(bits_)); }
  TraceArgument(const void* value) : bits_(reinterpret_cast<uintptr_t>(value)) {}
  TraceArgument(const char* value) : bits_(reinterpret_cast<uintptr_t>(value)) {}

  // The first min(8, size) bytes of `text`, zero-filled behind.
  static TraceArgument inlineString(std::string_view text);
  // The 8 bytes exactly as given.
  static TraceArgument fromBits(uint64_t bits);
  uint64_t bits() const { return bits_; }

  // The text form for `type`: bare for bool and numbers, between double
  // quotes (and not escaped) for pointers, texts and none. Throws
  // std::invalid_argument "Invalid TraceArgument type" for codes above 7.
  std::string to_string(Type type) const;
  // The value as JSON: texts are escaped and a non-finite double is null;
  // otherwise as to_string.
  std::string to_json(Type type) const;

 private:
  uint64_t bits_;
};
static_assert(sizeof(TraceArgument) == 8);

struct TraceSiteInfo;

// One recorded event: the site it passed, two arguments, a steady-clock time
// and a duration (nanoseconds). Copied byte for byte into chunk slots.
class TraceEvent {
 public:
  enum class Type : uint8_t {
    AsyncStart = 0,  // argument 0 is the span id
    AsyncEnd = 1,    // argument 0 is the span id
    SyncStart = 2,
    SyncEnd = 3,
    Instant = 4,        // thread scope
    GlobalInstant = 5,  // global scope
    Complete = 6,       // a whole span: start time and duration
  };

  TraceEvent() = default;
  // `site` must outlive every buffer and context holding the event. The time
  // is read from the steady clock now; the duration is 0.
  TraceEvent(const TraceSiteInfo* site, TraceArgument arg0, TraceArgument arg1)
      : TraceEvent(site, now(), 0, arg0, arg1) {}
  TraceEvent(const TraceSiteInfo* site, int64_t time, int64_t duration, TraceArgument arg0,
             TraceArgument arg1)
      : site_(site), args_{arg0, arg1}, time_(time), duration_(duration) {}

  const char* getName() const;
  const char* getCategory() const;
  Type getType() const;
  const std::array<TraceArgument, 2>& getArgs() const { return args_; }
  const std::array<TraceArgument::Type, 2>& getArgTypes() const;
  const std::array<const char*, 2>& getArgNames() const;
  int64_t getTime() const { return time_; }
  int64_t getDuration() const { return duration_; }

  // The name of a type code. Throws std::invalid_argument
  // "TraceEvent::typeToString: Invalid TraceEvent type" above 6.
  static const char* typeToString(Type type);

  // "TraceEvent<1d 01:01:01.000000001, category, name, type=Instant, arg1=..,
  // arg2=..>", both arguments raw.
  std::string to_string() const;
  // The phase letter and the members that depend on the type. Throws
  // std::invalid_argument "TraceEvent::typeToJSON: Invalid TraceArgument type"
  // for an invalid type code.
  std::pair<const char*, std::string> typeToJSON() const;
  // One Trace Event Format object, members in the order name, cat, ph,
  // id|s|dur, ts, pid, tid, args; times in microseconds with three decimals.
  std::string to_json(uint32_t threadId) const;

  // Current steady-clock reading in nanoseconds.
  static int64_t now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

 private:
  const TraceSiteInfo* site_;
  std::array<TraceArgument, 2> args_;
  int64_t time_;
  int64_t duration_;
};
static_assert(sizeof(TraceEvent) == 40);

std::ostream& operator<<(std::ostream& os, const TraceEvent& event);

// What is the same for every passage through one tracing site. Lives in
// static storage and outlives every trace that holds its events.
struct TraceSiteInfo {
  const char* category;
  const char* name;
  TraceEvent::Type type;
  std::array<const char*, 2> argument_names;
  // A one-argument site gives slot 1 is_none; JSON stops at the first is_none.
  std::array<TraceArgument::Type, 2> argument_types;
};

inline const char* TraceEvent::getName() const { return site_->name; }
inline const char* TraceEvent::getCategory() const { return site_->category; }
inline TraceEvent::Type TraceEvent::getType() const { return site_->type; }
inline const std::array<TraceArgument::Type, 2>& TraceEvent::getArgTypes() const {
  return site_->argument_types;
}
inline const std::array<const char*, 2>& TraceEvent::getArgNames() const {
  return site_->argument_names;
}

}  // namespace glimmer
