#include "db/larch_config.h"

namespace larch {

// Out of line so that the record's layout and its function members are made
// once, inside the library, whatever the host's compiler settings.
Larch::Config::Config() = default;
Larch::Config::Config(const Config&) = default;
Larch::Config& Larch::Config::operator=(const Config&) = default;
Larch::Config::~Config() = default;

}  // namespace larch
