#pragma once

// KEY=VALUE variables that the backup service hands the tools it starts on
// standard input.

#include <map>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/stream.h"

namespace backup::auth {

using StdinVars = std::map<std::string, std::string>;

// Longest line, its line feed included.
inline constexpr size_t kMaxStdinLine = 64 * 1024;

// Reads "NAME=VALUE" lines (split at the first "=", nothing trimmed, a
// carriage return before the line feed dropped, blank lines skipped, later
// names replacing earlier ones). A non-blank line without "=" ends the
// reading with "invalid stdin var line"; the end of the input, a read error
// or an overlong line end it quietly. The variables read so far come back
// in every case.
std::pair<StdinVars, base::Error> readStdinVars(base::Stream& reader);

// readStdinVars of the process's standard input, read on the first call and
// kept for the rest of the process.
const std::pair<StdinVars, base::Error>& GetStdinVars();

}  // namespace backup::auth
