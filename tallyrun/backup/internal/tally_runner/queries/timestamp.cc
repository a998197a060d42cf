#include "backup/internal/tally_runner/queries/timestamp.h"

#include <fmt/format.h>
#include <time.h>

#include <chrono>

#include "base/text.h"

namespace queries {
namespace {

// Reads exactly `n` decimal digits at text[*pos].
bool Digits(std::string_view text, size_t* pos, int n, int* out) {
  if (*pos + n > text.size()) return false;
  int v = 0;
  for (int i = 0; i < n; ++i) {
    const char c = text[*pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *pos += n;
  *out = v;
  return true;
}

bool Literal(std::string_view text, size_t* pos, char c) {
  if (*pos >= text.size() || text[*pos] != c) return false;
  ++*pos;
  return true;
}

// The abbreviation of the local zone at `unix_seconds` when its offset is
// `offset`, else "".
std::string LocalAbbreviation(int64_t unix_seconds, int32_t offset) {
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr) return "";
  if (local.tm_gmtoff != offset || local.tm_zone == nullptr) return "";
  return local.tm_zone;
}

}  // namespace

std::string Timestamp::String() const {
  using namespace std::chrono;
  const int64_t local_seconds = unix_seconds + offset_seconds;
  int64_t days = local_seconds / 86400;
  int64_t rest = local_seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  const year_month_day date{sys_days{std::chrono::days{days}}};
  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", int(date.year()),
                                unsigned(date.month()), unsigned(date.day()), rest / 3600,
                                rest / 60 % 60, rest % 60);
  if (nanos != 0) {
    std::string frac = fmt::format("{:09d}", nanos);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  const int32_t abs_offset = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  const std::string numeric = fmt::format("{}{:02d}{:02d}", offset_seconds < 0 ? '-' : '+',
                                          abs_offset / 3600, abs_offset / 60 % 60);
  return out + " " + numeric + " " + (zone.empty() ? numeric : zone);
}

base::Result<Timestamp> ParseRFC3339(std::string_view text) {
  auto bad = [&] { return base::Errorf("cannot parse {} as an RFC 3339 time", base::Quote(text)); };
  size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!Digits(text, &pos, 4, &year) || !Literal(text, &pos, '-') ||
      !Digits(text, &pos, 2, &month) || !Literal(text, &pos, '-') || !Digits(text, &pos, 2, &day) ||
      !Literal(text, &pos, 'T') || !Digits(text, &pos, 2, &hour) || !Literal(text, &pos, ':') ||
      !Digits(text, &pos, 2, &minute) || !Literal(text, &pos, ':') ||
      !Digits(text, &pos, 2, &second)) {
    return bad();
  }
  using namespace std::chrono;
  const year_month_day date{std::chrono::year{year}, std::chrono::month(month),
                            std::chrono::day(day)};
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return bad();

  Timestamp ts;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int64_t nanos = 0;
    int count = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (count < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++count;
      ++pos;
    }
    if (count == 0) return bad();
    for (int i = count; i < 9; ++i) nanos *= 10;
    ts.nanos = static_cast<int32_t>(nanos);
  }
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
    ts.offset_seconds = 0;
  } else {
    const bool negative = pos < text.size() && text[pos] == '-';
    if (!Literal(text, &pos, negative ? '-' : '+')) return bad();
    int oh, om;
    if (!Digits(text, &pos, 2, &oh) || !Literal(text, &pos, ':') || !Digits(text, &pos, 2, &om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    ts.offset_seconds = (negative ? -1 : 1) * (oh * 3600 + om * 60);
  }
  if (pos != text.size()) return bad();

  const int64_t days = sys_days{date}.time_since_epoch().count();
  ts.unix_seconds = days * 86400 + hour * 3600 + minute * 60 + second - ts.offset_seconds;
  ts.zone = ts.offset_seconds == 0 && text[text.size() - 1] == 'Z'
                ? "UTC"
                : LocalAbbreviation(ts.unix_seconds, ts.offset_seconds);
  return ts;
}

}  // namespace queries
