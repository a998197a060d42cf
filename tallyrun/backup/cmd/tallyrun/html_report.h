#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "backup/internal/tally_runner/queries/result_writer.h"
#include "backup/internal/tally_runner/queries/template.h"
#include "base/result.h"

namespace tallyrun {

// "1.23 ms": the nanoseconds as milliseconds with two decimals.
base::Result<std::string> formatDurationToMilliseconds(const queries::FieldValue& value);
// "33.33", "NaN", "+Inf", "-Inf".
base::Result<std::string> formatFloat64(const queries::FieldValue& value);

// Parses `text` with the two formatting functions and appends its output for
// `data` to *out.
base::Error createAndExecuteTemplate(std::string_view text, const queries::TemplateData& data,
                                     std::string* out);

struct OutputClusterInfo {
  std::string ClusterName;
  std::string Version;
  std::string OS;
};

// The whole document: header (with `current_time`), cluster information, the
// writers' sections in order, footer.
base::Result<std::string> BuildHTMLReport(std::string_view current_time,
                                          const OutputClusterInfo& info,
                                          std::span<queries::ResultWriter* const> writers);

// Builds the report with the local time, section by section, into a
// replacement of `path` that takes its place only once it is complete: a
// failed build leaves an existing file untouched. A new file is 0644 whatever
// the file-creation mask; an existing one never gets wider permissions.
base::Error WriteHTMLToFile(const std::string& cluster_name, const std::string& version,
                            const std::string& os, std::span<queries::ResultWriter* const> writers,
                            const std::string& path);

// A line for the reader when the report holds so many table cells that a
// browser needs gigabytes to open it: how many rows, and that -l keeps it
// small; empty otherwise.
std::string LargeReportNotice(std::span<queries::ResultWriter* const> writers);

}  // namespace tallyrun
