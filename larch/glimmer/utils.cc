#include "glimmer/utils.h"

#include <climits>
#include <cstdarg>
#include <stdexcept>

namespace glimmer::utils {

std::string format_string(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list measure;
  va_copy(measure, args);
  const int n = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (n < 0 || n == INT_MAX) {
    va_end(args);
    throw std::runtime_error("glimmer::utils::format_string failed: vsnprintf returned < 0");
  }
  std::vector<char> buffer(static_cast<size_t>(n) + 1, '\0');
  const int m = std::vsnprintf(buffer.data(), buffer.size(), format, args);
  va_end(args);
  if (m < 0 || m > n + 1) {
    throw std::runtime_error(
        "glimmer::utils::format_string failed: vsnprintf returned < 0 or larger than the "
        "buffer.");
  }
  // A "%c" of the zero character ends the text there.
  return std::string(buffer.data());
}

bool match_glob(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return text.empty();
  size_t p = 0;
  size_t t = 0;
  bool wild = false;
  for (;;) {
    const char c = pattern[p];
    bool seek = false;
    if (c == '*' || c == '+') {
      if (c == '+') {
        if (t == text.size()) return false;
        ++t;
      }
      ++p;
      if (p == pattern.size()) return true;
      seek = true;
    } else {
      if (t == text.size()) return false;
      if (c != '?' && text[t] != c) return false;
      ++p;
      ++t;
      if (p == pattern.size()) return t == text.size() || wild;
      seek = wild;
    }
    if (!seek) continue;
    if (t == text.size()) return false;
    const size_t found = text.find(pattern[p], t);
    if (found == std::string_view::npos) return false;
    t = found;
    wild = true;
  }
}

std::string escape_for_json(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    switch (ch) {
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '/':
        out += "\\/";
        break;
      case '\\':
        out += "\\\\";
        break;
      default: {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte < 0x20) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xf];
        } else {
          out += ch;
        }
      }
    }
  }
  return out;
}

std::string quote_for_json(std::string_view text) { return "\"" + escape_for_json(text) + "\""; }

std::vector<std::string> split_by_char(std::string_view text, char delimiter) {
  if (text.empty()) return {std::string()};
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find(delimiter, start);
    if (end == std::string_view::npos) {
      pieces.emplace_back(text.substr(start));
      break;
    }
    pieces.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

std::string join_by_char(const std::vector<std::string>& items, char delimiter) {
  std::string out;
  for (const std::string& item : items) {
    out += item;
    out += delimiter;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

std::string& replace_first(std::string& text, std::string_view target,
                           std::string_view replacement) {
  if (target.empty() || text.empty()) return text;
  const size_t at = text.find(target);
  if (at != std::string::npos) text.replace(at, target.size(), replacement);
  return text;
}

size_t bounded_length(const char* text, size_t max) {
  if (text == nullptr) return 0;
  size_t n = 0;
  while (n < max && text[n] != '\0') ++n;
  return n;
}

FileHandle open_file(const std::string& path, const char* mode) {
  return FileHandle(std::fopen(path.c_str(), mode));
}

}  // namespace glimmer::utils
