#include "util/hex_dump.h"

#include <cctype>
#include <cstdio>

namespace larch {

namespace {

constexpr int64_t kWhole = -1;
constexpr size_t kHexColumn = 49;  // 16 x 3 plus the middle blank
constexpr int64_t kTextWidth = 67;

bool Printable(char c) { return std::isprint(static_cast<unsigned char>(c)) != 0; }

}  // namespace

bool IsPrintable(const char* data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    if (!Printable(data[i])) return false;
  }
  return true;
}

bool IsPrintable(const std::string& text) { return IsPrintable(text.data(), text.size()); }
bool IsPrintable(const Slice& text) { return IsPrintable(text.data(), text.size()); }

std::string HexDump(const char* data, size_t size, int64_t lineWidth, int64_t offsetBase) {
  const bool printable = IsPrintable(data, size);
  if (lineWidth != kWhole && printable) lineWidth = kTextWidth;
  std::string out;
  std::string previous;
  bool repeating = false;
  for (size_t p = 0; p < size;) {
    size_t m = lineWidth == kWhole ? size - p : std::min<size_t>(size_t(lineWidth), size - p);
    std::string hex;
    std::string text;
    if (!printable) text += '|';
    for (size_t j = 0; j < m; ++j) {
      if (j > 0 && j % 8 == 0) hex += ' ';
      char buf[4];
      std::snprintf(buf, sizeof(buf), "%02x ", static_cast<unsigned char>(data[p + j]));
      hex += buf;
      text += printable || Printable(data[p + j]) ? data[p + j] : '.';
    }
    if (!printable) text += '|';

    if (hex == previous) {
      if (!repeating) out += "*\n";
      repeating = true;
    } else {
      if (offsetBase != kWhole) {
        char buf[24];
        std::snprintf(buf, sizeof(buf), "%08llx ",
                      static_cast<unsigned long long>(offsetBase + int64_t(p)));
        out += buf;
      }
      if (printable) {
        out += text;
      } else if (lineWidth == kWhole) {
        out += hex + " " + text;
      } else {
        out += hex;
        if (hex.size() < kHexColumn) out.append(kHexColumn - hex.size(), ' ');
        out += " " + text;
      }
      if (lineWidth != kWhole) out += '\n';
      previous = std::move(hex);
      repeating = false;
    }
    p += m;
  }
  return out;
}

std::string HexDump(const Slice& data, bool oneLine) {
  return HexDump(data.data(), data.size(), oneLine ? kWhole : 16, kWhole);
}

std::string HexDumpPrefix(const Slice& data, int64_t offsetBase) {
  return HexDump(data.data(), data.size(), 16, offsetBase);
}

}  // namespace larch
