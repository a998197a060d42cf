#pragma once

#include <string_view>

#include "backup/internal/tally_runner/queries/record.h"
#include "backup/internal/tally_runner/queries/template.h"

namespace queries {

// A section template's text and the data it renders.
struct TemplateAndData {
  std::string_view text;
  const TemplateData* data;
};

// One section of the report.
class ResultWriter {
 public:
  virtual ~ResultWriter() = default;

  // The section's template and its data; the data lives as long as the writer.
  virtual TemplateAndData GetTemplateAndData() const = 0;
  // Sets each record's share of the period's total database time, where the
  // section shows one.
  virtual void SetTotalPercentage(Duration total_db_time) = 0;
};

}  // namespace queries
