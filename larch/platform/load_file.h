#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace hd::io {

// Views into the text that was split; valid as long as that text.
using FieldList = std::vector<std::string_view>;

// The content of `name`, at most `limit` bytes; files that report size 0
// (proc, cgroup) are read to their end. A missing file is tried every 10 ms
// until `wait` has passed. Throws std::system_error with the failing call's
// errno and "hd::io::loadFile(<name>) failed" (" (with retry)" added when a
// positive wait ran out).
std::string loadFile(const std::string& name, std::chrono::microseconds wait,
                     size_t limit = std::numeric_limits<size_t>::max());

// Calls `callback` with the fields of each line of the file at `path`, in
// order, until it returns false. Carriage returns ending a line are dropped;
// an empty line gives an empty field list. Errors of loading and of the
// callback pass to the caller.
void tokenizeLines(const std::string& path, const std::function<bool(const FieldList&)>& callback,
                   char separator, bool keep_empty);

// `text` split at `delimiter`. A delimiter at the very end adds no empty
// field; without `keep_empty` runs of delimiters count as one.
FieldList splitFields(std::string_view text, char delimiter, bool keep_empty);

}  // namespace hd::io
