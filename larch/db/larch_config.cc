#include "db/larch_config.h"

#include <nlohmann/json.hpp>

#include "db/config_json.h"

namespace larch {

// Out of line so that the record's layout and its function members are made
// once, inside the library, whatever the host's compiler settings.
Larch::Config::Config() = default;
Larch::Config::Config(const Config&) = default;
Larch::Config& Larch::Config::operator=(const Config&) = default;
Larch::Config::~Config() = default;

std::string Larch::Config::ToString() const {
  nlohmann::json doc;
  ConfigToJSON(doc, *this);
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace larch
