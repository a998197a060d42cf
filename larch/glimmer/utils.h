#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Small text and file helpers of the tracing library. None keeps state; all
// are safe on any thread.
namespace glimmer::utils {

// printf into a new string. Throws std::runtime_error when vsnprintf fails or
// the text would not fit in an int.
std::string format_string(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Glob match in one forward pass: '*' any run, '+' a run of at least one,
// '?' one character, anything else itself. Once a '*' or '+' has been passed,
// each later pattern character (wildcards included, taken literally) is
// sought forward in the text, and text left after the pattern is ignored.
bool match_glob(std::string_view pattern, std::string_view text);

// JSON string escapes: the two-character forms for backspace, tab, line feed,
// form feed, carriage return, '"', '/' and '\', \u00XX for the other bytes
// below 0x20; every other byte is copied.
std::string escape_for_json(std::string_view text);
// escape_for_json between double quotes.
std::string quote_for_json(std::string_view text);

// Pieces between delimiters: an empty text gives one empty piece, adjacent
// delimiters an empty piece, a single trailing delimiter no piece.
std::vector<std::string> split_by_char(std::string_view text, char delimiter);
// The items with `delimiter` between them; "" for an empty list.
std::string join_by_char(const std::vector<std::string>& items, char delimiter);

// Replaces the first occurrence of `target` in `text` (nothing when either is
// empty) and returns `text`.
std::string& replace_first(std::string& text, std::string_view target,
                           std::string_view replacement);

// Characters before the first zero byte, reading at most `max`; 0 for null.
size_t bounded_length(const char* text, size_t max);

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// fopen as an owning handle; empty on failure, with errno left set.
FileHandle open_file(const std::string& path, const char* mode);

}  // namespace glimmer::utils
