#include "backup/cmd/tallyrun/html_report.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>

#include "toolkit/files.h"

namespace tallyrun {
namespace {

using queries::FieldValue;
using queries::TemplateData;

// Beyond the report's own rules:
// - a browser renders a section's table (in its block of class "rows") only
//   when it comes near the view; its text stays in the page for search and
//   links. So it lays out one section's rows at a time, not the whole
//   report's. The block is as wide as the table would be, so that nothing
//   of a wide table is clipped and the table keeps its width;
// - a statement cell (the second of a comparison row, the last of a
//   one-period row) is at most 40em wide and breaks a longer token, so that
//   one long literal cannot push the figures beside it out of view;
// - the mark under a compared statement's text (which period ran it under
//   several texts) is set in italics, apart from the text.
constexpr std::string_view kHeaderTemplate = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>Cluster Info</title>
<style>
body { font-family: Arial, sans-serif; margin: 20px; }
.current-time { margin-bottom: 20px; }
.current-time div { margin-bottom: 10px; }
.label { font-weight: bold; }
table, th, td { border: 1px solid black; border-collapse: collapse; }
th, td { padding: 8px; text-align: left; }
div.rows { content-visibility: auto; contain-intrinsic-block-size: auto 1000px; width: fit-content; }
div[id^="ordered-by-"][class] td:nth-child(2), div[id^="ordered-by-"]:not([class]) td:last-child { max-width: 40em; overflow-wrap: break-word; }
div.texts { font-style: italic; }
</style>
</head>
<body>
<div class="current-time">
<div><span class="label">Halden Query Workload Repository Report generated </span>{{.CurrentTime}}</div>
</div>
<div>
<h2 class="label">Report Summary</h2>
</div>
)html";

constexpr std::string_view kClusterInfoTemplate = R"html(<div class="cluster-info">
<div><span class="label">Cluster Name:</span> {{.ClusterName}}</div>
<div><span class="label">Version:</span> {{.Version}}</div>
<div><span class="label">OS:</span> {{.OS}}</div>
</div>
)html";

constexpr std::string_view kFooterTemplate = "</body>\n</html>\n";

// The table cells beyond which headless Chromium needs more than about 3 GB
// or 30 s to open a report (bench/tallyrun_report_browser.py: 1.9 million
// cells of a two-period report over 10,000 statements, 3.6 GB).
constexpr size_t kCellsABrowserOpens = 1'000'000;

// What the report is expected to need at most, beyond its rows and per row.
constexpr size_t kReservedBytes = 64 << 10;
constexpr size_t kReservedBytesPerRow = 1 << 10;

std::string_view KindName(const FieldValue& v) {
  static constexpr std::string_view kNames[] = {"integer", "real", "text", "duration", "time"};
  return kNames[v.index()];
}

// v with two decimals, rounded from its exact binary value with ties to even
// (as printf does), into buf. Below 2^53 this is integer arithmetic on the
// significand: v * 100 = m * 100 / 2^k, with m * 100 below 2^60.
char* FixedTwoDecimals(double v, char* buf, char* limit) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  const int biased = static_cast<int>((bits >> 52) & 0x7ff);
  uint64_t m = bits & ((uint64_t{1} << 52) - 1);
  int shift = 1074;  // v = m / 2^shift
  if (biased != 0) {
    m |= uint64_t{1} << 52;
    shift = 1075 - biased;
  }
  if (shift <= 0) return std::to_chars(buf, limit, v, std::chars_format::fixed, 2).ptr;
  const uint64_t scaled = m * 100;
  uint64_t cents = 0;
  if (shift < 64) {
    cents = scaled >> shift;
    const uint64_t rest = scaled & ((uint64_t{1} << shift) - 1);
    const uint64_t half = uint64_t{1} << (shift - 1);
    if (rest > half || (rest == half && (cents & 1) != 0)) ++cents;
  }  // else v * 100 < 2^60 / 2^64: below one half, so 0
  char* p = buf;
  if (bits >> 63) *p++ = '-';
  p = std::to_chars(p, limit, cents / 100).ptr;
  *p++ = '.';
  *p++ = static_cast<char>('0' + cents % 100 / 10);
  *p++ = static_cast<char>('0' + cents % 10);
  return p;
}

// `suffix` follows the number.
std::string TwoDecimals(double v, std::string_view suffix = "") {
  if (std::isnan(v)) return "NaN" + std::string(suffix);
  if (std::isinf(v)) return (v > 0 ? "+Inf" : "-Inf") + std::string(suffix);
  // Room for the largest double in full: 309 digits, a sign and ".00".
  char buf[320];
  char* end = FixedTwoDecimals(v, buf, buf + sizeof buf);
  std::string out;
  out.reserve(static_cast<size_t>(end - buf) + suffix.size());
  out.append(buf, end);
  out.append(suffix);
  return out;
}

class CurrentTimeData : public TemplateData {
 public:
  explicit CurrentTimeData(std::string_view t) : time_(t) {}
  std::optional<FieldValue> Field(std::string_view name) const override {
    if (name == "CurrentTime") return time_;
    return std::nullopt;
  }
  std::string_view TypeName() const override { return "CurrentTime"; }

 private:
  std::string_view time_;
};

class ClusterInfoData : public TemplateData {
 public:
  explicit ClusterInfoData(const OutputClusterInfo& info) : info_(info) {}
  std::optional<FieldValue> Field(std::string_view name) const override {
    if (name == "ClusterName") return info_.ClusterName;
    if (name == "Version") return info_.Version;
    if (name == "OS") return info_.OS;
    return std::nullopt;
  }
  std::string_view TypeName() const override { return "OutputClusterInfo"; }

