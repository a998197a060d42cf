#include "hdflag/command.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "hdflag/cli.h"
#include "hdflag/man/man.h"

namespace hdflag {
namespace {

constexpr int kUsageError = 64;

// How a message shows an argument that may hold a password.
constexpr std::string_view kMaskedArgument = "-***";

std::ostream& Out(const parseContext& ctx) { return *ctx.cli->Writer; }

// A password given as -p VALUE stood in /proc/PID/cmdline, which every local
// user may read, for the whole run: its bytes are overwritten from `from` on.
void BlankArgument(const parseContext& ctx, size_t index, size_t from) {
  if (ctx.argv == nullptr) return;
  for (char* p = ctx.argv[ctx.offset + index] + from; *p != '\0'; ++p) *p = 'x';
}

}  // namespace

void Command::AddFlag(std::shared_ptr<Flag> flag) { Flags.push_back(std::move(flag)); }

void Command::initialize() {
  if (initialized) return;
  initialized = true;
  help = false;
  AddFlag(helpFlag(&help));
  for (size_t i = 0; i < Flags.size(); ++i) {
    for (size_t j = 0; j < Flags.size(); ++j) {
      if (i == j) continue;
      const Flag& a = *Flags[i];
      const Flag& b = *Flags[j];
      const std::string* dup = nullptr;
      if (!a.shortName().empty() && a.shortName() == b.shortName()) {
        dup = &a.shortName();
      } else if (!a.longName().empty() && a.longName() == b.longName()) {
        dup = &a.longName();
      }
      if (dup != nullptr) {
        // A programming error in the flag table: nothing sensible can run.
        std::fprintf(stderr, "Found multiple flags defined for `%s`\n", dup->c_str());
        std::abort();
      }
    }
  }
}

int Command::parse(parseContext& ctx, const std::vector<std::string>& args) {
  initialize();
  if (IsManualCmd) return showManual(ctx);
  ctx.names.push_back(Name);
  if (args.empty() || (!args[0].empty() && args[0][0] == '-')) return parseFlags(ctx, args);
  return parseCommands(ctx, args);
}

void Command::printUsage(const parseContext& ctx) const {
  Out(ctx) << usageTitle(ctx) << Usage();
  Out(ctx).flush();
}

int Command::parseCommands(parseContext& ctx, const std::vector<std::string>& args) {
  if (args.empty()) {
    printUsage(ctx);
    return 0;
  }
  for (const std::shared_ptr<Command>& sub : Commands) {
    if (sub->Name == args[0]) {
      ++ctx.offset;
      return sub->parse(ctx, std::vector<std::string>(args.begin() + 1, args.end()));
    }
  }
  Out(ctx) << "Invalid subcommand `" << args[0] << "`\n\n";
  printUsage(ctx);
  return kUsageError;
}

int Command::parseFlags(parseContext& ctx, const std::vector<std::string>& args) {
  // Environment first, so that the command line overrides it.
  bool env_set = false;
  for (const std::shared_ptr<Flag>& flag : Flags) {
    if (flag->env().empty()) continue;
    const char* text = std::getenv(flag->env().c_str());
    if (text == nullptr || *text == '\0') continue;
    if (flag->value().Set(text)) {
      Out(ctx) << "value of '" << flag->env() << "' is not valid\n";
      printUsage(ctx);
      return kUsageError;
    }
    flag->markFound("", true, false);
    env_set = true;
    if (base::Error err = flag->validate()) {
      Out(ctx) << err.Message() << "\n\n";
      printUsage(ctx);
      return kUsageError;
    }
  }

  if (args.empty() && !env_set) {
    printUsage(ctx);
    return 0;
  }

  // Values that the user is asked for (the password prompt), read once the
  // whole command line is accepted. Departure from prompting as the flag is
  // met: a usage error never waits for a password, nor follows one typed.
  struct Pending {
    Flag* flag;
    std::string name;
    std::function<OptionResult()> read;
  };
  std::vector<Pending> pending;
  // The argument right after a flag that prompts: the user may have meant it
  // as the value ("-p -S3cret"), so no message shows it, unless it names one
  // of this command's flags ("-p -l abc"), which the user meant as that flag.
  std::vector<bool> masked(args.size(), false);
  auto names_own_flag = [this](const std::string& arg) {
    const size_t eq = arg.starts_with("--") ? arg.find('=') : std::string::npos;
    return findFlagByName(std::string_view(arg).substr(0, eq), nullptr) != nullptr;
  };
  auto shown_name = [&](size_t at, const std::string& name) {
    return masked[at] ? std::string(kMaskedArgument) : name;
  };
  auto shown_arg = [&](size_t at, const std::string& arg) {
    return masked[at] ? std::string(kMaskedArgument) : shownArgument(arg);
  };

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::string name;
    std::string candidate;
    bool candidate_is_next = false;
    if (arg.starts_with("--") && arg.find('=') == std::string::npos) {
      name = arg;
      candidate_is_next = true;
    } else if (arg.starts_with("--")) {
      const size_t eq = arg.find('=');
      if (arg.find('=', eq + 1) != std::string::npos) {
        Out(ctx) << "'=' appears too many times in " << shown_arg(i, arg) << "\n\n";
        Out(ctx).flush();
        return kUsageError;
      }
      name = arg.substr(0, eq);
      candidate = arg.substr(eq + 1);
    } else if (arg.starts_with("-")) {
      name = arg;
      candidate_is_next = true;
    } else {
      Out(ctx) << "Expected flag: " << arg << "\n\n";
      printUsage(ctx);
      return kUsageError;
    }
    if (candidate_is_next && i + 1 < args.size()) candidate = args[i + 1];

    bool deprecated = false;
    Flag* flag = findFlagByName(name, &deprecated);
    if (flag == nullptr) {
      Out(ctx) << "Unknown flag: " << shown_arg(i, name) << "\n\n";
      printUsage(ctx);
      return kUsageError;
    }
    if (deprecated) {
      Out(ctx) << "Warning: " << shown_name(i, name) << " is deprecated, use -" << flag->shortName()
               << "/--" << flag->longName() << "\n";
    }
    if (flag->foundNonEnv()) {
      std::string suffix;
      if (flag->deprecatedFlagSpecified()) {
        suffix = " by a deprecated flag (" + flag->deprecatedFlagsString() + ")";
      }
      Out(ctx) << "Argument for -" << flag->shortName() << "/--" << flag->longName()
               << " already specified" << suffix << "\n\n";
      printUsage(ctx);
      return kUsageError;
    }
    flag->markFound(name, false, deprecated);

    if (flag->isFlag()) {
      // A switch takes no value: --verbose=false still turns it on.
      flag->value().Set("true");
    } else {
      // A value after "=" is the flag's own even when the prompt replaces it
      // ("--password=-x"): blanked before the prompt waits for the user.
      if (flag->secret() && !candidate_is_next && !candidate.empty()) {
        BlankArgument(ctx, i, arg.find('=') + 1);
      }
      OptionResult picked = flag->optHandler()(shown_name(i, name), candidate);
      if (picked.read_later) {
        pending.push_back({flag, shown_name(i, name), std::move(picked.read_later)});
        if (candidate_is_next && !candidate.empty() && !names_own_flag(candidate)) {
          masked[i + 1] = true;
        }
        continue;
      }
      if (const int code = setPicked(ctx, *flag, shown_name(i, name), picked)) return code;
      if (flag->secret() && candidate_is_next && picked.took_candidate && !candidate.empty()) {
        BlankArgument(ctx, i + 1, 0);
      }
      if (candidate_is_next && picked.took_candidate) ++i;
    }
    if (base::Error err = flag->validate()) {
      Out(ctx) << err.Message() << "\n\n";
      printUsage(ctx);
      return kUsageError;
    }
  }

