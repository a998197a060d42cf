#pragma once

// JSON values on a text stream the way the salvage tools print them.

#include <nlohmann/json_fwd.hpp>

#include <ostream>

namespace larch::kvmeta {

// Indented by os.width() (at most kMaxJSONIndent, see util/json_utils.h)
// copies of os.fill() a level when the width is above zero, compact
// otherwise; the width is reset to zero.
std::ostream& WriteJson(std::ostream& os, const nlohmann::json& value);

}  // namespace larch::kvmeta
