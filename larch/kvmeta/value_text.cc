#include "kvmeta/value_text.h"

#include <cctype>
#include <cstdio>
#include <stdexcept>

#include "platform/base64.h"

namespace larch::kvmeta {

std::string base64_encode_value(std::string_view bytes) {
  std::string out = "\"";
  out += kBase64Marker;
  out += hd::base64::encode(bytes);
  out += '"';
  return out;
}

std::string base64_decode_value(std::string_view text) {
  if (text.size() < 2) {
    throw std::invalid_argument(
        "base64_decode_value(): provided value is not base64 encoded value");
  }
  if (text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  if (!text.starts_with(kBase64Marker)) {
    throw std::invalid_argument("base64_decode_value(): encoded value does not start with magic");
  }
  return hd::base64::decode(text.substr(kBase64Marker.size()));
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (text.size() - i - 1 < 2) {
      throw std::invalid_argument(
          "percent_decode: string terminated before end of percent encoded char");
    }
    const std::string pair(text.substr(i + 1, 2));
    unsigned int v = 0;
    if (std::sscanf(pair.c_str(), "%x", &v) != 1) {
      throw std::invalid_argument("percent_decode: invalid percent encoded char ('" + pair +
                                  "' did not decode as hexadecimal)");
    }
    out.push_back(static_cast<char>(v & 0xff));
    i += 2;
  }
  return out;
}

DecodedQuery decode_query(std::string_view target) {
  const std::vector<std::string> parts = splitOnce(target, "?");
  DecodedQuery result{parts[0], {}};
  if (parts.size() < 2 || parts[1].empty()) return result;
  for (const std::string& piece : split(parts[1], "&")) {
    const std::vector<std::string> kv = splitOnce(piece, "=");
    if (kv.size() != 2) {
      throw std::invalid_argument("decode_query(): Query pair '" + piece + "' did not contain '='");
    }
    if (kv[0].empty()) {
      throw std::invalid_argument("decode_query(): Query pair had empty argument name");
    }
    std::string value = percent_decode(kv[1]);
    std::string name = percent_decode(kv[0]);
    result.second.try_emplace(std::move(name), std::move(value));
  }
  return result;
}

std::vector<std::string> split(std::string_view text, std::string_view delimiter,
                               size_t maxSplits) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (size_t found; (found = text.find(delimiter, pos)) != std::string_view::npos;) {
    if (maxSplits != 0 && out.size() >= maxSplits) break;
    out.emplace_back(text.substr(pos, found - pos));
    pos = found + delimiter.size();
  }
  out.emplace_back(text.substr(pos));
  return out;
}

std::vector<std::string> splitOnce(std::string_view text, std::string_view delimiter) {
  const size_t found = text.find(delimiter);
  if (text.empty() || found == std::string_view::npos) return {std::string(text)};
  return {std::string(text.substr(0, found)), std::string(text.substr(found + delimiter.size()))};
}

std::string_view prefixBeforeFirstDigit(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && !std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  if (i == text.size() || i == 0) return {};
  size_t end = i;
  if (text[end - 1] == ':' || text[end - 1] == '_') --end;
  return text.substr(0, end);
}

}  // namespace larch::kvmeta
