#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hdflag/flag.h"

namespace hdflag {

struct CLI;

// What a parse carries down the command tree: the program and the names of
// the commands chosen so far, from which usage titles are built.
struct parseContext {
  const CLI* cli = nullptr;
  std::vector<std::string> names;
  // The process's own argument memory, when the parse works on it: where
  // the value of a secret flag is blanked. `offset` is the index in argv of
  // the current command's first argument.
  char** argv = nullptr;
  size_t offset = 0;
};

// One command of a program: its flags and, optionally, sub-commands.
struct Command {
  std::string Name;  // the word that selects it
  std::string Desc;  // its line in the parent's usage
  // Manual page relative to the CLI's ManPath; empty when there is none.
  std::string ManPage;
  // Called when the command line is accepted; must be set on every command
  // that can be reached.
  std::function<void()> Run;
  bool Hidden = false;       // left out of the parent's list, still selectable
  bool IsManualCmd = false;  // only shows its manual page
  bool help = false;         // internal: the variable of the help switch
  bool initialized = false;  // internal: initialize() has run
  std::vector<std::shared_ptr<Command>> Commands;
  std::vector<std::shared_ptr<Flag>> Flags;

  // Appends a flag at the end of the list.
  void AddFlag(std::shared_ptr<Flag> flag);

  // Parses `args` (without the command's own name) and returns the exit
  // code: 0 after usage, help or the run function, 64 for a command-line
  // error, whose message and usage went to the CLI's writer.
  int parse(parseContext& ctx, const std::vector<std::string>& args);

  // Once per command: adds the help switch and stops the program on a
  // duplicated short or long name.
  void initialize();

  // The title line of the usage text, e.g. "prog sub [<command>] [<args>]\n\n".
  std::string usageTitle(const parseContext& ctx) const;
  // The sub-command list and the required and optional flag sections.
  std::string Usage() const;

  // Shows the manual page; prints the failure and returns 64, else 0.
  int showManual(const parseContext& ctx) const;

  // The flag named `name` as typed ("-x", "--name"), or null;
  // `*deprecated` tells whether a deprecated name matched.
  Flag* findFlagByName(std::string_view name, bool* deprecated) const;

  bool hasCommands() const { return !Commands.empty(); }
  bool hasFlags() const { return !Flags.empty(); }
  bool hasRequiredFlags() const;
  bool hasOptionalFlags() const;

 private:
  int parseFlags(parseContext& ctx, const std::vector<std::string>& args);
  int parseCommands(parseContext& ctx, const std::vector<std::string>& args);
  void printUsage(const parseContext& ctx) const;
  // Sets what an option handler picked for `flag`, given as `name`; prints
  // the handler's or the value's error with the usage text and returns 64,
  // else 0.
  int setPicked(const parseContext& ctx, Flag& flag, const std::string& name,
                const OptionResult& picked) const;
  // `arg` as a usage error may show it: a value typed onto the name of a
  // flag that masks its values ("-pS3cret", "-p=S3cret", "--password=a=b",
  // "-chalden://u:S3cret@h") is shown as that flag's shownValue makes it.
  // Departure from quoting the argument whole: a usage error reaches
  // terminals and CI logs, which must not keep a password.
  std::string shownArgument(std::string_view arg) const;
};

}  // namespace hdflag
