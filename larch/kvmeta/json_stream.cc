#include "kvmeta/json_stream.h"

#include <nlohmann/json.hpp>

#include "util/json_utils.h"

namespace larch::kvmeta {

std::ostream& WriteJson(std::ostream& os, const nlohmann::json& value) {
  return WriteJSON(os, value);
}

}  // namespace larch::kvmeta
