#pragma once

#include <functional>
#include <iostream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "hdflag/command.h"
#include "hdflag/flag.h"

namespace hdflag {

// A program's command line: fill it in and call Parse.
struct CLI {
  std::string Name;  // the first word of every usage title
  std::string Desc;
  std::string ManPath;  // directory of the manual pages
  std::string ManPage;  // the top command's page; empty when there is none
  std::function<void()> Run;
  std::vector<std::shared_ptr<Command>> Commands;
  // In the order in which the environment is read, names are matched and
  // the flags are listed.
  std::vector<std::shared_ptr<Flag>> Flags;
  // Where every message and usage text of the parser goes. The password
  // prompt and the manual viewer use standard output instead.
  std::ostream* Writer = &std::cout;

  // Fills the flags from the environment and then from `args` (the
  // program's own name first), and calls the run function when all is well.
  // Returns after a usage request or the run function; any command-line
  // error ends the process with exit code 64.
  void Parse(const std::vector<std::string>& args) const;
  // The same over the process's own arguments, where the value of a secret
  // flag (the password) is overwritten once parsed, the flag's name kept.
  void Parse(int argc, char** argv) const;

  // Parse without ending the process: returns the exit code.
  int parseCode(const std::vector<std::string>& args) const;
  int parseCode(int argc, char** argv) const;

 private:
  int parseArgs(const std::vector<std::string>& args, char** argv) const;
};

}  // namespace hdflag