  if (help) {
    Flag* help_flag = findFlagByName("-h", nullptr);
    if (help_flag != nullptr && help_flag->foundLong() && !ManPage.empty()) {
      // The viewer's failure is printed but --help still succeeds.
      showManual(ctx);
    } else {
      printUsage(ctx);
    }
    return 0;
  }

  bool missing = false;
  for (const std::shared_ptr<Flag>& flag : Flags) {
    if (!flag->required() || flag->found()) continue;
    missing = true;
    Out(ctx) << "Flag required, but not specified: ";
    if (!flag->shortName().empty()) Out(ctx) << "-" << flag->shortName();
    if (!flag->shortName().empty() && !flag->longName().empty()) Out(ctx) << "/";
    if (!flag->longName().empty()) Out(ctx) << "--" << flag->longName();
    Out(ctx) << "\n";
  }
  if (missing) {
    Out(ctx) << "\n";
    printUsage(ctx);
    return kUsageError;
  }

  Out(ctx).flush();
  for (Pending& p : pending) {
    if (const int code = setPicked(ctx, *p.flag, p.name, p.read())) return code;
    if (base::Error err = p.flag->validate()) {
      Out(ctx) << err.Message() << "\n\n";
      printUsage(ctx);
      return kUsageError;
    }
  }
  if (Run) Run();
  return 0;
}

