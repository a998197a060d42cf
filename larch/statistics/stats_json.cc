#include "statistics/stats_json.h"

#include <ostream>

#include "util/json_utils.h"

namespace larch {

std::ostream& WriteStatsJSON(std::ostream& os, const nlohmann::json& doc) {
  return WriteJSON(os, doc);
}

}  // namespace larch
