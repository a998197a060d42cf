#include "toolkit/version.h"

#include <map>
#include <optional>
#include <vector>

namespace toolkit {
namespace {

constexpr std::string_view kVireo = "-vireo";
constexpr std::string_view kInsightSuite = "-insight-suite";

const std::map<std::string, std::string, std::less<>>& AnalyticsVersions() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"1.0.0-vireo", "7.6.1"},         {"1.0.1-vireo", "7.6.1"}, {"1.0.2-vireo", "7.6.3"},
      {"1.0.3-vireo", "7.6.4"},         {"1.0.5-vireo", "7.6.4"}, {"1.1.0-vireo", "7.6.4"},
      {"2.0.0-insight-suite", "8.0.0"},
  };
  return table;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A parsed semantic version "vMAJOR[.MINOR[.PATCH]][-PRE][+BUILD]".
struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

bool IsNumber(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ParseNumber(std::string_view s, uint64_t* out) {
  if (!IsNumber(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) return false;
  uint64_t v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  *out = v;
  return true;
}

bool ValidIdent(std::string_view s, bool pre) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  // Numeric pre-release identifiers must not have leading zeros.
  return !(pre && IsNumber(s) && s.size() > 1 && s[0] == '0');
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t pos = s.find(sep, start);
    parts.push_back(s.substr(start, pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return parts;
}

std::optional<SemVer> ParseSemVer(std::string_view v) {
  if (v.size() < 2 || v[0] != 'v') return std::nullopt;
  v.remove_prefix(1);
  std::string_view build;
  if (size_t plus = v.find('+'); plus != std::string_view::npos) {
    build = v.substr(plus + 1);
    v = v.substr(0, plus);
    for (std::string_view id : Split(build, '.')) {
      if (!ValidIdent(id, false)) return std::nullopt;
    }
  }
  std::string_view pre;
  bool has_pre = false;
  if (size_t dash = v.find('-'); dash != std::string_view::npos) {
    pre = v.substr(dash + 1);
    v = v.substr(0, dash);
    has_pre = true;
  }
  const std::vector<std::string_view> nums = Split(v, '.');
  if (nums.size() > 3) return std::nullopt;
  SemVer out;
  uint64_t* fields[] = {&out.major, &out.minor, &out.patch};
  for (size_t i = 0; i < nums.size(); ++i) {
    if (!ParseNumber(nums[i], fields[i])) return std::nullopt;
  }
  if (has_pre) {
    // A pre-release part needs the full major.minor.patch form.
    if (nums.size() != 3) return std::nullopt;
    for (std::string_view id : Split(pre, '.')) {
      if (!ValidIdent(id, true)) return std::nullopt;
      out.pre.emplace_back(id);
    }
  }
  return out;
}

int Cmp(uint64_t a, uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

int ComparePre(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool an = IsNumber(a[i]), bn = IsNumber(b[i]);
    int c;
    if (an && bn) {
      c = a[i].size() != b[i].size() ? Cmp(a[i].size(), b[i].size()) : a[i].compare(b[i]);
    } else if (an != bn) {
      c = an ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else {
      c = a[i].compare(b[i]);
    }
    if (c != 0) return c < 0 ? -1 : 1;
  }
  return Cmp(a.size(), b.size());
}

}  // namespace

Version Version::ServerVersion() const {
  if (text_.empty() || text_ == "0.0.0") return Version("8.0.0");
  const auto& table = AnalyticsVersions();
  if (IsVireo() || IsInsightSuite()) {
    auto it = table.find(text_);
    if (it == table.end()) it = table.find(IsVireo() ? "1.1.0-vireo" : "2.0.0-insight-suite");
    return Version(it->second);
  }
  return *this;
}

bool Version::IsVireo() const { return EndsWith(text_, kVireo); }
bool Version::IsInsightSuite() const { return EndsWith(text_, kInsightSuite); }

int Version::compare(const Version& other) const {
  const auto a = ParseSemVer("v" + ServerVersion().text_);
  const auto b = ParseSemVer("v" + other.ServerVersion().text_);
  if (!a || !b) return a ? 1 : (b ? -1 : 0);
  if (int c = Cmp(a->major, b->major)) return c;
  if (int c = Cmp(a->minor, b->minor)) return c;
  if (int c = Cmp(a->patch, b->patch)) return c;
  return ComparePre(a->pre, b->pre);
}

bool Version::Equal(const Version& other) const {
  if (ParseSemVer("v" + text_)) return compare(other) == 0;
  return text_ == other.text_;
}

Version ParseVersion(std::string_view text) {
  std::string out(text.substr(0, text.find('-')));
  if (EndsWith(text, kVireo)) {
    out += kVireo;
  } else if (EndsWith(text, kInsightSuite)) {
    out += kInsightSuite;
  }
  return Version(std::move(out));
}

}  // namespace toolkit
