#pragma once

// The C configuration record and the engine configuration it stands for.

#include <string>

#include "capi/larch_capi.h"
#include "db/larch_config.h"

namespace larch::capi {

// The engine configuration of a C host: the engine defaults, `path` as
// directory and name, log level "info", the document-metadata hooks a C
// host cannot supply, and, with a record, every field of it. Throws
// std::invalid_argument "Unknown compression algo" for an algorithm id
// above 2.
Larch::Config ConfigFromC(const std::string& path, const CConfig* config);

// The bySeqno of the data service's document metadata record. Throws what
// DocMeta::Decode throws for a record that is not one.
uint64_t SeqnoFromDocMeta(const Slice& meta);

}  // namespace larch::capi
