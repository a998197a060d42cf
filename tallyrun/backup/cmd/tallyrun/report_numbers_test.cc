// Every number of a report that the binary writes against the fake cluster,
// checked against values worked out here from the snapshot documents the
// fake serves. The documents are pseudo-random, so that no two columns hold
// the same values and a swapped, mis-scaled or mis-rounded column shows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "backup/cmd/tallyrun/tallyrun_process.h"
#include "testing/fake_cluster.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Doc {
  std::string id, sql_id, txt;
  int64_t from = 0, to = 0, cnt = 0;
  std::array<int64_t, 49> sts{};
};

// The documents of one statement within a period.
struct Group {
  std::string sql_id, txt;
  std::vector<const Doc*> docs;

  int64_t Sum(int i) const {
    int64_t v = 0;
    for (const Doc* d : docs) v += d->sts[i];
    return v;
  }
  int64_t Min(int i) const {
    int64_t v = docs[0]->sts[i];
    for (const Doc* d : docs) v = std::min(v, d->sts[i]);
    return v;
  }
  int64_t Max(int i) const {
    int64_t v = docs[0]->sts[i];
    for (const Doc* d : docs) v = std::max(v, d->sts[i]);
    return v;
  }
  int64_t Count() const {
    int64_t v = 0;
    for (const Doc* d : docs) v += d->cnt;
    return v;
  }
};

// Rounding half away from zero at `digits` decimals, as the query language does.
double Round(double v, int digits = 0) {
  const double scale = std::pow(10.0, digits);
  return std::round(v * scale) / scale;
}

// How a report cell prints a value.
enum class Kind {
  kMs,           // nanoseconds shown as "12.34 ms"
  kCount,        // an integer
  kTwoDecimals,  // "12.34"
  kPlain,        // the shortest form of a double ("12.5", "20")
  kDuration,     // nanoseconds shown as "1h10m0s", "432.65ms"
};

struct Want {
  Kind kind;
  double value;
};

std::optional<double> ParseNumber(const std::string& text) {
  if (text.empty()) return std::nullopt;
  size_t used = 0;
  double v = 0;
  try {
    v = std::stod(text, &used);
  } catch (...) {
    return std::nullopt;
  }
  if (used != text.size()) return std::nullopt;
  return v;
}

// "1h10m0s", "432.65ms", "1.5µs" as nanoseconds.
std::optional<double> ParseDuration(const std::string& text) {
  static const std::map<std::string, double> kUnits = {
      {"h", 3600e9}, {"m", 60e9}, {"s", 1e9}, {"ms", 1e6}, {"us", 1e3}, {"µs", 1e3}, {"ns", 1}};
  double total = 0;
  size_t i = 0;
  if (text.empty()) return std::nullopt;
  while (i < text.size()) {
    const size_t num_start = i;
    while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.'))
      ++i;
    const size_t unit_start = i;
    while (i < text.size() && !std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    auto num = ParseNumber(text.substr(num_start, unit_start - num_start));
    auto unit = kUnits.find(text.substr(unit_start, i - unit_start));
    if (!num || unit == kUnits.end()) return std::nullopt;
    total += *num * unit->second;
  }
  return total;
}

// Whether `text` shows `want` as its kind prints it.
testing::AssertionResult Shows(const std::string& text, const Want& want) {
  auto fail = [&] {
    return testing::AssertionFailure() << "cell \"" << text << "\" does not show " << want.value;
  };
  switch (want.kind) {
    case Kind::kMs: {
      if (text.size() < 4 || text.substr(text.size() - 3) != " ms") return fail();
      auto v = ParseNumber(text.substr(0, text.size() - 3));
      if (!v || std::fabs(*v - want.value / 1e6) > 0.005 + 1e-9) return fail();
      break;
    }
    case Kind::kCount:
      if (text != std::to_string(static_cast<int64_t>(want.value))) return fail();
      break;
    case Kind::kTwoDecimals: {
      if (std::isinf(want.value)) {
        if (text != (want.value > 0 ? "+Inf" : "-Inf")) return fail();
        break;
      }
      const size_t dot = text.find('.');
      auto v = ParseNumber(text);
      if (dot == std::string::npos || text.size() - dot != 3 || !v ||
          std::fabs(*v - want.value) > 0.005 + 1e-9)
        return fail();
      break;
    }
    case Kind::kPlain: {
      auto v = ParseNumber(text);
      if (!v || std::fabs(*v - want.value) > 1e-9 * std::max(1.0, std::fabs(want.value)))
        return fail();
      break;
    }
    case Kind::kDuration: {
      auto v = ParseDuration(text);
      if (!v || std::fabs(*v - want.value) > 0.5) return fail();
      break;
    }
  }
  return testing::AssertionSuccess();
}

std::string Unescape(std::string s) {
  const std::pair<std::string, std::string> kEntities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&#34;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
  for (const auto& [from, to] : kEntities) {
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) {
      s.replace(p, from.size(), to);
    }
  }
  return s;
}

