#include "kvstore/backup/backup_metadata.h"

#include <vector>

#include "kvstore/backup/backup_metadata_generated.h"

namespace larch {

std::string EncodeBackupMetadata(const std::string& uuid, const BackupTableList& tables,
                                 const std::string& userMetadata) {
  flatbuffers::FlatBufferBuilder b;
  std::vector<flatbuffers::Offset<fb::BackupTableRecord>> records;
  records.reserve(tables.size());
  // The generated builders add fields last to first and leave out zeros.
  for (const BackupTableInfo& t : tables) {
    records.push_back(fb::CreateBackupTableRecord(b, t.GetTableID(), t.GetSize(), t.GetMinSeqno(),
                                                  t.GetMaxSeqno()));
  }
  const auto user = b.CreateString(userMetadata);
  const auto list = b.CreateVector(records);
  const auto id = b.CreateString(uuid);
  b.Finish(fb::CreateBackupMetadata(b, 0, id, list, user));
  return std::string(reinterpret_cast<const char*>(b.GetBufferPointer()), b.GetSize());
}

}  // namespace larch
