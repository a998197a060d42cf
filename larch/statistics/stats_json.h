#pragma once

// Helpers of the statistics records' JSON and stream forms; included only by
// the records' sources.

#include <iosfwd>
#include <nlohmann/json.hpp>

// Sets the member named after the field to the field's value.
#define LARCH_STATS_JSON(out, record, field) (out)[#field] = (record).field

namespace larch {

// Writes `doc` as the statistics records print: compact when the stream's
// width is 0, else indented by that many (at most kMaxJSONIndent, see
// util/json_utils.h) fill characters per level (the width is reset to 0);
// non-ASCII text as it is.
std::ostream& WriteStatsJSON(std::ostream& os, const nlohmann::json& doc);

// The stream output of a record that has a JSON conversion.
template <typename Record, typename ToJSON>
std::ostream& StreamStats(std::ostream& os, const Record& record, ToJSON toJSON) {
  nlohmann::json doc;
  toJSON(doc, record);
  return WriteStatsJSON(os, doc);
}

}  // namespace larch
