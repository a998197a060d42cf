#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "hdcore/http_body.h"

namespace hdcore {

// Reads a JSON text incrementally from a body, token by token, and hands out
// whole values as the exact bytes received. Separators (',' and ':') are
// checked and consumed between tokens, as a streaming decoder does.
class JsonTokenReader {
 public:
  // A delimiter ('{', '}', '[' or ']'), or a scalar value with its raw text.
  struct Token {
    char delim = 0;   // 0 for a scalar value
    std::string raw;  // the scalar's text, strings with their quotes
    bool IsString() const { return delim == 0 && !raw.empty() && raw[0] == '"'; }
    bool IsNull() const { return delim == 0 && raw == "null"; }
  };

  // Does not own `body`, which must outlive the reader.
  explicit JsonTokenReader(ReadCloser* body);

  // The next byte that is not white space, not consumed; none when the body
  // cannot be read any further (its end, or a failed read).
  std::optional<char> PeekNonBlank();
  base::Result<Token> ReadToken();
  // One whole value (an object, an array or a scalar) as received, from its
  // first byte to its last.
  base::Result<std::string> ReadRaw();

  // The decoded content of a raw JSON string token.
  static base::Result<std::string> DecodeString(std::string_view raw);

 private:
  enum class State {
    kTopValue,
    kArrayStart,
    kArrayValue,
    kArrayComma,
    kObjectStart,
    kObjectKey,
    kObjectColon,
    kObjectValue,
    kObjectComma,
  };

  // Makes at least one more byte available past end_; false at the end of
  // the body or after a failed read (kept in err_).
  bool Fill();
  // Skips blanks; the next byte, or none (see PeekNonBlank).
  std::optional<char> Peek();
  // The error for a missing byte: the failed read, or an unexpected end.
  base::Error ShortError() const;
  bool ValueAllowed() const;
  void ValueEnd();
  // Consumes the separator that must come before a value, if any.
  base::Error PrepareForValue();
  // Scans one value starting at pos_; its length, or an error.
  base::Result<size_t> ScanValue();
  base::Error SyntaxError(char c, const char* context) const;

  ReadCloser* body_;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t pos_ = 0;  // first unread byte
  size_t end_ = 0;  // end of the bytes read
  bool eof_ = false;
  base::Error err_;  // a failed read; sticky
  State state_ = State::kTopValue;
  std::vector<char> stack_;       // open containers, '{' or '['
  std::vector<char> scan_stack_;  // ScanValue's, kept to spare an allocation per value
};

}  // namespace hdcore
