#include "kvmeta/json_stream.h"

#include <nlohmann/json.hpp>

namespace larch::kvmeta {

std::ostream& WriteJson(std::ostream& os, const nlohmann::json& value) {
  const std::streamsize width = os.width();
  os.width(0);
  if (width > 0) return os << value.dump(static_cast<int>(width), os.fill());
  return os << value.dump();
}

}  // namespace larch::kvmeta
