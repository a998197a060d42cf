#include "backup/internal/utils/warnings.h"

#include <unistd.h>

#include <mutex>
#include <string>
#include <unordered_set>

namespace backup::utils {
namespace {

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t start = s.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return {};
  return s.substr(start, s.find_last_not_of(kSpace) - start + 1);
}

std::mutex output_mu;  // guards Output()

std::shared_ptr<base::Writer>& Output() {
  static auto* out =
      new std::shared_ptr<base::Writer>(std::make_shared<base::FdWriter>(STDOUT_FILENO));
  return *out;
}

std::mutex once_mu;  // guards Written()

std::unordered_set<std::string>& Written() {
  static auto* written = new std::unordered_set<std::string>;
  return *written;
}

}  // namespace

void SetWarningOutput(std::shared_ptr<base::Writer> out) {
  std::lock_guard<std::mutex> lock(output_mu);
  Output() = std::move(out);
}

void Warnv(std::string_view prefix, fmt::string_view format, fmt::format_args args,
           const std::source_location& caller) {
  if (hdlog::GetLevel() <= hdlog::kWarn) {
    std::string text(TrimSpace(prefix));
    if (!text.empty()) text += ' ';
    const std::string_view trimmed = TrimSpace(std::string_view(format.data(), format.size()));
    text += fmt::vformat(fmt::string_view(trimmed.data(), trimmed.size()), args);
    hdlog::Write(hdlog::kWarn, text, caller);
  }
  std::shared_ptr<base::Writer> out;
  {
    std::lock_guard<std::mutex> lock(output_mu);
    out = Output();
  }
  out->Write("Warning: " + fmt::vformat(format, args));
}

void WarnOncev(std::string_view prefix, fmt::string_view format, fmt::format_args args,
               const std::source_location& caller) {
  {
    std::lock_guard<std::mutex> lock(once_mu);
    if (!Written().insert(fmt::vformat(format, args)).second) return;
  }
  Warnv(prefix, format, args, caller);
}

}  // namespace backup::utils
