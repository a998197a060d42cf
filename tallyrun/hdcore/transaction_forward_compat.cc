#include "hdcore/transaction_forward_compat.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "hdcore/error_records.h"

namespace hdcore {
namespace {

constexpr int64_t kProtocolMajor = 2;
constexpr int64_t kProtocolMinor = 0;

base::Result<int64_t> ParsePart(std::string_view part, std::string_view whole) {
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
  if (part.empty() || ec != std::errc() || end != part.data() + part.size()) {
    return WrapError(base::Errorf("strconv.ParseInt: parsing \"{}\": invalid syntax", part),
                     fmt::format("invalid protocol string: {}", whole));
  }
  return v;
}

}  // namespace

const std::vector<std::string>& SupportedForwardCompatExtensions() {
  static const std::vector<std::string> kExtensions = {
      "TI",     "MO",     "CM",     "BM",     "QU",     "SD", "RC",  "CO", "UA",
      "BF3787", "BF3705", "BF3838", "BF3791", "BF3794", "SI", "SQ",  "IX", "QC",
      "RP",     "PU",     "RX",     "TS",     "GM",     "BS", "RPP1"};
  return kExtensions;
}

base::Result<bool> checkForwardCompatProtocol(std::string_view version) {
  if (version.empty()) return false;
  const size_t dot = version.find('.');
  if (dot == std::string_view::npos || version.find('.', dot + 1) != std::string_view::npos) {
    return base::Errorf("invalid protocol string: {}", version);
  }
  auto major = ParsePart(version.substr(0, dot), version);
  if (!major.ok()) return major.error();
  if (*major > kProtocolMajor) return false;
  if (*major < kProtocolMajor) return true;
  auto minor = ParsePart(version.substr(dot + 1), version);
  if (!minor.ok()) return minor.error();
  return *minor <= kProtocolMinor;
}

base::Result<ForwardCompatDecision> checkForwardCompatability(
    const std::string& stage, const TransactionForwardCompatibilityMap* map) {
  ForwardCompatDecision out;
  if (map == nullptr) return out;
  const auto it = map->find(stage);
  if (it == map->end()) return out;
  const auto& supported = SupportedForwardCompatExtensions();
  for (const auto& entry : it->second) {
    auto met = checkForwardCompatProtocol(entry.ProtocolVersion);
    if (!met.ok()) return met.error();
    if (*met) continue;
    if (!entry.ProtocolExtension.empty() &&
        std::find(supported.begin(), supported.end(), entry.ProtocolExtension) != supported.end()) {
      continue;
    }
    out.compatible = false;
    if (entry.Behaviour == "r") {
      out.shouldRetry = true;
      out.retryInterval = std::chrono::milliseconds(entry.RetryInterval);
    }
    return out;
  }
  return out;
}

}  // namespace hdcore
