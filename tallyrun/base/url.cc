#include "base/url.h"

#include "base/text.h"

namespace base {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// `path_safe_bytes`: the bytes besides the unreserved ones that stay; null
// for a query component.
std::string Escape(std::string_view s, const char* path_safe_bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const bool query = path_safe_bytes == nullptr;
  std::string out;
  for (unsigned char c : s) {
    const bool path_safe = !query && std::string_view(path_safe_bytes).find(static_cast<char>(c)) !=
                                         std::string_view::npos;
    if (Unreserved(c) || path_safe) {
      out += static_cast<char>(c);
    } else if (c == ' ' && query) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace

Result<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) return Errorf("invalid URL escape {}", Quote(s.substr(i, 3)));
      const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return Errorf("invalid URL escape {}", Quote(s.substr(i, 3)));
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

Result<QueryValues> ParseQuery(std::string_view query) {
  QueryValues values;
  Error first;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      if (!first) first = New("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    if (!key.ok()) {
      if (!first) first = key.error();
      continue;
    }
    auto value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value.ok()) {
      if (!first) first = value.error();
      continue;
    }
    values[*key].push_back(std::move(*value));
  }
  if (first) return first;
  return values;
}

std::string QueryEscape(std::string_view s) { return Escape(s, nullptr); }
std::string PathEscape(std::string_view s) { return Escape(s, "$&+,:;=@"); }
std::string PathSegmentEscape(std::string_view s) { return Escape(s, "$&+:=@"); }

std::string EncodeQuery(const QueryValues& values) {
  std::string out;
  for (const auto& [name, list] : values) {
    for (const std::string& v : list) {
      if (!out.empty()) out += '&';
      out += QueryEscape(name) + "=" + QueryEscape(v);
    }
  }
  return out;
}

Result<HostPort> SplitHostPort(std::string_view hostport) {
  auto fail = [&](std::string_view why) { return Errorf("address {}: {}", hostport, why); };
  const size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  size_t j = 0, k = 0;
  if (!hostport.empty() && hostport[0] == '[') {
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail("missing port in address");
    if (end + 1 != i) {
      return fail(hostport[end + 1] == ':' ? "too many colons in address"
                                           : "missing port in address");
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (hostport.substr(j).find('[') != std::string_view::npos) {
    return fail("unexpected '[' in address");
  }
  if (hostport.substr(k).find(']') != std::string_view::npos) {
    return fail("unexpected ']' in address");
  }
  return HostPort{std::string(host), std::string(hostport.substr(i + 1))};
}

}  // namespace base
