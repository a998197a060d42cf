#pragma once

// The "metadata" file of a backup: one FlatBuffers buffer (no identifier,
// no size prefix, no checksum) holding the store's key-index UUID, the
// backup's tables in list order and the host's string.

#include <string>

#include "kvstore/backup/backup_table_queue.h"

namespace larch {

std::string EncodeBackupMetadata(const std::string& uuid, const BackupTableList& tables,
                                 const std::string& userMetadata);

}  // namespace larch
