#include "hdcore/json_token_reader.h"

#include <array>
#include <cctype>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/io.h"

namespace hdcore {

namespace {

constexpr size_t kInitialBuffer = 64 * 1024;

constexpr bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

constexpr bool IsLiteralByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
         c == '+' || c == '-';
}

// The bytes a string literal's content runs over, a table look-up at a time:
// everything but the quote, the backslash and control characters.
constexpr std::array<bool, 256> kStringRun = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 256; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

bool InRun(const std::array<bool, 256>& table, char c) {
  return table[static_cast<unsigned char>(c)];
}

// A JSON number: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsNumber(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    const size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

std::string Printable(char c) {
  if (c >= 0x20 && c < 0x7f) return std::string("'") + c + "'";
  char out[8];
  std::snprintf(out, sizeof(out), "'\\x%02x'", static_cast<unsigned char>(c));
  return out;
}

}  // namespace

JsonTokenReader::JsonTokenReader(ReadCloser* body)
    : body_(body), buf_(new char[kInitialBuffer]), cap_(kInitialBuffer) {}

bool JsonTokenReader::Fill() {
  if (eof_ || err_) return false;
  if (pos_ > 0) {
    std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  if (end_ == cap_) {
    std::unique_ptr<char[]> bigger(new char[cap_ * 2]);
    std::memcpy(bigger.get(), buf_.get(), end_);
    buf_ = std::move(bigger);
    cap_ *= 2;
  }
  base::Result<size_t> n = body_->Read(buf_.get() + end_, cap_ - end_);
  if (!n.ok()) {
    err_ = n.error();
    return false;
  }
  if (*n == 0) {
    eof_ = true;
    return false;
  }
  end_ += *n;
  return true;
}

base::Error JsonTokenReader::ShortError() const { return err_ ? err_ : base::kUnexpectedEOF; }

std::optional<char> JsonTokenReader::Peek() {
  for (;;) {
    while (pos_ < end_ && IsBlank(buf_[pos_])) ++pos_;
    if (pos_ < end_) return buf_[pos_];
    if (!Fill()) return std::nullopt;
  }
}

std::optional<char> JsonTokenReader::PeekNonBlank() { return Peek(); }

base::Error JsonTokenReader::SyntaxError(char c, const char* context) const {
  return base::New("invalid character " + Printable(c) + " " + context);
}

bool JsonTokenReader::ValueAllowed() const {
  return state_ == State::kTopValue || state_ == State::kArrayStart ||
         state_ == State::kArrayValue || state_ == State::kObjectValue;
}

void JsonTokenReader::ValueEnd() {
  if (state_ == State::kArrayStart || state_ == State::kArrayValue) {
    state_ = State::kArrayComma;
  } else if (state_ == State::kObjectValue) {
    state_ = State::kObjectComma;
  }
}

base::Error JsonTokenReader::PrepareForValue() {
  if (state_ != State::kArrayComma && state_ != State::kObjectColon) return base::Error();
  std::optional<char> c = Peek();
  if (!c) return err_ ? err_ : base::kEOF;
  if (state_ == State::kArrayComma) {
    if (*c != ',') return SyntaxError(*c, "after array element");
    state_ = State::kArrayValue;
  } else {
    if (*c != ':') return SyntaxError(*c, "after object key");
    state_ = State::kObjectValue;
  }
  ++pos_;
  return base::Error();
}

base::Result<size_t> JsonTokenReader::ScanValue() {
  // Offsets are relative to pos_, which Fill may move.
  size_t i = 0;
  const char first = buf_[pos_];
  if (first == '"' || first == '{' || first == '[') {
    // The value's grammar is checked as it is scanned, not only its
    // brackets, so an invalid row such as `{"n":}` fails and is never
    // handed out as a success.
    enum class Want { kValue, kValueOrEnd, kKey, kKeyOrEnd, kColon, kCommaOrEnd };
    std::vector<char>& open = scan_stack_;
    open.clear();
    Want want = Want::kValue;
    bool in_string = false;
    bool key = false;    // the string being scanned is a member name
    int escape = 0;      // 1: after a backslash; 2 to 5: hex digits of \u left + 1
    size_t literal = 0;  // start of a literal inside a container + 1, or 0
    // A value inside the container ended; true when it was the outermost.
    auto value_end = [&] {
      if (open.empty()) return true;
      want = Want::kCommaOrEnd;
      return false;
    };
    for (;;) {
      if (pos_ + i >= end_ && !Fill()) return ShortError();
      // Fill may have moved the bytes; scan what is there now.
      const char* p = buf_.get() + pos_;
      const size_t lim = end_ - pos_;
      while (i < lim) {
        if (in_string) {
          if (escape == 1) {
            const char c = p[i];
            if (c == 'u') {
              escape = 5;
            } else if (std::strchr("\"\\/bfnrt", c) != nullptr && c != 0) {
              escape = 0;
            } else {
              return SyntaxError(c, "in string escape code");
            }
            ++i;
            continue;
          }
          if (escape > 1) {
            if (!std::isxdigit(static_cast<unsigned char>(p[i]))) {
              return SyntaxError(p[i], "in \\u hexadecimal character escape");
            }
            --escape;
            if (escape == 1) escape = 0;
            ++i;
            continue;
          }
          while (i < lim && InRun(kStringRun, p[i])) ++i;
          if (i == lim) break;
          const char c = p[i];
          if (c == '"') {
            in_string = false;
            if (key) {
              want = Want::kColon;
            } else if (value_end()) {
              return i + 1;
            }
          } else if (c == '\\') {
            escape = 1;
          } else {
            return SyntaxError(c, "in string literal");
          }
          ++i;
          continue;
        }
        const char c = p[i];
        if (literal > 0) {
          if (IsLiteralByte(c)) {
            ++i;
            continue;
          }
          const std::string_view lit(p + literal - 1, i - (literal - 1));
          if (lit != "true" && lit != "false" && lit != "null" && !IsNumber(lit)) {
            return base::New("invalid literal " + std::string(lit) +
                             " looking for beginning of value");
          }
          literal = 0;
          value_end();
        }
        if (IsBlank(c)) {
          ++i;
          continue;
        }
        switch (want) {
          case Want::kValue:
          case Want::kValueOrEnd:
            if (c == '"') {
              in_string = true;
              key = false;
            } else if (c == '{' || c == '[') {
              open.push_back(c);
              want = c == '{' ? Want::kKeyOrEnd : Want::kValueOrEnd;
            } else if (c == ']' && want == Want::kValueOrEnd) {
              open.pop_back();
              if (value_end()) return i + 1;
            } else if (IsLiteralByte(c) && !open.empty()) {
              literal = i + 1;
            } else {
              return SyntaxError(c, "looking for beginning of value");
            }
            break;
          case Want::kKey:
          case Want::kKeyOrEnd:
            if (c == '"') {
              in_string = true;
              key = true;
            } else if (c == '}' && want == Want::kKeyOrEnd) {
              open.pop_back();
              if (value_end()) return i + 1;
            } else {
              return SyntaxError(c, "looking for beginning of object key string");
            }
            break;
          case Want::kColon:
            if (c != ':') return SyntaxError(c, "after object key");
            want = Want::kValue;
            break;
          case Want::kCommaOrEnd: {
            const bool object = open.back() == '{';
            if (c == ',') {
              want = object ? Want::kKey : Want::kValue;
            } else if (c == (object ? '}' : ']')) {
              open.pop_back();
              if (value_end()) return i + 1;
            } else {
              return SyntaxError(c, object ? "after object key:value pair" : "after array element");
            }
            break;
          }
        }
        ++i;
      }
    }
  }
  if (!IsLiteralByte(first)) return SyntaxError(first, "looking for beginning of value");
  for (;;) {
    ++i;
    if (pos_ + i >= end_ && !Fill()) {
      if (err_) return err_;
      break;
    }
    if (!IsLiteralByte(buf_[pos_ + i])) break;
  }
  const std::string_view lit(buf_.get() + pos_, i);
  if (lit != "true" && lit != "false" && lit != "null" && !IsNumber(lit)) {
    return base::New("invalid literal " + std::string(lit) + " looking for beginning of value");
  }
  return i;
}

base::Result<JsonTokenReader::Token> JsonTokenReader::ReadToken() {
  for (;;) {
    std::optional<char> c = Peek();
    if (!c) return err_ ? err_ : base::kEOF;
    switch (*c) {
      case '[':
      case '{':
        if (!ValueAllowed()) return SyntaxError(*c, "looking for beginning of object key string");
        ++pos_;
        stack_.push_back(*c);
        state_ = *c == '[' ? State::kArrayStart : State::kObjectStart;
        return Token{*c, {}};
      case ']':
      case '}': {
        const bool array = *c == ']';
        const bool allowed = array ? state_ == State::kArrayStart || state_ == State::kArrayComma
                                   : state_ == State::kObjectStart || state_ == State::kObjectComma;
        if (!allowed) return SyntaxError(*c, "looking for beginning of value");
        ++pos_;
        stack_.pop_back();
        state_ = stack_.empty()         ? State::kTopValue
                 : stack_.back() == '[' ? State::kArrayValue
                                        : State::kObjectValue;
        ValueEnd();
        return Token{*c, {}};
      }
      case ':':
        if (state_ != State::kObjectColon) return SyntaxError(*c, "looking for beginning of value");
        ++pos_;
        state_ = State::kObjectValue;
        continue;
      case ',':
        if (state_ == State::kArrayComma) {
          ++pos_;
          state_ = State::kArrayValue;
          continue;
        }
        if (state_ == State::kObjectComma) {
          ++pos_;
          state_ = State::kObjectKey;
          continue;
        }
        return SyntaxError(*c, "looking for beginning of value");
      default:
        break;
    }
    const bool key = state_ == State::kObjectStart || state_ == State::kObjectKey;
    if (key && *c != '"') return SyntaxError(*c, "looking for beginning of object key string");
    if (!key && !ValueAllowed()) return SyntaxError(*c, "after value");
    base::Result<size_t> n = ScanValue();
    if (!n.ok()) return n.error();
    Token tok{0, std::string(buf_.get() + pos_, *n)};
    pos_ += *n;
    if (key) {
      state_ = State::kObjectColon;
    } else {
      ValueEnd();
    }
    return tok;
  }
}

base::Result<std::string> JsonTokenReader::ReadRaw() {
  if (base::Error err = PrepareForValue()) return err;
  std::optional<char> c = Peek();
  if (!c) return err_ ? err_ : base::kEOF;
  if (!ValueAllowed()) return SyntaxError(*c, "looking for beginning of value");
  base::Result<size_t> n = ScanValue();
  if (!n.ok()) return n.error();
  std::string raw(buf_.get() + pos_, *n);
  pos_ += *n;
  ValueEnd();
  return raw;
}

base::Result<std::string> JsonTokenReader::DecodeString(std::string_view raw) {
  try {
    nlohmann::json j = nlohmann::json::parse(raw);
    if (!j.is_string()) return base::New("not a JSON string");
    return j.get<std::string>();
  } catch (const std::exception& e) {
    return base::New(e.what());
  }
}

}  // namespace hdcore
