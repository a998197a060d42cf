#pragma once

// The C configuration record and the engine configuration it stands for.

#include <memory>
#include <string>

#include "capi/larch_capi.h"
#include "db/larch_config.h"
#include "lsm/user_stats.h"

namespace larch::capi {

// The engine configuration of a C host: the engine defaults, `path` as
// directory and name, log level "info", the data service's hooks a C host
// cannot supply (seqno hook and statistics factory), and, with a record,
// every field of it. Throws std::invalid_argument "Unknown compression
// algo" for an algorithm id above 2.
Larch::Config ConfigFromC(const std::string& path, const CConfig* config);

// A new, empty statistics object of the data service.
std::unique_ptr<UserStats> MakeDbStats();

}  // namespace larch::capi