 private:
  const OutputClusterInfo& info_;
};

std::string LocalNow() {
  const time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

}  // namespace

base::Result<std::string> formatDurationToMilliseconds(const FieldValue& value) {
  const auto* d = std::get_if<std::chrono::nanoseconds>(&value);
  if (d == nullptr) {
    return base::Errorf("wrong type for value; expected duration; got {}", KindName(value));
  }
  return TwoDecimals(static_cast<double>(d->count()) / 1e6, " ms");
}

base::Result<std::string> formatFloat64(const FieldValue& value) {
  const auto* v = std::get_if<double>(&value);
  if (v == nullptr) {
    return base::Errorf("wrong type for value; expected real; got {}", KindName(value));
  }
  return TwoDecimals(*v);
}

base::Error createAndExecuteTemplate(std::string_view text, const TemplateData& data,
                                     std::string* out) {
  queries::FuncMap funcs = {
      {"formatDurationToMilliseconds", formatDurationToMilliseconds},
      {"formatFloat64", formatFloat64},
  };
  auto tmpl = queries::Template::Parse("new_template", text, std::move(funcs));
  if (!tmpl.ok()) return base::Wrap(tmpl.error(), "failed to parse query result template");
  if (base::Error err = tmpl->Execute(data, out)) {
    return base::Wrap(err, "failed to execute query result template");
  }
  return base::Error();
}

namespace {

// Renders the whole document into `out`, handing it to `flush` after each
// part; `flush` may empty it.
base::Error RenderHTMLReport(std::string_view current_time, const OutputClusterInfo& info,
                             std::span<queries::ResultWriter* const> writers, std::string* out,
                             const std::function<base::Error(std::string*)>& flush) {
  if (base::Error err =
          createAndExecuteTemplate(kHeaderTemplate, CurrentTimeData(current_time), out)) {
    return base::Wrap(err, "failed to create and execute header template");
  }
  if (base::Error err =
          createAndExecuteTemplate(kClusterInfoTemplate, ClusterInfoData(info), out)) {
    return base::Wrap(err, "failed to create and execute cluster info template");
  }
  if (base::Error err = flush(out)) return err;
  for (const queries::ResultWriter* writer : writers) {
    const queries::TemplateAndData section = writer->GetTemplateAndData();
    if (base::Error err = createAndExecuteTemplate(section.text, *section.data, out)) {
      return base::Wrap(err, "failed to create and execute query result template");
    }
    if (base::Error err = flush(out)) return err;
  }
  if (base::Error err = createAndExecuteTemplate(kFooterTemplate, queries::NoData(), out)) {
    return base::Wrap(err, "failed to create and execute footer template");
  }
  return flush(out);
}

size_t SectionRows(const queries::ResultWriter* writer) {
  return writer->GetTemplateAndData().data->Size().value_or(1);
}

size_t Occurrences(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string_view::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

}  // namespace

std::string LargeReportNotice(std::span<queries::ResultWriter* const> writers) {
  size_t rows = 0, cells = 0;
  for (const queries::ResultWriter* writer : writers) {
    const queries::TemplateAndData section = writer->GetTemplateAndData();
    // Only the ranked lists have a size; a summary is one short table.
    const size_t n = section.data->Size().value_or(0);
    rows += n;
    cells += n * Occurrences(section.text, "<td");
  }
  if (cells <= kCellsABrowserOpens) return "";
  return fmt::format(
      "The report holds {} table rows: a browser may need more than 3 GB of memory and 30 s to "
      "open it. -l N keeps each section to its first N rows.",
      rows);
}

base::Result<std::string> BuildHTMLReport(std::string_view current_time,
                                          const OutputClusterInfo& info,
                                          std::span<queries::ResultWriter* const> writers) {
  // Reserved once, generously: a report of many rows would otherwise be
  // copied into ever larger buffers, and pages never written cost nothing.
  size_t rows = 0;
  for (const queries::ResultWriter* writer : writers) rows += SectionRows(writer);
  std::string out;
  out.reserve(kReservedBytes + rows * kReservedBytesPerRow);
  if (base::Error err = RenderHTMLReport(current_time, info, writers, &out,
                                         [](std::string*) { return base::Error(); })) {
    return err;
  }
  return out;
}

base::Error WriteHTMLToFile(const std::string& cluster_name, const std::string& version,
                            const std::string& os, std::span<queries::ResultWriter* const> writers,
                            const std::string& path) {
  auto file = toolkit::FileReplacement::Begin(path, 0644);
  if (!file.ok()) return base::Wrap(file.error(), "failed to write HTML file");
  // One section at a time: the buffer is reused, so a large report never sits
  // in memory whole.
  size_t rows = 0;
  for (const queries::ResultWriter* writer : writers) rows = std::max(rows, SectionRows(writer));
  std::string out;
  out.reserve(kReservedBytes + rows * kReservedBytesPerRow);
  toolkit::FileReplacement* f = &*file;
  auto flush = [f](std::string* buf) {
    base::Error err = f->Append(*buf);
    buf->clear();
    return err ? base::Wrap(err, "failed to write HTML file") : base::Error();
  };
  if (base::Error err = RenderHTMLReport(LocalNow(), OutputClusterInfo{cluster_name, version, os},
                                         writers, &out, flush)) {
    return err;
  }
  if (base::Error err = f->Commit()) return base::Wrap(err, "failed to write HTML file");
  return base::Error();
}

}  // namespace tallyrun
