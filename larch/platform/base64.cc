#include "platform/base64.h"

#include <array>
#include <cstdint>
#include <stdexcept>

namespace hd::base64 {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using DecodeTable = std::array<int8_t, 256>;

constexpr DecodeTable MakeTable(const char* alphabet) {
  DecodeTable table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return table;
}

constexpr DecodeTable kStandardTable = MakeTable(kStandard);
constexpr DecodeTable kUrlSafeTable = MakeTable(kUrlSafe);

std::string Encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = static_cast<uint8_t>(in[i]) << 16 | static_cast<uint8_t>(in[i + 1]) << 8 |
                       static_cast<uint8_t>(in[i + 2]);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const size_t rest = in.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(in[i + 1]) << 8;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(3 - rest, '=');
  }
  return out;
}

[[noreturn]] void Invalid() { throw std::invalid_argument("hd::base64::decode invalid input"); }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// `strict`: a partial final group must be padded and its unused bits zero.
std::string Decode(std::string_view in, const DecodeTable& table, bool strict) {
  std::string out;
  out.reserve(in.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int held = 0;  // characters of the group being read
  int padding = 0;
  for (const char c : in) {
    if (IsSpace(c)) continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    const int8_t v = table[static_cast<uint8_t>(c)];
    if (v < 0 || padding > 0) Invalid();
    acc = acc << 6 | static_cast<uint32_t>(v);
    if (++held == 4) {
      out += static_cast<char>(acc >> 16);
      out += static_cast<char>(acc >> 8);
      out += static_cast<char>(acc);
      acc = 0;
      held = 0;
    }
  }
  if (padding > 2 || held == 1) Invalid();
  if (padding > 0 && held + padding != 4) Invalid();
  if (padding == 0 && held > 0 && strict) Invalid();
  if (held == 2) {
    if (strict && (acc & 0xF) != 0) Invalid();
    out += static_cast<char>(acc >> 4);
  } else if (held == 3) {
    if (strict && (acc & 0x3) != 0) Invalid();
    out += static_cast<char>(acc >> 10);
    out += static_cast<char>(acc >> 2);
  }
  return out;
}

}  // namespace

std::string encode(std::string_view bytes) { return Encode(bytes, kStandard, true); }

std::string decode(std::string_view text) { return Decode(text, kStandardTable, true); }

std::string encodeUrlSafe(std::string_view bytes) { return Encode(bytes, kUrlSafe, false); }

std::string decodeUrlSafe(std::string_view text) { return Decode(text, kUrlSafeTable, false); }

}  // namespace hd::base64
