#include "hdflag/cli.h"

#include <cstdio>
#include <cstdlib>

namespace hdflag {

int CLI::parseCode(const std::vector<std::string>& args) const {
  Command top{.Name = Name,
              .Desc = Desc,
              .ManPage = ManPage,
              .Run = Run,
              .Commands = Commands,
              .Flags = Flags};
  parseContext ctx{.cli = this, .names = {}};
  const std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());
  return top.parse(ctx, rest);
}

void CLI::Parse(const std::vector<std::string>& args) const {
  const int code = parseCode(args);
  if (code == 0) return;
  Writer->flush();
  std::fflush(stdout);
  std::exit(code);
}

void CLI::Parse(int argc, char** argv) const { Parse(std::vector<std::string>(argv, argv + argc)); }

}  // namespace hdflag
