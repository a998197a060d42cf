// A small program over hdflag for the end-to-end tests: sub-commands,
// required and optional flags, environment fallbacks, validators, hidden
// flags, deprecated names and manual pages. Each run function prints the
// parsed values, one "name=value" line each.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

#include "base/error.h"
#include "hdflag/cli.h"

namespace {

using hdflag::Command;
using hdflag::Flag;
using hdflag::Value;

std::string Hex(const std::string& s) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

// What other local users see of the process's arguments, NULs as blanks.
void PrintCmdline() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  std::cout << "cmdline=" << text << "\n";
}

base::Error KeyspaceValidator(const Value& v) {
  const std::string text = v.String();
  int dots = 0;
  for (const char c : text) dots += c == '.';
  if (dots < 2) return base::New("keyspace should contain at least 2 '.' characters");
  return {};
}

base::Error NonNegative(const Value& v) {
  if (!v.String().empty() && v.String()[0] == '-') {
    return base::Errorf("expected a non-negative integer, got {}", v.String());
  }
  return {};
}

base::Error SourceValidator(const Value& v) {
  const std::string text = v.String();
  if (text.rfind("http://", 0) != 0 && text.rfind("https://", 0) != 0) {
    return base::Errorf("source {} must start with http:// or https://", text);
  }
  return {};
}

base::Error RatioValidator(const Value& v) {
  const long long ratio = std::stoll(v.String());
  if (ratio < 0 || ratio > 100) return base::Errorf("ratio {} is not between 0 and 100", ratio);
  return {};
}

const char kPeriodDesc[] =
    "The first time period to query. Required format is 'start-time,end-time' with start-time "
    "and end-time in the format 'YYYY-MM-DDTHH:MM:SS' e.g. "
    "'2021-01-01T00:00:00,2021-01-02T00:00:00', with the times being in the local timezone.";
const char kPeriod2Desc[] =
    "The second time period to query. Required format is 'start-time,end-time' with start-time "
    "and end-time in the format 'YYYY-MM-DDTHH:MM:SS' e.g. "
    "'2021-01-01T00:00:00,2021-01-02T00:00:00', with the times being in the local timezone. Not "
    "required, but if provided then the query results from the two periods will be compared.";

}  // namespace

