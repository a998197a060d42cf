// The usage listing. Column layout: two blanks, the flag names padded to 28
// characters, so that every description starts in column 30; continuation
// lines start with 29 blanks and the blank at which the line was broken.
#include <algorithm>

#include "hdflag/cli.h"
#include "hdflag/command.h"
#include "hdflag/flag.h"

namespace hdflag {
namespace {

constexpr size_t kLineBreakAt = 50;
constexpr size_t kNamesWidth = 28;
constexpr size_t kMaxInlineLong = 25;

}  // namespace

std::vector<std::string> splitDescription(std::string_view desc) {
  // Breaking only at an ASCII blank never cuts a multi-byte character.
  std::vector<std::string> lines;
  std::string line;
  for (const char c : desc) {
    if (line.size() >= kLineBreakAt && c == ' ') {
      lines.push_back(std::move(line));
      line.clear();
    }
    line += c;
  }
  lines.push_back(std::move(line));
  return lines;
}

std::string Flag::flagsHelpString() const {
  if (!short_.empty() && !long_.empty()) return "-" + short_ + ",--" + long_;
  if (!short_.empty()) return "-" + short_;
  return "   --" + long_;
}

std::string Flag::usageString() const {
  if (hidden_) return "";
  const std::string names = flagsHelpString();
  const std::vector<std::string> lines = splitDescription(desc_);
  std::string out = "  " + names;
  if (long_.size() <= kMaxInlineLong && names.size() <= kNamesWidth) {
    out += std::string(kNamesWidth - names.size(), ' ');
  } else {
    out += "\n" + std::string(kNamesWidth + 2, ' ');
  }
  out += lines[0] + "\n";
  for (size_t i = 1; i < lines.size(); ++i) {
    out += std::string(kNamesWidth + 1, ' ') + lines[i] + "\n";
  }
  return out;
}

std::string Command::usageTitle(const parseContext& ctx) const {
  std::string title;
  for (const std::string& name : ctx.names) {
    if (!title.empty()) title += " ";
    title += name;
  }
  if (hasCommands()) title += " [<command>]";
  if (hasFlags()) title += " [<args>]";
  return title + "\n\n";
}

std::string Command::Usage() const {
  std::string out;
  if (hasCommands()) {
    size_t width = 0;
    for (const std::shared_ptr<Command>& sub : Commands) width = std::max(width, sub->Name.size());
    for (const std::shared_ptr<Command>& sub : Commands) {
      if (sub->Hidden) continue;
      out +=
          "  " + sub->Name + std::string(width - sub->Name.size(), ' ') + "   " + sub->Desc + "\n";
    }
    out += "\n";
  }
  if (hasRequiredFlags()) {
    out += "Required Flags:\n\n";
    for (const std::shared_ptr<Flag>& flag : Flags) {
      if (flag->required()) out += flag->usageString();
    }
    out += "\n";
  }
  if (hasOptionalFlags()) {
    out += "Optional Flags:\n\n";
    for (const std::shared_ptr<Flag>& flag : Flags) {
      if (!flag->required()) out += flag->usageString();
    }
    out += "\n";
  }
  return out;
}

}  // namespace hdflag
