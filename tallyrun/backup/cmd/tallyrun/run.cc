#include "backup/cmd/tallyrun/run.h"

#include <unicode/uchar.h>

#include <cstdio>
#include <ctime>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "backup/cmd/tallyrun/html_report.h"
#include "backup/internal/halden/auth/provider.h"
#include "backup/internal/halden/rest/client.h"
#include "backup/internal/tally_runner/queries/combined.h"
#include "backup/internal/tally_runner/queries/query_results.h"
#include "backup/internal/tally_runner/queries/sdk_query_service.h"
#include "base/io.h"
#include "base/strconv.h"
#include "base/text.h"
#include "hdlog/hdlog.h"
#include "hdsdk/cluster.h"
#include "toolkit/connstr.h"

namespace tallyrun {

namespace {

constexpr std::string_view kTimeLayout = "2006-01-02T15:04:05";

[[noreturn]] void Fatal(const std::string& message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::fprintf(stderr, "%s %s\n", stamp, message.c_str());
  Exit(1);
}

void exitIfError(const base::Error& err, std::string_view context) {
  if (!err) return;
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(context.size()), context.data(),
               err.Message().c_str());
  Exit(1);
}

// The local zone's offset from UTC, in seconds, at the instant `t`.
int64_t OffsetAt(int64_t t) {
  const auto tt = static_cast<std::time_t>(t);
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) return 0;
  return tm.tm_gmtoff;
}

// The instant that a local wall-clock reading (seconds counted as if the zone
// were UTC) means. mktime's answer for a reading the clock shows twice, or
// skips, depended on what it had been asked before, so one text could mean
// two instants; this rule depends on the reading alone: a reading shown twice
// (the clock set back) is the earlier instant, and a skipped one (the clock
// set forward) is read with the offset before the change, so it lands as far
// past the change as it lay past the start of the skipped span.
int64_t LocalToUnix(int64_t local) {
  constexpr int64_t kDay = 24 * 3600;  // more than any zone's offset
  const int64_t before = OffsetAt(local - kDay);
  const int64_t after = OffsetAt(local + kDay);
  std::optional<int64_t> earliest;
  for (const int64_t offset : {before, after}) {
    const int64_t t = local - offset;
    if (OffsetAt(t) == offset && (!earliest || t < *earliest)) earliest = t;
  }
  return earliest ? *earliest : local - before;
}

// One time in the layout, read in the local zone.
base::Result<TimePoint> ParseLocalTime(std::string_view text) {
  tzset();  // localtime_r need not read TZ itself
  auto fail = [&](std::string_view rest, std::string_view elem) {
    return base::Errorf("parsing time {} as {}: cannot parse {} as {}", base::Quote(text),
                        base::Quote(kTimeLayout), base::Quote(rest), base::Quote(elem));
  };
  size_t pos = 0;
  auto number = [&](int digits, std::string_view elem, int* out) -> base::Error {
    if (pos + digits > text.size()) return fail(text.substr(pos), elem);
    int v = 0;
    for (int i = 0; i < digits; ++i) {
      const char c = text[pos + i];
      if (c < '0' || c > '9') return fail(text.substr(pos), elem);
      v = v * 10 + (c - '0');
    }
    pos += digits;
    *out = v;
    return base::Error();
  };
  auto literal = [&](char c) -> base::Error {
    if (pos >= text.size() || text[pos] != c) return fail(text.substr(pos), std::string(1, c));
    ++pos;
    return base::Error();
  };
  int year, month, day, hour, minute, second;
  if (auto e = number(4, "2006", &year)) return e;
  if (auto e = literal('-')) return e;
  if (auto e = number(2, "01", &month)) return e;
  if (auto e = literal('-')) return e;
  if (auto e = number(2, "02", &day)) return e;
  if (auto e = literal('T')) return e;
  if (auto e = number(2, "15", &hour)) return e;
  if (auto e = literal(':')) return e;
  if (auto e = number(2, "04", &minute)) return e;
  if (auto e = literal(':')) return e;
  if (auto e = number(2, "05", &second)) return e;
  int64_t nanos = 0;
  if (pos < text.size() && (text[pos] == '.' || text[pos] == ',') && pos + 1 < text.size() &&
      text[pos + 1] >= '0' && text[pos + 1] <= '9') {
    ++pos;
    int64_t scale = 100000000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
  }
  if (pos != text.size()) {
    return base::Errorf("parsing time {}: extra text: {}", base::Quote(text),
                        base::Quote(text.substr(pos)));
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  auto range = [&](const char* what) {
    return base::Errorf("parsing time {}: {} out of range", base::Quote(text), what);
  };
  if (month < 1 || month > 12) return range("month");
  if (day < 1 || day > kDays[month - 1] || (month == 2 && day == 29 && !leap)) {
    return range("day");
  }
  if (hour > 23) return range("hour");
  if (minute > 59) return range("minute");
  if (second > 59) return range("second");
  const std::chrono::sys_days date{std::chrono::year(year) / month / day};
  const int64_t local =
      int64_t{date.time_since_epoch().count()} * 86400 + hour * 3600 + minute * 60 + second;
  return TimePoint(std::chrono::seconds(LocalToUnix(local)) +
                   std::chrono::microseconds(nanos / 1000));
}

bool IsKeyspaceRune(uint32_t r) {
  if (r == '_' || r == '.' || r == '-' || r == '%') return true;
  const int8_t type = u_charType(static_cast<UChar32>(r));
  return type == U_UPPERCASE_LETTER || type == U_LOWERCASE_LETTER || type == U_TITLECASE_LETTER ||
         type == U_MODIFIER_LETTER || type == U_OTHER_LETTER || type == U_DECIMAL_DIGIT_NUMBER;
}

}  // namespace