int main(int argc, char** argv) {
  // The report command declares the report tool's nine flags.
  std::string host, username, password, keyspace, period1, period2, output;
  int64_t limit = 0;
  bool report_verbose = false;
  auto report = std::make_shared<Command>(Command{
      .Name = "report",
      .Desc = "Generates query reports",
      .Run =
          [&] {
            std::cout << "run report\n"
                      << "host=" << host << "\nusername=" << username
                      << "\npassword-hex=" << Hex(password) << "\nkeyspace=" << keyspace
                      << "\nperiod1=" << period1 << "\nperiod2=" << period2 << "\nlimit=" << limit
                      << "\noutput=" << output
                      << "\nverbose=" << (report_verbose ? "true" : "false") << "\n";
            if (std::getenv("DEMOCLI_SHOW_CMDLINE") != nullptr) PrintCmdline();
          },
      .Flags = {
          hdflag::HostFlagWithValidator(&host, nullptr),
          hdflag::UsernameFlag(&username),
          hdflag::PasswordFlag(&password),
          hdflag::StringFlag(&keyspace, "", "k", "",
                             "The keyspace where the awr stats are read from", KeyspaceValidator,
                             true),
          hdflag::StringFlag(&period1, "", "t1", "", kPeriodDesc, nullptr, true),
          hdflag::StringFlag(&period2, "", "t2", "", kPeriod2Desc, nullptr, false),
          hdflag::IntFlag(&limit, 0, "l", "limit",
                          "The maximum number of results to return for each query", NonNegative,
                          false),
          hdflag::StringFlag(&output, "", "o", "output", "The output file to write the report to",
                             nullptr, true),
          hdflag::BoolFlag(&report_verbose, false, "v", "verbose", "Enable verbose logging"),
      }});

  std::string source, secret, policy, transfers;
  int64_t batch = 0, ratio = 0;
  bool quiet = false, force = false;
  auto sync = std::make_shared<Command>(Command{
      .Name = "sync",
      .Desc = "Copies documents between clusters",
      .ManPage = "sync.1",
      .Run =
          [&] {
            std::cout << "run sync\n"
                      << "source=" << source << "\nbatch=" << batch << "\nratio=" << ratio
                      << "\nsecret=" << secret << "\npolicy=" << policy
                      << "\ntransfers=" << transfers << "\nquiet=" << (quiet ? "true" : "false")
                      << "\nforce=" << (force ? "true" : "false") << "\n";
          },
      .Flags = {
          hdflag::varFlag(hdflag::newStringValue(&source, ""), "s", "source", "DEMO_SOURCE", {},
                          "The cluster to copy from", SourceValidator, hdflag::DefaultOptionHandler,
                          true, false, false),
          hdflag::varFlag(hdflag::newIntValue(&batch, 100), "n", "new", "", {"old", "d"},
                          "The number of documents per batch", NonNegative,
                          hdflag::DefaultOptionHandler, false, false, false),
          hdflag::varFlag(hdflag::newIntValue(&ratio, 50), "r", "ratio", "DEMO_RATIO", {},
                          "The share of documents to copy, in percent", RatioValidator,
                          hdflag::DefaultOptionHandler, false, false, false),
          hdflag::varFlag(hdflag::newStringValue(&secret, ""), "", "secret-token",
                          "DEMO_SECRET_TOKEN", {}, "Not shown in the usage", nullptr,
                          hdflag::DefaultOptionHandler, false, true, false),
          hdflag::StringFlag(&policy, "newest", "", "conflict-resolution-policy",
                             "How to settle documents changed on both sides", nullptr, false),
          hdflag::StringFlag(&transfers, "", "m", "max-concurrent-transfers",
                             "The most transfers at once", nullptr, false),
          hdflag::BoolFlag(&quiet, false, "q", "quiet", "Print nothing"),
          hdflag::BoolFlag(&force, false, "", "force", "Overwrite newer documents"),
      }});

  std::string token;
  bool audit_quiet = false;
  auto audit = std::make_shared<Command>(
      Command{.Name = "audit",
              .Desc = "Checks a token",
              .Run = [&] { std::cout << "run audit\ntoken=" << token << "\n"; },
              .Flags = {
                  hdflag::varFlag(hdflag::newStringValue(&token, ""), "", "token", "DEMO_TOKEN", {},
                                  "The token to check", nullptr, hdflag::DefaultOptionHandler, true,
                                  true, false),
                  hdflag::BoolFlag(&audit_quiet, false, "q", "", "Print nothing"),
              }});

  auto planner = std::make_shared<Command>(
      Command{.Name = "maintenance-window-planner",
              .Desc = "Plans maintenance windows",
              .Run = [] { std::cout << "run maintenance-window-planner\n"; },
              .Hidden = true});

  auto manual = std::make_shared<Command>(Command{.Name = "manual",
                                                  .Desc = "Shows the manual",
                                                  .ManPage = "democli-manual.1",
                                                  .IsManualCmd = true});

  std::string extra;
  auto leaf = std::make_shared<Command>(Command{
      .Name = "leaf",
      .Desc = "The innermost command",
      .Run = [&] { std::cout << "run leaf\nextra=" << extra << "\n"; },
      .Flags = {hdflag::StringFlag(&extra, "", "x", "extra", "Extra text", nullptr, true)}});
  auto nested = std::make_shared<Command>(Command{.Name = "nested",
                                                  .Desc = "Groups more commands",
                                                  .Run = [] { std::cout << "run nested\n"; },
                                                  .Commands = {leaf}});

  bool verbose = false;
  const char* man_path = std::getenv("DEMOCLI_MAN_PATH");
  hdflag::CLI cli{
      .Name = "democli",
      .Desc = "Exercises the command-line library",
      .ManPath = man_path == nullptr ? "" : man_path,
      .ManPage = "democli.1",
      .Run = [&] { std::cout << "run democli\nverbose=" << (verbose ? "true" : "false") << "\n"; },
      .Commands = {report, sync, audit, planner, manual, nested},
      .Flags = {hdflag::BoolFlag(&verbose, false, "v", "verbose", "Enable verbose logging")},
      .Writer = &std::cout};
  cli.Parse(argc, argv);
  return 0;
}
