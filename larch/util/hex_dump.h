#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "util/slice.h"

namespace larch {

// Every byte passes isprint in the current locale; an empty range does.
bool IsPrintable(const char* data, size_t size);
bool IsPrintable(const std::string& text);
bool IsPrintable(const Slice& text);

// Hex dump for log lines and debug output. `lineWidth` is the bytes per line
// (printable data is shown as text, 67 characters a line) or -1 for one
// line; `offsetBase` is the offset printed for the first byte, or -1 for no
// offset column. Runs of lines equal to the last written one show as "*".
std::string HexDump(const char* data, size_t size, int64_t lineWidth, int64_t offsetBase);
// 16 bytes a line, or everything on one line; no offsets.
std::string HexDump(const Slice& data, bool oneLine = false);
// 16 bytes a line with offsets from `offsetBase`.
std::string HexDumpPrefix(const Slice& data, int64_t offsetBase);

}  // namespace larch