// The text between `open` and `close` from `pos` on; advances `pos` past it.
std::optional<std::string> Between(const std::string& s, const std::string& open,
                                   const std::string& close, size_t* pos, size_t limit) {
  const size_t a = s.find(open, *pos);
  if (a == std::string::npos || a >= limit) return std::nullopt;
  const size_t b = s.find(close, a + open.size());
  if (b == std::string::npos || b > limit) return std::nullopt;
  *pos = b + close.size();
  return s.substr(a + open.size(), b - a - open.size());
}

struct Row {
  std::vector<std::string> numbers;  // the numeric cells, split at their separators
  std::string sql_id, statement;
};

// The body rows of the table in the block with identifier `anchor`.
std::vector<Row> TableRows(const std::string& html, const std::string& anchor) {
  std::vector<Row> rows;
  size_t pos = html.find("<div id=\"" + anchor + "\"");
  if (pos == std::string::npos) return rows;
  const size_t end = html.find("</table>", pos);
  while (auto tr = Between(html, "<tr>", "</tr>", &pos, end)) {
    if (tr->find("<th") != std::string::npos) continue;
    std::vector<std::string> cells;
    size_t p = 0;
    while (auto td = Between(*tr, "<td>", "</td>", &p, tr->size())) cells.push_back(*td);
    if (cells.size() < 2) continue;
    Row row;
    row.sql_id = cells[cells.size() - 2];
    std::string stmt = cells.back();
    if (stmt.rfind("<code>", 0) == 0 && stmt.size() >= 13) stmt = stmt.substr(6, stmt.size() - 13);
    row.statement = Unescape(stmt);
    for (size_t i = 0; i + 2 < cells.size(); ++i) {
      std::string cell = cells[i];
      for (size_t q; (q = cell.find(" / ")) != std::string::npos ||
                     (q = cell.find(", ")) != std::string::npos;) {
        const size_t sep = cell.compare(q, 3, " / ") == 0 ? 3 : 2;
        row.numbers.push_back(cell.substr(0, q));
        cell = cell.substr(q + sep);
      }
      row.numbers.push_back(cell);
    }
    rows.push_back(row);
  }
  return rows;
}

// "2024-03-01 09:30:00 +0000 UTC" for a time in milliseconds, in UTC.
std::string UTCStamp(int64_t ms) {
  const time_t secs = static_cast<time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000 UTC", &tm);
  return buf;
}

Want Ms(double ns) { return Want{Kind::kMs, ns}; }
Want Count(int64_t v) { return Want{Kind::kCount, static_cast<double>(v)}; }
Want Two(double v) { return Want{Kind::kTwoDecimals, v}; }
Want Plain(double v) { return Want{Kind::kPlain, v}; }
// A share in percent with two decimals, as the statements round it.
double Share(int64_t part, int64_t whole) {
  return Round(static_cast<double>(part) / static_cast<double>(whole) * 100, 2);
}
double PerRun(const Group& g, int i) {
  return Round(static_cast<double>(g.Sum(i)) / static_cast<double>(g.Count()));
}
// The memory ranking's total: the snapshots' memory per execution, in MB.
double Memory(const Group& g) {
  double per_run_sum = 0;
  for (const Doc* d : g.docs) per_run_sum += static_cast<double>(d->sts[6]) / d->cnt;
  return Round(per_run_sum / 1e6, 2);
}

// What each ranking orders its statements by, descending, ties by id.
const std::map<std::string, std::function<double(const Group&)>>& Orders() {
  static const std::map<std::string, std::function<double(const Group&)>> kOrders = {
      {"ordered-by-elapsed-time", [](const Group& g) { return g.Sum(0); }},
      {"ordered-by-cpu-time", [](const Group& g) { return g.Sum(3); }},
      {"ordered-by-primary-scan-time", [](const Group& g) { return g.Sum(24); }},
      {"ordered-by-sequential-scan-time", [](const Group& g) { return g.Sum(27); }},
      {"ordered-by-memory-usage", Memory},
      {"ordered-by-fetch-time", [](const Group& g) { return g.Sum(21); }},
      {"ordered-by-execution-count", [](const Group& g) { return g.Count(); }},
      {"ordered-by-docs-sorted", [](const Group& g) { return g.Sum(43); }},
  };
  return kOrders;
}

// `groups` in the order of the ranking `anchor`.
std::vector<Group> Ranked(std::vector<Group> groups, const std::string& anchor) {
  const auto& order = Orders().at(anchor);
  std::sort(groups.begin(), groups.end(), [&](const Group& a, const Group& b) {
    const double x = order(a), y = order(b);
    return x != y ? x > y : a.sql_id < b.sql_id;
  });
  return groups;
}

