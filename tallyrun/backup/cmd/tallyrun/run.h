#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "backup/internal/tally_runner/queries/statements.h"
#include "base/result.h"
#include "hdflag/cli.h"
#include "hdflag/value.h"

// The report tool's command line and run: flags, cluster bootstrap over REST,
// the SDK connection, the statements of one or two periods and the report.
namespace tallyrun {

// The parsed flags; the receiver of Run.
struct TallyRunnerContext {
  std::string host;
  std::string username;
  std::string password;
  std::string keyspace;
  std::string period1;
  std::string period2;
  int64_t limit = 0;
  std::string outputFile;
  bool verbose = false;

  // The whole report road. Every failure ends the process with exit code 1.
  void Run();
};

// The program's command line over `ctx`, which must outlive it.
hdflag::CLI MakeCLI(TallyRunnerContext* ctx);

// The -c value: refused when a host holds ":" outside brackets, before
// anything is dialled.
base::Error hostValidator(const hdflag::Value& value);
base::Error keyspaceValidator(const hdflag::Value& value);
base::Error limitValidator(const hdflag::Value& value);

using TimePoint = queries::PeriodTime;
// "start,end", both YYYY-MM-DDTHH:MM:SS (a fraction of a second allowed) in
// the local time zone.
base::Result<std::pair<TimePoint, TimePoint>> getTimesFromString(std::string_view text);

struct KVHostAndClusterInfo {
  std::string clusterName, version, os;
  std::string connectionString;  // the data service's address with the -c scheme
};
// Failures creating the REST client and reading "/pools/default" end the
// process on the fatal-log path.
base::Result<KVHostAndClusterInfo> getKVHostAndClusterInfo(const std::string& host,
                                                           const std::string& username,
                                                           const std::string& password);

// Ends the process with `code` after flushing the standard streams, without
// running static destructors: background tasks of the REST client and the
// SDK may still be running.
[[noreturn]] void Exit(int code);

}  // namespace tallyrun
