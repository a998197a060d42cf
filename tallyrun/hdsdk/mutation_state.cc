#include "hdsdk/mutation_state.h"

#include <fmt/format.h>

#include "base/strconv.h"
#include "hdsdk/json_text.h"

namespace hdsdk {
namespace {

using Json = nlohmann::json;

base::Error ReadBucketToken(const Json& j, BucketToken* out) {
  if (!j.is_array()) return base::New("json: cannot unmarshal into a bucket token: not an array");
  if (!j.empty()) {
    if (!j[0].is_number_unsigned()) {
      return base::New("json: cannot unmarshal the sequence number: not an unsigned number");
    }
    out->SeqNo = j[0].get<uint64_t>();
  }
  if (j.size() > 1) {
    if (!j[1].is_string())
      return base::New("json: cannot unmarshal the vbucket uuid: not a string");
    out->VbUUID = j[1].get<std::string>();
  }
  return base::Error();
}

}  // namespace

std::string BucketToken::MarshalJSON() const { return DumpJSON(Json::array({SeqNo, VbUUID})); }

base::Error BucketToken::UnmarshalJSON(std::string_view data) {
  Json j = Json::parse(data, nullptr, false);
  if (j.is_discarded()) return base::New("invalid JSON for a bucket token");
  return ReadBucketToken(j, this);
}

void MutationState::Add(const std::vector<MutationToken>& tokens) {
  for (const auto& t : tokens) {
    if (!t.BucketName().empty()) tokens_.push_back(t);
  }
}

MutationStateInternal MutationState::Internal() { return MutationStateInternal(this); }

std::string MutationState::MarshalJSON() const {
  if (tokens_.empty()) return "null";
  // nlohmann::json keeps object members in ascending text order.
  Json out = Json::object();
  for (const auto& t : tokens_) {
    out[t.BucketName()][std::to_string(t.PartitionID())] =
        Json::array({t.SequenceNumber(), std::to_string(t.PartitionUUID())});
  }
  return DumpJSON(out);
}

base::Error MutationState::UnmarshalJSON(std::string_view data) {
  Json j = Json::parse(data, nullptr, false);
  if (j.is_discarded()) return base::New("invalid JSON for a mutation state");
  if (j.is_null()) return base::Error();
  if (!j.is_object()) return base::New("json: cannot unmarshal a mutation state: not an object");
  for (const auto& [bucket, vbuckets] : j.items()) {
    if (!vbuckets.is_object()) {
      return base::New("json: cannot unmarshal the vbuckets of a bucket: not an object");
    }
    for (const auto& [vb_name, value] : vbuckets.items()) {
      BucketToken bt;
      if (base::Error err = ReadBucketToken(value, &bt)) return err;
      auto vbid = base::ParseInt(vb_name, 10);
      if (!vbid.ok()) return vbid.error();
      auto uuid = base::ParseUint(bt.VbUUID, 10);
      if (!uuid.ok()) return uuid.error();
      hdcore::MutationToken core;
      core.VbID = static_cast<uint16_t>(*vbid);
      core.VbUUID = *uuid;
      core.SeqNo = bt.SeqNo;
      tokens_.emplace_back(core, bucket);
    }
  }
  return base::Error();
}

std::map<std::string, std::map<std::string, uint64_t>> MutationState::toSearchMutationState(
    const std::string& index_name) const {
  std::map<std::string, std::map<std::string, uint64_t>> out;
  for (const auto& t : tokens_) {
    out[index_name][fmt::format("{}/{}", t.PartitionID(), t.PartitionUUID())] = t.SequenceNumber();
  }
  return out;
}

void MutationStateInternal::Add(const std::string& bucket_name,
                                const std::vector<hdcore::MutationToken>& tokens) {
  std::vector<MutationToken> sdk;
  sdk.reserve(tokens.size());
  for (const auto& t : tokens) sdk.emplace_back(t, bucket_name);
  mt_->Add(sdk);
}

}  // namespace hdsdk
