#include "backup/internal/halden/auth/stdin_vars.h"

#include <unistd.h>

#include <string_view>

namespace backup::auth {
namespace {

const base::Error kInvalidLine = base::New("invalid stdin var line");

// Adds one line; a non-blank line without "=" is an error.
base::Error addLine(std::string_view line, StdinVars* vars) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return base::Error();
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return kInvalidLine;
  (*vars)[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  return base::Error();
}

}  // namespace

std::pair<StdinVars, base::Error> readStdinVars(base::Stream& reader) {
  StdinVars vars;
  std::string pending;  // the current line so far
  char buf[4096];
  for (;;) {
    base::Result<size_t> n = reader.Read(buf, sizeof(buf));
    if (!n.ok() || *n == 0) break;
    std::string_view chunk(buf, *n);
    while (!chunk.empty()) {
      const size_t lf = chunk.find('\n');
      pending.append(chunk.substr(0, lf));
      if (pending.size() >= kMaxStdinLine) return {std::move(vars), base::Error()};
      if (lf == std::string_view::npos) break;
      chunk.remove_prefix(lf + 1);
      if (base::Error err = addLine(pending, &vars)) return {std::move(vars), err};
      pending.clear();
    }
  }
  if (base::Error err = addLine(pending, &vars)) return {std::move(vars), err};
  return {std::move(vars), base::Error()};
}

const std::pair<StdinVars, base::Error>& GetStdinVars() {
  static const auto* kept = [] {
    base::FdStream in(STDIN_FILENO);
    return new std::pair<StdinVars, base::Error>(readStdinVars(in));
  }();
  return *kept;
}

}  // namespace backup::auth
