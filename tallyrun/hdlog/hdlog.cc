#include "hdlog/hdlog.h"

#include <mutex>

#include "base/line_logger.h"

namespace hdlog {
namespace {

constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";

std::mutex writer_mu;  // guards Writer()

std::shared_ptr<base::LineLogger>& Writer() {
  static auto* writer = new std::shared_ptr<base::LineLogger>(
      std::make_shared<base::LineLogger>(base::Stderr(), base::LineLogger::kStandard));
  return *writer;
}

std::shared_ptr<base::LineLogger> CurrentWriter() {
  std::lock_guard<std::mutex> lock(writer_mu);
  return Writer();
}

std::string_view LastComponent(std::string_view path) {
  size_t pos = path.rfind('/');
  if (pos == std::string_view::npos) pos = path.rfind('\\');
  return pos == std::string_view::npos ? path : path.substr(pos + 1);
}

// "void ns::C::f(int) const" -> "ns::C::f": drops the return type, the
// parameters and what follows them.
std::string QualifiedName(std::string_view pretty) {
  if (size_t with = pretty.find(" [with "); with != std::string_view::npos) {
    pretty = pretty.substr(0, with);
  }
  size_t close = pretty.rfind(')');
  if (close != std::string_view::npos) {
    int depth = 0;
    for (size_t i = close + 1; i-- > 0;) {
      if (pretty[i] == ')') ++depth;
      if (pretty[i] == '(' && --depth == 0) {
        pretty = pretty.substr(0, i);
        break;
      }
    }
  }
  int depth = 0;
  for (size_t i = pretty.size(); i-- > 0;) {
    const char c = pretty[i];
    if (c == '>' || c == ')') ++depth;
    if (c == '<' || c == '(') --depth;
    if (c == ' ' && depth == 0) return std::string(pretty.substr(i + 1));
  }
  return std::string(pretty);
}

}  // namespace

int GetLevel() { return kInfo; }
bool IsIncludeCaller() { return true; }
int Flags() { return CurrentWriter()->flags(); }

void SetOutput(std::shared_ptr<base::Writer> out) {
  std::lock_guard<std::mutex> lock(writer_mu);
  std::shared_ptr<base::LineLogger> next = Writer()->WithOutput(std::move(out));
  Writer() = std::move(next);
}

CallInfo CallInfoOf(const std::source_location& loc) {
  if (loc.function_name() == nullptr || *loc.function_name() == '\0') return CallInfo{};
  return CallInfo{QualifiedName(loc.function_name()), loc.file_name(),
                  static_cast<int>(loc.line())};
}

std::string CallerText(const CallInfo& info) {
  if (info.funcname.empty()) return "???";
  return fmt::format("{}() at {}:{}", LastComponent(info.funcname), LastComponent(info.filename),
                     info.line);
}

void Write(int level, std::string_view message, const std::source_location& caller) {
  if (level == kInfo) {
    CurrentWriter()->Output(message);
    return;
  }
  std::string_view tag;
  switch (level) {
    case kTrace:
      tag = "TRAC";
      break;
    case kDebug:
      tag = "DEBU";
      break;
    case kWarn:
      tag = "WARN";
      break;
    default:
      tag = "ERRO";
      break;
  }
  std::string line;
  line.append(kRed).append(tag).append(": ").append(message).append(kReset);
  if (IsIncludeCaller()) {
    line.append(kDim).append(" -- ").append(CallerText(CallInfoOf(caller))).append(kReset);
  }
  CurrentWriter()->Output(line);
}

}  // namespace hdlog
