#include "hdflag/cli.h"

#include <cstdio>
#include <cstdlib>

namespace hdflag {

int CLI::parseArgs(const std::vector<std::string>& args, char** argv) const {
  Command top{.Name = Name,
              .Desc = Desc,
              .ManPage = ManPage,
              .Run = Run,
              .Commands = Commands,
              .Flags = Flags};
  parseContext ctx{.cli = this, .names = {}, .argv = argv, .offset = 1};
  const std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());
  return top.parse(ctx, rest);
}

int CLI::parseCode(const std::vector<std::string>& args) const { return parseArgs(args, nullptr); }

int CLI::parseCode(int argc, char** argv) const {
  return parseArgs(std::vector<std::string>(argv, argv + argc), argv);
}

namespace {

[[noreturn]] void ExitWith(const CLI& cli, int code) {
  cli.Writer->flush();
  std::fflush(stdout);
  std::exit(code);
}

}  // namespace

void CLI::Parse(const std::vector<std::string>& args) const {
  const int code = parseCode(args);
  if (code != 0) ExitWith(*this, code);
}

void CLI::Parse(int argc, char** argv) const {
  const int code = parseCode(argc, argv);
  if (code != 0) ExitWith(*this, code);
}

}  // namespace hdflag
