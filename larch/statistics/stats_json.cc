#include "statistics/stats_json.h"

#include <ostream>

namespace larch {

std::ostream& WriteStatsJSON(std::ostream& os, const nlohmann::json& doc) { return os << doc; }

}  // namespace larch