int Command::setPicked(const parseContext& ctx, Flag& flag, const std::string& name,
                       const OptionResult& picked) const {
  if (picked.error) {
    Out(ctx) << picked.error.Message() << "\n\n";
    printUsage(ctx);
    return kUsageError;
  }
  if (base::Error err = flag.value().Set(picked.value)) {
    Out(ctx) << "Unable to process value for flag: " << name << ". " << err.Message() << "\n\n";
    printUsage(ctx);
    return kUsageError;
  }
  return 0;
}

Flag* Command::findFlagByName(std::string_view name, bool* deprecated) const {
  if (deprecated != nullptr) *deprecated = false;
  if (name.starts_with("--")) {
    name.remove_prefix(2);
  } else if (name.starts_with("-")) {
    name.remove_prefix(1);
  }
  if (name.empty()) return nullptr;
  for (const std::shared_ptr<Flag>& flag : Flags) {
    if (flag->shortName() == name || flag->longName() == name) return flag.get();
    for (const std::string& old : flag->deprecated()) {
      if (old == name) {
        if (deprecated != nullptr) *deprecated = true;
        return flag.get();
      }
    }
  }
  return nullptr;
}

std::string Command::shownArgument(std::string_view arg) const {
  const size_t dashes = arg.starts_with("--") ? 2 : arg.starts_with("-") ? 1 : 0;
  // After a single dash, one-letter switches may stand first, as in
  // "-vpS3cret": the parser takes no clusters, but the value stays masked.
  auto is_switch = [this](char c) {
    for (const std::shared_ptr<Flag>& flag : Flags) {
      if (flag->isFlag() && flag->shortName().size() == 1 && flag->shortName()[0] == c) {
        return true;
      }
    }
    return false;
  };
  for (size_t at = dashes; at < arg.size(); ++at) {
    const std::string_view rest = arg.substr(at);
    const Flag* owner = nullptr;
    size_t kept = 0;
    for (const std::shared_ptr<Flag>& flag : Flags) {
      if (!flag->masksValue()) continue;
      for (const std::string* own : {&flag->shortName(), &flag->longName()}) {
        if (!own->empty() && own->size() > kept && rest.size() > own->size() &&
            rest.starts_with(*own)) {
          owner = flag.get();
          kept = own->size();
        }
      }
    }
    if (owner != nullptr) {
      if (rest[kept] == '=') ++kept;
      return std::string(arg.substr(0, at + kept)) + owner->shownValue(rest.substr(kept));
    }
    if (dashes != 1 || !is_switch(arg[at])) break;
  }
  return std::string(arg);
}

int Command::showManual(const parseContext& ctx) const {
  // The viewer writes straight to standard output: keep the order of what
  // was printed before it.
  Out(ctx).flush();
  std::cout.flush();
  std::fflush(stdout);
  if (base::Error err = man::ShowManual(ctx.cli->ManPath, ManPage)) {
    Out(ctx) << err.Message() << "\n";
    Out(ctx).flush();
    return kUsageError;
  }
  return 0;
}

bool Command::hasRequiredFlags() const {
  for (const std::shared_ptr<Flag>& flag : Flags) {
    if (flag->required()) return true;
  }
  return false;
}

bool Command::hasOptionalFlags() const {
  for (const std::shared_ptr<Flag>& flag : Flags) {
    if (!flag->required()) return true;
  }
  return false;
}

}  // namespace hdflag
