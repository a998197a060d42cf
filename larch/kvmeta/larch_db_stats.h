#pragma once

// The data service's per-store statistics behind the engine's UserStats:
// document count, purge and high seqnos, and a running count per dropped
// collection, persisted as compact JSON with each tree state. No lock: the
// owner serialises calls.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "lsm/user_stats.h"

namespace larch::kvmeta {

class LarchDbStats : public UserStats {
 public:
  // Sums counts, keeps the larger seqnos (purge unsigned, high signed), adds
  // dropped-collection counts and then drops every zero entry. Throws
  // std::invalid_argument "LarchDbStats::Merge: Bad cast of other" for
  // another UserStats.
  void Merge(const UserStats& other) override;
  std::unique_ptr<UserStats> Clone() override;
  // {"docCount":"<n>","droppedCollectionStats":[[id,count]...],
  //  "highSeqno":"<n>","purgeSeqno":"<n>"}.
  std::string Serialize() override;
  // Replaces every member with the text's, or throws a std::logic_error
  // (invalid_argument/out_of_range "stoull" for a bad number) and keeps them.
  Status Unmarshal(const std::string& text);
  // Unmarshal, with its errors as Corruption.
  Status Deserialize(Slice bytes) override;

  int64_t docCount = 0;
  uint64_t purgeSeqno = 0;
  int64_t highSeqno = 0;
  std::unordered_map<uint32_t, int64_t> droppedCollectionStats;
};

// {"docCount":"<n>","purgeSeqno":"<n>"}, for salvage tools.
nlohmann::json ToJSON(const LarchDbStats& stats);

}  // namespace larch::kvmeta
