#include "hdcore/ids.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <nlohmann/json.hpp>

#include "base/strconv.h"
#include "hdcore/logging.h"

namespace hdcore {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::array<uint8_t, 8> RandomHdUID() {
  std::array<uint8_t, 8> uid{};
  if (RAND_bytes(uid.data(), static_cast<int>(uid.size())) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof(buf));
    LogExf(LogWarn, 1, "Crypto read failed: {}", buf);
  }
  return uid;
}

base::Result<std::string> TryRandomUUIDString() {
  std::array<uint8_t, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof(buf));
    return base::Errorf("failed to generate a random UUID: {}", buf);
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  std::string hex = fmt::format("{:02x}", fmt::join(b, ""));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

std::string RandomUUIDString() {
  base::Result<std::string> id = TryRandomUUIDString();
  if (id.ok()) return *id;
  LogExf(LogWarn, 1, "Crypto read failed for a UUID: {}", id.error().Message());
  return "00000000-0000-4000-8000-000000000000";
}

std::string FormatHdUID(const std::array<uint8_t, 8>& uid) {
  return fmt::format("{:02x}", fmt::join(uid, ""));
}

std::string ClientInfoString(std::string_view conn_id, std::string_view user_agent) {
  std::string agent = "hdcore/v10.9.0";
  if (!user_agent.empty()) {
    agent += ' ';
    agent += user_agent;
  }
  try {
    nlohmann::ordered_json j;
    j["a"] = agent;
    j["i"] = std::string(conn_id);
    std::string out = j.dump();
    // Escape HTML-sensitive characters the way the platform JSON writer does.
    std::string escaped;
    for (char c : out) {
      if (c == '<') {
        escaped += "\\u003c";
      } else if (c == '>') {
        escaped += "\\u003e";
      } else if (c == '&') {
        escaped += "\\u0026";
      } else {
        escaped += c;
      }
    }
    return escaped;
  } catch (const std::exception& e) {
    LogDebugf("Failed to generate client info string: {}", e.what());
    return "";
  }
}

std::string TrimSchemePrefix(std::string_view address) {
  const size_t i = address.find("://");
  if (i == std::string_view::npos) return std::string(address);
  return std::string(address.substr(i + 3));
}

base::Result<int64_t> ParseCASToMilliseconds(std::string_view cas) {
  if (cas.size() < 18) {
    LogExf(LogWarn, 1, "Invalid mutation cas value seen in cleanup: {}", cas);
    return base::New("invalid cas value provided");
  }
  uint64_t value = 0;
  for (int k = 7; k >= 0; --k) {
    const int hi = HexDigit(cas[2 + 2 * k]);
    const int lo = HexDigit(cas[3 + 2 * k]);
    if (hi < 0 || lo < 0) return base::Errorf("could not parse CAS: {}", cas);
    value = value << 8 | static_cast<uint64_t>(hi << 4 | lo);
  }
  return static_cast<int64_t>(value) / 1000000;
}

base::Result<int64_t> ParseHLCToSeconds(std::string_view text) { return base::ParseInt(text, 10); }

}  // namespace hdcore
