#include <nlohmann/json.hpp>

#include "hdcore/agent.h"
#include "hdcore/transaction_attempt.h"
#include "hdcore/transaction_serialized.h"

// The serialized form of an attempt and the attempt rebuilt from it.
namespace hdcore {
namespace {

using OJson = nlohmann::ordered_json;

std::string TypeName(TransactionStagedMutationType t) {
  switch (t) {
    case TransactionStagedMutationType::Insert:
      return "INSERT";
    case TransactionStagedMutationType::Replace:
      return "REPLACE";
    case TransactionStagedMutationType::Remove:
      return "REMOVE";
  }
  return "";
}

std::string DurabilityName(TransactionDurabilityLevel level) {
  switch (level) {
    case TransactionDurabilityLevel::Unset:
    case TransactionDurabilityLevel::None:
    case TransactionDurabilityLevel::Majority:
    case TransactionDurabilityLevel::MajorityAndPersistToActive:
    case TransactionDurabilityLevel::PersistToMajority:
      return TransactionDurabilityLevelName(level);
  }
  return "";
}

base::Result<std::string> Text(const nlohmann::json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string())
    return base::New(std::string("serialized attempt: ") + key + " is not text");
  return it->get<std::string>();
}

base::Result<int64_t> Int(const nlohmann::json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return int64_t{0};
  if (!it->is_number_integer()) {
    return base::New(std::string("serialized attempt: ") + key + " is not an integer");
  }
  return it->get<int64_t>();
}

const nlohmann::json& Member(const nlohmann::json& obj, const char* key) {
  static const nlohmann::json empty = nlohmann::json::object();
  const auto it = obj.find(key);
  return it != obj.end() && it->is_object() ? *it : empty;
}

}  // namespace

std::string encodeSerializedAttempt(const jsonSerializedAttempt& a) {
  OJson j;
  j["id"] = {{"txn", a.TransactionID}, {"atmpt", a.AttemptID}};
  j["atr"] = {
      {"bkt", a.AtrBucket}, {"scp", a.AtrScope}, {"coll", a.AtrCollection}, {"id", a.AtrID}};
  j["config"] = {{"kvTimeoutMs", a.KvTimeoutMs},
                 {"durabilityLevel", a.DurabilityLevel},
                 {"numAtrs", a.NumAtrs}};
  j["state"] = {{"timeLeftMs", a.TimeLeftMs}};
  j["mutations"] = OJson::array();
  for (const auto& m : a.Mutations) {
    j["mutations"].push_back({{"bkt", m.Bucket},
                              {"scp", m.Scope},
                              {"coll", m.Collection},
                              {"id", m.ID},
                              {"cas", m.Cas},
                              {"type", m.Type}});
  }
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

base::Result<jsonSerializedAttempt> decodeSerializedAttempt(std::string_view json) {
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    return base::New("serialized attempt is not a JSON object");
  jsonSerializedAttempt a;
  std::vector<std::pair<std::string*, base::Result<std::string>>> texts;
  const auto& id = Member(j, "id");
  const auto& atr = Member(j, "atr");
  const auto& config = Member(j, "config");
  const auto& state = Member(j, "state");
  texts.emplace_back(&a.TransactionID, Text(id, "txn"));
  texts.emplace_back(&a.AttemptID, Text(id, "atmpt"));
  texts.emplace_back(&a.AtrBucket, Text(atr, "bkt"));
  texts.emplace_back(&a.AtrScope, Text(atr, "scp"));
  texts.emplace_back(&a.AtrCollection, Text(atr, "coll"));
  texts.emplace_back(&a.AtrID, Text(atr, "id"));
  texts.emplace_back(&a.DurabilityLevel, Text(config, "durabilityLevel"));
  for (auto& [field, value] : texts) {
    if (!value.ok()) return value.error();
    *field = std::move(*value);
  }
  for (auto [field, obj, key] : {std::tuple{&a.KvTimeoutMs, &config, "kvTimeoutMs"},
                                 std::tuple{&a.NumAtrs, &config, "numAtrs"},
                                 std::tuple{&a.TimeLeftMs, &state, "timeLeftMs"}}) {
    auto v = Int(*obj, key);
    if (!v.ok()) return v.error();
    *field = *v;
  }
  const auto muts = j.find("mutations");
  if (muts != j.end() && !muts->is_null()) {
    if (!muts->is_array()) return base::New("serialized attempt: mutations is not a list");
    for (const auto& m : *muts) {
      if (!m.is_object()) return base::New("serialized attempt: a mutation is not an object");
      jsonSerializedMutation out;
      for (auto [field, key] : {std::pair{&out.Bucket, "bkt"}, std::pair{&out.Scope, "scp"},
                                std::pair{&out.Collection, "coll"}, std::pair{&out.ID, "id"},
                                std::pair{&out.Cas, "cas"}, std::pair{&out.Type, "type"}}) {
        auto v = Text(m, key);
        if (!v.ok()) return v.error();
        *field = std::move(*v);
      }
      a.Mutations.push_back(std::move(out));
    }
  }
  return a;
}

void transactionAttempt::Serialize(std::function<void(base::Result<std::string>)> cb) {
  auto self = shared_from_this();
  waitForOpsAndLock([self, cb = std::move(cb)](Unlock unlock) {
    if (auto err = self->checkCanCommitLocked()) {
      unlock();
      return cb(err);
    }
    jsonSerializedAttempt a;
    a.TransactionID = self->cfg_.transactionID;
    a.AttemptID = self->id_;
    if (self->atrAgent_) {
      a.AtrBucket = self->atrAgent_->BucketName();
      a.AtrScope = self->atrScopeName_;
      a.AtrCollection = self->atrCollectionName_;
      a.AtrID = self->atrKey_;
    } else if (self->atrLocation_.Agent) {
      a.AtrBucket = self->atrLocation_.Agent->BucketName();
      a.AtrScope = self->atrLocation_.ScopeName;
      a.AtrCollection = self->atrLocation_.CollectionName;
    }
    a.KvTimeoutMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(self->cfg_.keyValueTimeout).count();
    a.DurabilityLevel = DurabilityName(self->cfg_.durabilityLevel);
    a.NumAtrs = 1024;
    a.TimeLeftMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(self->TimeRemaining()).count();
    for (const auto& m : self->stagedMutations_) {
      a.Mutations.push_back({m.Agent->BucketName(), m.ScopeName, m.CollectionName, m.Key,
                             std::to_string(m.Cas), TypeName(m.OpType)});
    }
    unlock();
    cb(encodeSerializedAttempt(a));
  });
}

void transactionAttempt::restore(TransactionBucketAgent atr, std::string atr_scope,
                                 std::string atr_collection, std::string atr_key,
                                 std::vector<transactionStagedMutation> staged) {
  if (!atr_key.empty()) {
    atrAgent_ = std::move(atr.agent);
    atrOboUser_ = std::move(atr.oboUser);
    atrScopeName_ = std::move(atr_scope);
    atrCollectionName_ = std::move(atr_collection);
    atrKey_ = std::move(atr_key);
    state_ = TransactionAttemptState::Pending;
  }
  stagedMutations_ = std::move(staged);
}

}  // namespace hdcore
