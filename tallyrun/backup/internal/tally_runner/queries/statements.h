#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace queries {

// A period's bound. Microseconds since the epoch reach every four-digit year;
// a nanosecond count would wrap after 2262-04-11.
using PeriodTime = std::chrono::sys_time<std::chrono::microseconds>;

// The nine report statements over the snapshot documents of a keyspace, with
// the placeholders "{keyspace}", "{start_time}" and "{end_time}".
extern const std::string_view kSummaryStatement;
extern const std::string_view kElapsedTimeStatement;
extern const std::string_view kCPUTimeStatement;
extern const std::string_view kPrimaryScanTimeStatement;
extern const std::string_view kSequentialScanTimeStatement;
extern const std::string_view kMemUsageStatement;
extern const std::string_view kKVFetchTimeStatement;
extern const std::string_view kExecutionsStatement;
extern const std::string_view kDocsSortedStatement;

// How the eight rankings group their snapshots: by statement id and text, a
// row per text as the statements stand; or by statement id alone, a row that
// counts every execution of the id under one of its texts ("statement") and
// how many texts it ran under ("texts").
enum class Rows { kPerText, kPerStatement };

// A ranking statement in the form `rows` asks for.
std::string RankingStatement(std::string_view statement, Rows rows);

// "b.s.c" -> "`b`.`s`.`c`"; a backquote inside a part is doubled.
std::string escapeKeyspace(std::string_view keyspace);

// The statement with its placeholders filled (times in UTC, seconds, a
// trailing "Z") and, for a limit above 0, " LIMIT <limit>" appended. The
// period's bounds select the snapshots whose time, as their ids write it with
// or without a fraction of a second, lies from the start's second to the
// end's, both included.
std::string FillStatement(std::string_view statement, std::string_view keyspace, PeriodTime start,
                          PeriodTime end, int64_t limit);

// The statement filled as FillStatement does without a limit, its snapshots
// restricted to the statement ids `sql_ids` (" AND sqlID IN [...]" after the
// period's bounds, each id a JSON string): those statements' rows over the
// whole period, whatever their rank.
std::string FillStatementFor(std::string_view statement, std::string_view keyspace,
                             PeriodTime start, PeriodTime end,
                             const std::vector<std::string_view>& sql_ids);

}  // namespace queries