void Exit(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

base::Error hostValidator(const hdflag::Value& value) {
  return toolkit::CheckIPv6Brackets(value.String());
}

base::Error keyspaceValidator(const hdflag::Value& value) {
  const std::string text = value.String();
  if (text.size() > 604) return base::New("keyspace length exceeds 604 characters");
  size_t dots = 0;
  for (size_t i = 0; i < text.size();) {
    uint32_t r = 0;
    int len = base::DecodeUTF8Rune(text, i, &r);
    if (len == 0) {
      r = 0xFFFD;  // invalid UTF-8 reads as the replacement character
      len = 1;
    }
    if (!IsKeyspaceRune(r)) {
      return base::Errorf("keyspace contains invalid character: {}", base::QuoteRune(r));
    }
    if (r == '.') ++dots;
    i += static_cast<size_t>(len);
  }
  if (dots < 2) return base::New("keyspace should contain at least 2 '.' characters");
  return base::Error();
}

base::Error limitValidator(const hdflag::Value& value) {
  auto v = base::ParseUint(value.String(), 10);
  if (!v.ok()) return base::Wrap(v.error(), "expected an integer for the -l/--limit flag");
  return base::Error();
}

base::Result<std::pair<TimePoint, TimePoint>> getTimesFromString(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    parts.push_back(text.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (parts.size() != 2) return base::Errorf("invalid time format {}", text);
  auto from = ParseLocalTime(parts[0]);
  if (!from.ok()) {
    return base::Wrapf(from.error(), "failed to parse start time {}", base::Quote(parts[0]));
  }
  auto to = ParseLocalTime(parts[1]);
  if (!to.ok()) {
    return base::Wrapf(to.error(), "failed to parse end time {}", base::Quote(parts[1]));
  }
  return std::make_pair(*from, *to);
}

base::Result<KVHostAndClusterInfo> getKVHostAndClusterInfo(const std::string& host,
                                                           const std::string& username,
                                                           const std::string& password) {
  auto [provider, perr] = backup::auth::NewBaseProvider(username, password, host, std::nullopt);
  if (perr) return base::Wrap(perr, "could not create base provider");
  auto client = backup::rest::NewClient(host, provider, std::nullopt);
  if (!client.ok()) Fatal("failed to create REST client: " + client.error().Message());
  // Kept for the rest of the process: its configuration poller runs on.
  backup::rest::Client* rest = client->release();

  toolkit::rest::Request req;
  req.Method = "GET";
  req.Endpoint = "/pools/default";
  req.Service = std::string(toolkit::rest::kServiceManagement);
  req.ExpectedStatusCode = 200;
  req.ContentType = "application/x-www-form-urlencoded";
  auto [resp, err] = rest->Execute(req);
  if (err) Fatal("failed to execute request to /pools/default: " + err.Message());
  nlohmann::json doc = nlohmann::json::parse(resp->Body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    Fatal("failed to unmarshal response: the answer is not a JSON object");
  }
  KVHostAndClusterInfo info;
  try {
    if (doc.contains("clusterName")) info.clusterName = doc["clusterName"].get<std::string>();
    // Only the first node is shown; an answer without nodes shows nothing.
    if (doc.contains("nodes") && doc["nodes"].is_array() && !doc["nodes"].empty()) {
      const auto& node = doc["nodes"][0];
      if (node.contains("version")) info.version = node["version"].get<std::string>();
      if (node.contains("os")) info.os = node["os"].get<std::string>();
    }
  } catch (const nlohmann::json::exception& e) {
    Fatal(std::string("failed to unmarshal response: ") + e.what());
  }

  auto kv = rest->ServiceHost(toolkit::rest::kServiceData, 0);
  if (!kv.ok()) return base::Wrap(kv.error(), "failed to get KV host");
  const size_t kv_sep = kv->find("://");
  if (kv_sep == std::string::npos) {
    return base::Errorf("failed to get scheme from KV path {}", base::Quote(*kv));
  }
  const size_t host_sep = host.find("://");
  if (host_sep == std::string::npos) {
    // The flag may hold "user:password@"; CI logs keep this message.
    return base::Errorf("failed to get scheme from host {}",
                        base::Quote(toolkit::MaskPassword(host)));
  }
  info.connectionString = host.substr(0, host_sep) + kv->substr(kv_sep);
  return info;
}

void TallyRunnerContext::Run() {
  if (!verbose) hdlog::SetOutput(base::Discard());

  auto info = getKVHostAndClusterInfo(host, username, password);
  exitIfError(info.ok() ? base::Error() : info.error(), "failed to get KV host and cluster info");

  hdsdk::ClusterOptions opts;
  opts.Authenticator = std::make_shared<hdsdk::PasswordAuthenticator>(username, password);
  auto cluster = hdsdk::Connect(info->connectionString, opts);
  exitIfError(cluster.ok() ? base::Error() : cluster.error(), "failed to connect to cluster");
  // Never closed: the process ends with the cluster open.
  queries::SdkQueryService service(cluster->release());

  auto first = getTimesFromString(period1);
  if (!first.ok()) Fatal("failed to parse period1: " + first.error().Message());
  // A comparison reads a row per statement id, so that each period's figures
  // count every execution of the statement, whatever its texts.
  const queries::Rows rows =
      period2.empty() ? queries::Rows::kPerText : queries::Rows::kPerStatement;
  auto results1 =
      queries::GetQueryResults(service, keyspace, first->first, first->second, limit, rows);
  exitIfError(results1.ok() ? base::Error() : results1.error(), "failed to get all query results");

  std::vector<queries::ResultWriter*> writers;
  std::optional<queries::QueryResults> results2;
  std::optional<queries::CombinedQueryResults> combined;
  if (!period2.empty()) {
    auto second = getTimesFromString(period2);
    exitIfError(second.ok() ? base::Error() : second.error(), "failed to parse period2");
    auto r2 =
        queries::GetQueryResults(service, keyspace, second->first, second->second, limit, rows);
    exitIfError(r2.ok() ? base::Error() : r2.error(), "failed to get all query results");
    results2 = std::move(*r2);
    // A limited comparison shows each period's own figures for every
    // statement that either period ranks.
    exitIfError(queries::AddStatementsRankedByOther(service, keyspace, first->first, first->second,
                                                    limit, *results2, &*results1, rows),
                "failed to get all query results");
    exitIfError(
        queries::AddStatementsRankedByOther(service, keyspace, second->first, second->second, limit,
                                            *results1, &*results2, rows),
        "failed to get all query results");
    // Each period's percentages of its own total database time.
    (void)results1->GetResultWriters();
    (void)results2->GetResultWriters();
    combined = queries::CombineQueryResults(*results1, *results2);
    writers = combined->GetResultWriters();
  } else {
    writers = results1->GetResultWriters();
  }
  exitIfError(WriteHTMLToFile(info->clusterName, info->version, info->os, writers, outputFile),
              "failed to write HTML file");
  // Said although the run succeeded: a report its reader's browser cannot
  // open would otherwise pass for a success.
  if (const std::string notice = LargeReportNotice(writers); !notice.empty()) {
    std::fprintf(stderr, "%s\n", notice.c_str());
  }
}

hdflag::CLI MakeCLI(TallyRunnerContext* ctx) {
  const std::string period_desc =
      "Required format is 'start-time,end-time' with start-time and end-time in the format "
      "'YYYY-MM-DDTHH:MM:SS' e.g. '2021-01-01T00:00:00,2021-01-02T00:00:00', with the times being "
      "in the local timezone.";
  // A usage error that quotes a value typed onto -c ("-chalden://u:pw@h")
  // masks its password, as every other message that quotes -c does.
  std::shared_ptr<hdflag::Flag> host = hdflag::HostFlagWithValidator(&ctx->host, hostValidator);
  host->setShownValue(toolkit::MaskPassword);
  hdflag::CLI cli;
  cli.Name = "tallyrun";
  cli.Desc = "Generates query reports";
  cli.Run = [ctx] { ctx->Run(); };
  cli.Flags = {
      // A validator, so that an unbracketed IPv6 address is refused, not
      // read as another host.
      host,
      hdflag::UsernameFlag(&ctx->username),
      hdflag::PasswordFlag(&ctx->password),
      hdflag::StringFlag(&ctx->keyspace, "", "k", "",
                         "The keyspace where the awr stats are read from", keyspaceValidator, true),
      hdflag::StringFlag(&ctx->period1, "", "t1", "",
                         "The first time period to query. " + period_desc, nullptr, true),
      hdflag::StringFlag(&ctx->period2, "", "t2", "",
                         "The second time period to query. " + period_desc +
                             " Not required, but if provided then the query results from the two "
                             "periods will be compared.",
                         nullptr, false),
      hdflag::IntFlag(&ctx->limit, 0, "l", "limit",
                      "The maximum number of results to return for each query", limitValidator,
                      false),
      hdflag::StringFlag(&ctx->outputFile, "", "o", "output",
                         "The output file to write the report to", nullptr, true),
      hdflag::BoolFlag(&ctx->verbose, false, "v", "verbose", "Enable verbose logging"),
  };
  return cli;
}

}  // namespace tallyrun