// One ranking: its block and each row's numbers.
struct Section {
  std::string anchor;
  std::function<std::vector<Want>(const Group&)> numbers;
};

class ReportNumbersTest : public ::testing::Test {
 protected:
  // 2024-03-01T09:00:00Z in milliseconds.
  static constexpr int64_t kDay1 = 1709283600000;
  static constexpr int64_t kMinute = 60 * 1000;

  void SetUp() override {
    AddDocs();
    json docs = json::array();
    for (const Doc& d : docs_) {
      docs.push_back({{"id", d.id},
                      {"from", d.from},
                      {"to", d.to},
                      {"cnt", d.cnt},
                      {"sqlID", d.sql_id},
                      {"txt", d.txt},
                      {"sts", d.sts}});
    }
    hd_testing::FakeCluster::Options o;
    o.config_json = tallyrun_testing::ReportClusterConfig(
        json{{"keyspace", "awr.stats.snapshots"}, {"docs", docs}}.dump());
    ASSERT_TRUE(fc_.Start(o)) << fc_.error();
    dir_ = fs::temp_directory_path() / ("tallyrun-numbers-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The snapshot documents that the fake serves.
  virtual void AddDocs() {
    const std::pair<std::string, std::string> statements[] = {
        {"1b6453892473a467", "SELECT x FROM a WHERE y < 3 && z = \"q\""},
        {"2c8e1b7d9f0a3c5e", "SELECT COUNT(*) FROM orders WHERE status = 'open'"},
        {"3a9d4e5f6b7c8d9e", "UPDATE users SET seen = NOW_STR() WHERE id = $1"},
        {"4f0e1d2c3b4a5968", "DELETE FROM carts WHERE age > 30"},
    };
    auto add = [&](int s, int64_t from_ms) {
      Add(statements[s].first, statements[s].second, from_ms);
    };
    // Three statements in the period (one with three snapshots), one of them
    // and a fourth on the next day, outside it.
    add(0, kDay1 + 20 * kMinute);
    add(0, kDay1 + 50 * kMinute);
    add(1, kDay1 + 5 * kMinute);
    add(1, kDay1 + 35 * kMinute);
    add(1, kDay1 + 80 * kMinute);
    add(2, kDay1 + 40 * kMinute);
    add(2, kDay1 + 95 * kMinute);
    add(0, kDay1 + 25 * 60 * kMinute);
    add(3, kDay1 + 26 * 60 * kMinute);
  }

  // A snapshot of one statement with pseudo-random figures; `scale`
  // multiplies its execution count and every figure.
  void Add(const std::string& sql_id, const std::string& txt, int64_t from_ms, int64_t scale = 1) {
    auto any = [&](int64_t lo, int64_t hi) {
      return std::uniform_int_distribution<int64_t>(lo, hi)(rng_);
    };
    Doc d;
    d.sql_id = sql_id;
    d.txt = txt;
    d.from = from_ms;
    d.to = from_ms + any(10, 30) * kMinute;
    std::time_t secs = from_ms / 1000;
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    d.id = std::string("awrs::") + stamp + "::" + d.sql_id;
    d.cnt = any(5, 400) * scale;
    for (int i = 0; i < 49; ++i) {
      // Times and sizes of a few milliseconds to a second; counts smaller.
      d.sts[i] = (i == 15 ? any(0, 9) : any(100000, 900000000)) * scale;
    }
    for (int i : {9, 10, 11, 30, 31, 32, 33, 34, 35, 39, 40, 41, 42, 43, 44, 45, 48}) {
      d.sts[i] = any(1, 50000) * scale;
    }
    docs_.push_back(d);
  }

  // The documents of the two hours from `from_ms` on, by statement.
  std::vector<Group> Groups(int64_t from_ms = kDay1) const {
    std::map<std::string, Group> by_id;
    for (const Doc& d : docs_) {
      if (d.from < from_ms || d.from > from_ms + 120 * kMinute) continue;
      Group& g = by_id[d.sql_id];
      g.sql_id = d.sql_id;
      g.txt = d.txt;
      g.docs.push_back(&d);
    }
    std::vector<Group> out;
    for (auto& [id, g] : by_id) out.push_back(g);
    return out;
  }

  // The report of 2024-03-01 09:00 to 11:00, with `more` arguments.
  std::string Report(const std::vector<std::string>& more = {}) {
    const fs::path out = dir_ / "r.html";
    std::vector<std::string> args = {"-c",  "halden://127.0.0.1:" + std::to_string(fc_.rest_port()),
                                     "-u",  "Administrator",
                                     "-p",  "password",
                                     "-k",  "awr.stats.snapshots",
                                     "-t1", "2024-03-01T09:00:00,2024-03-01T11:00:00",
                                     "-o",  out.string()};
    args.insert(args.end(), more.begin(), more.end());
    tallyrun_testing::Outcome o = tallyrun_testing::RunTallyrun(args);
    EXPECT_EQ(o.exit_code, 0) << o.err;
    std::ifstream f(out);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  std::mt19937_64 rng_{20240301};
  std::vector<Doc> docs_;
  hd_testing::FakeCluster fc_;
  fs::path dir_;
};

TEST_F(ReportNumbersTest, OnePeriodShowsWhatTheSnapshotsHold) {
  const std::string html = Report();
  ASSERT_FALSE(html.empty());
  const std::vector<Group> groups = Groups();
  ASSERT_EQ(groups.size(), 3u);

  // The summary, label by label.
  std::vector<const Doc*> period;
  for (const Group& g : groups) period.insert(period.end(), g.docs.begin(), g.docs.end());
  int64_t first = period[0]->from, last = period[0]->to, db_time = 0, requests = 0, errors = 0,
          primary = 0, sequential = 0;
  double avg_el = 0, avg_cpu = 0, avg_count = 0, avg_size = 0;
  for (const Doc* d : period) {
    first = std::min(first, d->from);
    last = std::max(last, d->to);
    db_time += d->sts[0];
    requests += d->cnt;
    errors += d->sts[15];
    primary += d->sts[45];
    sequential += d->sts[48];
    avg_el += static_cast<double>(d->sts[0]) / d->cnt / period.size();
    avg_cpu += static_cast<double>(d->sts[3]) / d->cnt / period.size();
    avg_count += static_cast<double>(d->sts[9]) / d->cnt / period.size();
    avg_size += static_cast<double>(d->sts[12]) / d->cnt / period.size();
  }
  const struct {
    std::string label;
    Want want;
  } summary[] = {
      {"Elapsed Time", {Kind::kDuration, (last - first) * 1e6}},
      {"Total Database Time", {Kind::kDuration, static_cast<double>(db_time)}},
      {"Total Requests", {Kind::kCount, static_cast<double>(requests)}},
      {"Total Errors", {Kind::kCount, static_cast<double>(errors)}},
      {"Total Unique Statements", {Kind::kCount, 3}},
      {"Number of Primary Scans", {Kind::kCount, static_cast<double>(primary)}},
      {"Number of Sequential Scans", {Kind::kCount, static_cast<double>(sequential)}},
      {"Average Elapsed Time", {Kind::kMs, Round(avg_el)}},
      {"Average CPU Time", {Kind::kMs, Round(avg_cpu)}},
      {"Average Result Count", {Kind::kTwoDecimals, Round(avg_count, 3)}},
      {"Average Result Size", {Kind::kTwoDecimals, Round(avg_size, 3)}},
  };
  auto label_value = [&](const std::string& label) {
    size_t pos = html.find("<div class=\"summary-results\">");
    const size_t end = html.find("<h2", pos);
    auto v = Between(html, "<span class=\"label\">" + label + ":</span> ", "</div>", &pos, end);
    return v.value_or("(missing)");
  };
  EXPECT_EQ(label_value("Snapshot Start Time"), UTCStamp(first));
  EXPECT_EQ(label_value("Snapshot End Time"), UTCStamp(last));
  for (const auto& s : summary) EXPECT_TRUE(Shows(label_value(s.label), s.want)) << s.label;

  const double total = static_cast<double>(db_time);
  auto scan = [&](int total_at, int lo, int hi, int docs_at, int dlo, int dhi) {
    return [=](const Group& g) {
      return std::vector<Want>{Ms(g.Sum(total_at)),
                               Count(g.Count()),
                               Count(g.Sum(15)),
                               Ms(g.Min(lo)),
                               Ms(g.Max(hi)),
                               Ms(PerRun(g, total_at)),
                               Count(g.Min(dlo)),
                               Count(g.Max(dhi)),
                               Two(PerRun(g, docs_at)),
                               Ms(g.Sum(0)),
                               Plain(Share(g.Sum(total_at), g.Sum(0))),
                               Plain(Share(g.Sum(21), g.Sum(0)))};
    };
  };
  const std::vector<Section> sections = {
      {"ordered-by-elapsed-time",
       [&](const Group& g) {
         return std::vector<Want>{Ms(g.Sum(0)),
                                  Count(g.Count()),
                                  Count(g.Sum(15)),
                                  Ms(g.Min(1)),
                                  Ms(g.Max(2)),
                                  Ms(PerRun(g, 0)),
                                  Ms(g.Min(19)),
                                  Ms(g.Max(20)),
                                  Ms(PerRun(g, 18)),
                                  Two(g.Sum(0) / total * 100),
                                  Plain(Share(g.Sum(3), g.Sum(0))),
                                  Plain(Share(g.Sum(21), g.Sum(0)))};
       }},
      {"ordered-by-cpu-time",
       [&](const Group& g) {
         return std::vector<Want>{Ms(g.Sum(3)),
                                  Count(g.Count()),
                                  Count(g.Sum(15)),
                                  Ms(g.Min(4)),
                                  Ms(g.Max(5)),
                                  Ms(PerRun(g, 3)),
                                  Two(g.Sum(3) / total * 100),
                                  Ms(g.Sum(0)),
                                  Plain(Share(g.Sum(3), g.Sum(0))),
                                  Plain(Share(g.Sum(21), g.Sum(0)))};
       }},
      {"ordered-by-primary-scan-time", scan(24, 25, 26, 30, 31, 32)},
      {"ordered-by-sequential-scan-time", scan(27, 28, 29, 33, 34, 35)},
      {"ordered-by-memory-usage",
       [&](const Group& g) {
         return std::vector<Want>{Plain(Memory(g)),
                                  Plain(Round(g.Min(7) / 1e6, 2)),
                                  Plain(Round(g.Max(8) / 1e6, 2)),
                                  Plain(Round(static_cast<double>(g.Sum(6)) / g.Count() / 1e6, 2)),
                                  Count(g.Count()),
                                  Count(g.Sum(15))};
       }},
      {"ordered-by-fetch-time",
       [&](const Group& g) {
         return std::vector<Want>{Ms(g.Sum(21)),
                                  Count(g.Count()),
                                  Count(g.Sum(15)),
                                  Ms(g.Min(22)),
                                  Ms(g.Max(23)),
                                  Ms(PerRun(g, 21)),
                                  Two(Share(g.Sum(21), g.Sum(0))),
                                  Ms(g.Sum(0))};
       }},
      {"ordered-by-execution-count",
       [&](const Group& g) {
         return std::vector<Want>{Count(g.Count()),
                                  Count(g.Sum(15)),
                                  Count(g.Sum(9)),
                                  Count(g.Min(10)),
                                  Count(g.Max(11)),
                                  Two(PerRun(g, 9)),
                                  Count(g.Min(40)),
                                  Count(g.Max(41)),
                                  Two(PerRun(g, 39)),
                                  Ms(g.Sum(0)),
                                  Plain(Share(g.Sum(3), g.Sum(0))),
                                  Plain(Share(g.Sum(21), g.Sum(0)))};
       }},
      {"ordered-by-docs-sorted",
       [&](const Group& g) {
         return std::vector<Want>{Count(g.Sum(42)), Count(g.Count()),
                                  Count(g.Sum(15)), Count(g.Min(43)),
                                  Count(g.Max(44)), Two(PerRun(g, 42)),
                                  Ms(g.Sum(0)),     Plain(Share(g.Sum(3), g.Sum(0)))};
       }},
  };
  for (const Section& s : sections) {
    SCOPED_TRACE(s.anchor);
    const std::vector<Group> ordered = Ranked(groups, s.anchor);
    const std::vector<Row> rows = TableRows(html, s.anchor);
    ASSERT_EQ(rows.size(), ordered.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      const Group& g = ordered[i];
      SCOPED_TRACE(g.sql_id);
      EXPECT_EQ(rows[i].sql_id, g.sql_id);
      EXPECT_EQ(rows[i].statement, g.txt);
      const std::vector<Want> want = s.numbers(g);
      ASSERT_EQ(rows[i].numbers.size(), want.size());
      for (size_t c = 0; c < want.size(); ++c) {
        EXPECT_TRUE(Shows(rows[i].numbers[c], want[c])) << "column " << c;
      }
    }
  }
}

// The difference the comparison shows, in percent.
double Difference(double first, double second) {
  if (first == 0 && second == 0) return 0;
  return (second - first) / first * 100;
}

// A body row of a two-period table: the statement id and text, then three
// cells per compared group (first period, second period, difference).
struct ComparedRow {
  std::string sql_id, statement;
  std::vector<std::string> cells;
  std::string texts;  // the mark under the statement
};

// The text of each cell of a table row, whatever the cell's attributes.
std::vector<std::string> Cells(const std::string& tr) {
  std::vector<std::string> cells;
  for (size_t p = tr.find("<td"); p != std::string::npos; p = tr.find("<td", p)) {
    const size_t open = tr.find('>', p);
    const size_t close = tr.find("</td>", open);
    if (open == std::string::npos || close == std::string::npos) break;
    cells.push_back(tr.substr(open + 1, close - open - 1));
    p = close;
  }
  return cells;
}

std::vector<ComparedRow> ComparedRows(const std::string& html, const std::string& anchor) {
  std::vector<ComparedRow> rows;
  size_t pos = html.find("<div id=\"" + anchor + "\"");
  if (pos == std::string::npos) return rows;
  const size_t end = html.find("</table>", pos);
  while (auto tr = Between(html, "<tr>", "</tr>", &pos, end)) {
    std::vector<std::string> cells = Cells(*tr);
    if (cells.size() < 2) continue;  // a header row
    std::string stmt = cells[1];
    std::string texts;
    const std::string mark = "<div class=\"texts\">";
    if (const size_t at = stmt.find(mark); at != std::string::npos) {
      texts = Unescape(stmt.substr(at + mark.size(), stmt.find("</div>", at) - at - mark.size()));
    }
    const size_t code = stmt.find("<code");
    if (code != std::string::npos) stmt = stmt.substr(stmt.find('>', code) + 1);
    if (const size_t close = stmt.rfind("</code>"); close != std::string::npos) stmt.resize(close);
    rows.push_back({cells[0], Unescape(stmt), {cells.begin() + 2, cells.end()}, texts});
  }
  return rows;
}

// One period's value of each group that a comparison section shows, from a
// statement's snapshots in that period and the period's total database time.
struct ComparedSection {
  std::string anchor;
  std::function<std::vector<Want>(const Group&, double total)> groups;
};

std::vector<ComparedSection> ComparedSections() {
  auto scan = [](int total_at, int docs_at) {
    return [=](const Group& g, double total) {
      return std::vector<Want>{Ms(g.Sum(total_at)),
                               Count(g.Count()),
                               Count(g.Sum(15)),
                               Ms(PerRun(g, total_at)),
                               Two(PerRun(g, docs_at)),
                               Two(g.Sum(total_at) / total * 100),
                               Ms(g.Sum(0)),
                               Plain(Share(g.Sum(total_at), g.Sum(0))),
                               Plain(Share(g.Sum(21), g.Sum(0)))};
    };
  };
  return {
      {"ordered-by-elapsed-time",
       [](const Group& g, double total) {
         return std::vector<Want>{Ms(g.Sum(0)),
                                  Count(g.Count()),
                                  Count(g.Sum(15)),
                                  Ms(PerRun(g, 0)),
                                  Ms(PerRun(g, 18)),
                                  Two(g.Sum(0) / total * 100),
                                  Plain(Share(g.Sum(3), g.Sum(0))),
                                  Plain(Share(g.Sum(21), g.Sum(0)))};
       }},
      {"ordered-by-cpu-time",
       [](const Group& g, double total) {
         return std::vector<Want>{Ms(g.Sum(3)),
                                  Count(g.Count()),
                                  Count(g.Sum(15)),
                                  Ms(PerRun(g, 3)),
                                  Two(g.Sum(3) / total * 100),
                                  Ms(g.Sum(0)),
                                  Plain(Share(g.Sum(3), g.Sum(0))),
                                  Plain(Share(g.Sum(21), g.Sum(0)))};
       }},
      {"ordered-by-primary-scan-time", scan(24, 30)},
      {"ordered-by-sequential-scan-time", scan(27, 33)},
      {"ordered-by-memory-usage",
       [](const Group& g, double) {
         return std::vector<Want>{Plain(Memory(g)),
                                  Plain(Round(static_cast<double>(g.Sum(6)) / g.Count() / 1e6, 2)),
                                  Count(g.Count()), Count(g.Sum(15))};
       }},
      {"ordered-by-fetch-time",
       [](const Group& g, double) {
         return std::vector<Want>{Ms(g.Sum(21)),
                                  Ms(PerRun(g, 21)),
                                  Count(g.Count()),
                                  Count(g.Sum(15)),
                                  Plain(Share(g.Sum(21), g.Sum(0))),
                                  Ms(g.Sum(0))};
       }},
      {"ordered-by-execution-count",
       [](const Group& g, double) {
         return std::vector<Want>{Count(g.Count()),
                                  Count(g.Sum(15)),
                                  Count(g.Sum(9)),
                                  Two(PerRun(g, 9)),
                                  Two(PerRun(g, 39)),
                                  Ms(g.Sum(0)),
                                  Plain(Share(g.Sum(3), g.Sum(0))),
                                  Plain(Share(g.Sum(21), g.Sum(0)))};
       }},
      {"ordered-by-docs-sorted",
       [](const Group& g, double) {
         return std::vector<Want>{Count(g.Sum(42)), Two(PerRun(g, 42)),
                                  Count(g.Count()), Count(g.Sum(15)),
                                  Ms(g.Sum(0)),     Plain(Share(g.Sum(3), g.Sum(0)))};
       }},
  };
}

// The cells of a compared row: each group's value in both periods, and
// their difference where both periods ran the statement (0.00% otherwise).
void ExpectComparedCells(const ComparedRow& row, const std::vector<Want> (&want)[2], bool both) {
  ASSERT_EQ(row.cells.size(), 3 * want[0].size());
  for (size_t k = 0; k < want[0].size(); ++k) {
    SCOPED_TRACE("group " + std::to_string(k));
    EXPECT_TRUE(Shows(row.cells[3 * k], want[0][k]));
    EXPECT_TRUE(Shows(row.cells[3 * k + 1], want[1][k]));
    const std::string& diff = row.cells[3 * k + 2];
    ASSERT_FALSE(diff.empty());
    EXPECT_EQ(diff.back(), '%');
    const double change = both ? Difference(want[0][k].value, want[1][k].value) : 0;
    EXPECT_TRUE(Shows(diff.substr(0, diff.size() - 1), Two(change)));
  }
}

// Two periods compared with a limit of three. Eight statements run in each
// period; seven in both, whose figures differ at random and between the
// periods, so each period's top three of a ranking hold statements that the
// other period ran but ranks lower. One statement runs only in the first period and one only in
// the second, with figures large enough to rank.
class LimitedComparisonTest : public ReportNumbersTest {
 protected:
  static constexpr int64_t kDay2 = kDay1 + 24 * 60 * kMinute;
  static constexpr size_t kLimit = 3;

  void AddDocs() override {
    for (int s = 0; s < 7; ++s) {
      const std::string id = "5d41402abc4b2a7" + std::to_string(s);
      const std::string text = "SELECT f" + std::to_string(s) + " FROM t WHERE k = $1";
      // Two snapshots of the odd statements in the first period, of the even
      // ones in the second.
      for (int k = 0; k <= s % 2; ++k) Add(id, text, kDay1 + (10 + 40 * k) * kMinute);
      for (int k = 0; k <= (s + 1) % 2; ++k) Add(id, text, kDay2 + (10 + 40 * k) * kMinute);
    }
    Add("7f1de29e6da19d22", "SELECT only FROM first", kDay1 + 30 * kMinute, 20);
    Add("8e296a067a375633", "SELECT only FROM second", kDay2 + 30 * kMinute, 20);
  }

  // The period's total database time.
  double Total(const std::vector<Group>& groups) const {
    int64_t total = 0;
    for (const Group& g : groups) total += g.Sum(0);
    return static_cast<double>(total);
  }
};

// Every figure of every row is the period's own, worked out here from the
// snapshots: a statement outside one period's top three that ran there shows
// what it did there; one that did not run there shows zeros and no change.
TEST_F(LimitedComparisonTest, EveryFigureIsThePeriodsOwn) {
  const std::string html =
      Report({"-t2", "2024-03-02T09:00:00,2024-03-02T11:00:00", "-l", std::to_string(kLimit)});
  ASSERT_FALSE(html.empty());
  const std::vector<Group> first = Groups(kDay1), second = Groups(kDay2);
  ASSERT_EQ(first.size(), 8u);
  ASSERT_EQ(second.size(), 8u);
  const double totals[] = {Total(first), Total(second)};
  auto find = [](const std::vector<Group>& groups, const std::string& id) -> const Group* {
    for (const Group& g : groups) {
      if (g.sql_id == id) return &g;
    }
    return nullptr;
  };
  size_t absent = 0;
  for (const ComparedSection& s : ComparedSections()) {
    SCOPED_TRACE(s.anchor);
    // The statements either period ranks in its top three.
    std::set<std::string> shown;
    std::set<std::string> top[2];
    for (int p = 0; p < 2; ++p) {
      const std::vector<Group> ranked = Ranked(p == 0 ? first : second, s.anchor);
      for (size_t i = 0; i < kLimit; ++i) top[p].insert(ranked[i].sql_id);
      shown.insert(top[p].begin(), top[p].end());
    }
    const std::vector<ComparedRow> rows = ComparedRows(html, s.anchor);
    std::set<std::string> ids;
    size_t outside = 0;  // rows of a statement that one period ran but ranks lower
    for (const ComparedRow& row : rows) {
      SCOPED_TRACE(row.sql_id);
      EXPECT_TRUE(ids.insert(row.sql_id).second) << "one row per statement";
      const Group* g[] = {find(first, row.sql_id), find(second, row.sql_id)};
      ASSERT_TRUE(g[0] != nullptr || g[1] != nullptr);
      EXPECT_EQ(row.statement, (g[0] != nullptr ? g[0] : g[1])->txt);
      std::vector<Want> want[2];
      for (int p = 0; p < 2; ++p) {
        if (g[p] != nullptr) want[p] = s.groups(*g[p], totals[p]);
        if (g[p] != nullptr && top[p].count(row.sql_id) == 0) ++outside;
      }
      for (int p = 0; p < 2; ++p) {
        if (g[p] != nullptr) continue;
        ++absent;
        want[p] = want[1 - p];
        for (Want& w : want[p]) w.value = 0;
      }
      ExpectComparedCells(row, want, g[0] != nullptr && g[1] != nullptr);
    }
    EXPECT_EQ(ids, shown);
    EXPECT_GT(outside, 0u) << "the fixture shows no statement outside a period's top three";
  }
  EXPECT_GT(absent, 0u) << "the fixture shows no statement absent from a period";
}

// Two periods compared, the first holding statement 9cabad367c633e07 under
// two texts (a normalisation that changed within it: two snapshots of one
// text, one of the other) and the second under one of them; a second
// statement runs in both under one text.
class ChangedTextComparisonTest : public ReportNumbersTest {
 protected:
  static constexpr int64_t kDay2 = kDay1 + 24 * 60 * kMinute;

  void AddDocs() override {
    Add(kChanged, kOld, kDay1 + 10 * kMinute);
    Add(kChanged, kNew, kDay1 + 50 * kMinute, 3);
    Add(kChanged, kOld, kDay1 + 90 * kMinute);
    Add(kChanged, kOld, kDay2 + 20 * kMinute);
    Add(kChanged, kOld, kDay2 + 70 * kMinute);
    Add(kSteady, "SELECT b FROM t", kDay1 + 30 * kMinute);
    Add(kSteady, "SELECT b FROM t", kDay2 + 30 * kMinute);
  }

  static constexpr const char* kChanged = "9cabad367c633e07";
  static constexpr const char* kSteady = "1f0e3dad99908345";
  static constexpr const char* kOld = "SELECT a FROM t WHERE k = $1";
  static constexpr const char* kNew = "SELECT a FROM t WHERE k = ?";
};

// Each period's figures of a statement count every execution in it, whatever
// its texts: the statement shows one of its texts with a mark that the first
// period holds two, and every figure and difference is the whole statement's.
TEST_F(ChangedTextComparisonTest, EveryExecutionOfAStatementCountsInItsPeriod) {
  const std::string html = Report({"-t2", "2024-03-02T09:00:00,2024-03-02T11:00:00"});
  ASSERT_FALSE(html.empty());
  const std::vector<Group> first = Groups(kDay1), second = Groups(kDay2);
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(second.size(), 2u);
  double totals[2] = {0, 0};
  for (int p = 0; p < 2; ++p) {
    for (const Group& g : p == 0 ? first : second) totals[p] += static_cast<double>(g.Sum(0));
  }
  for (const ComparedSection& s : ComparedSections()) {
    SCOPED_TRACE(s.anchor);
    const std::vector<ComparedRow> rows = ComparedRows(html, s.anchor);
    ASSERT_EQ(rows.size(), 2u) << "one row per statement";
    for (const ComparedRow& row : rows) {
      SCOPED_TRACE(row.sql_id);
      const bool changed = row.sql_id == kChanged;
      EXPECT_TRUE(changed || row.sql_id == kSteady);
      // One text of the statement, marked where a period ran it under two.
      EXPECT_EQ(row.statement, changed ? std::min<std::string>(kOld, kNew) : "SELECT b FROM t");
      EXPECT_EQ(row.texts, changed ? "1st period: 2 texts" : "");
      const Group* g[2] = {nullptr, nullptr};
      for (int p = 0; p < 2; ++p) {
        for (const Group& each : p == 0 ? first : second) {
          if (each.sql_id == row.sql_id) g[p] = &each;
        }
        ASSERT_NE(g[p], nullptr);
      }
      ASSERT_EQ(g[0]->docs.size(), changed ? 3u : 1u);
      const std::vector<Want> want[2] = {s.groups(*g[0], totals[0]), s.groups(*g[1], totals[1])};
      ExpectComparedCells(row, want, true);
    }
  }
}

// One period's report keeps a row per text: the statement's two texts in the
// first period are two rows, each with its own figures.
TEST_F(ChangedTextComparisonTest, OnePeriodKeepsARowPerText) {
  const std::string html = Report();
  ASSERT_FALSE(html.empty());
  const std::vector<Row> rows = TableRows(html, "ordered-by-execution-count");
  ASSERT_EQ(rows.size(), 3u);
  std::map<std::string, int64_t> executions;
  for (const Row& r : rows) executions[r.statement] = std::stoll(r.numbers.at(0));
  int64_t want_old = 0, want_new = 0;
  for (const Doc& d : docs_) {
    if (d.sql_id != kChanged || d.from > kDay1 + 120 * kMinute) continue;
    (d.txt == kOld ? want_old : want_new) += d.cnt;
  }
  EXPECT_EQ(executions[kOld], want_old);
  EXPECT_EQ(executions[kNew], want_new);
}

}  // namespace
