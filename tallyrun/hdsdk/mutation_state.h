#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "hdcore/crud_types.h"

// Mutation tokens, and the state that collects them so a query or search can
// wait until the service has seen those mutations.
namespace hdsdk {

class MutationToken {
 public:
  MutationToken() = default;
  MutationToken(hdcore::MutationToken token, std::string bucket_name)
      : token_(token), bucketName_(std::move(bucket_name)) {}

  const std::string& BucketName() const { return bucketName_; }
  uint64_t PartitionUUID() const { return token_.VbUUID; }
  uint64_t PartitionID() const { return token_.VbID; }
  uint64_t SequenceNumber() const { return token_.SeqNo; }

 private:
  hdcore::MutationToken token_;
  std::string bucketName_;
};

// One vbucket's entry of the JSON form: [sequence number, "vbucket UUID"].
struct BucketToken {
  uint64_t SeqNo = 0;
  std::string VbUUID;  // decimal

  std::string MarshalJSON() const;
  // Reads the first two elements; a missing element keeps its field, more
  // elements are dropped, a wrong type is an error.
  base::Error UnmarshalJSON(std::string_view data);
};

class MutationStateInternal;

// Not safe for concurrent changes.
class MutationState {
 public:
  // Appends the tokens that name a bucket, in order; duplicates stay.
  void Add(const std::vector<MutationToken>& tokens);
  MutationStateInternal Internal();
  const std::vector<MutationToken>& Tokens() const { return tokens_; }

  // {"bucket": {"vbucket id": [seqno, "uuid"], ...}, ...}, members in
  // ascending text order, a later token for a vbucket overriding an earlier
  // one; null for an empty state.
  std::string MarshalJSON() const;
  // Appends the tokens of a JSON form; those read before an error stay.
  base::Error UnmarshalJSON(std::string_view data);
  // {index: {"vbid/vbuuid": seqno}}, or an empty map for an empty state.
  std::map<std::string, std::map<std::string, uint64_t>> toSearchMutationState(
      const std::string& index_name) const;

 private:
  std::vector<MutationToken> tokens_;
};

// Adds core tokens to a state. Borrows the state, which must outlive it.
class MutationStateInternal {
 public:
  explicit MutationStateInternal(MutationState* state) : mt_(state) {}
  // An empty bucket name adds nothing.
  void Add(const std::string& bucket_name, const std::vector<hdcore::MutationToken>& tokens);
  const std::vector<MutationToken>& Tokens() const { return mt_->Tokens(); }

 private:
  MutationState* mt_;
};

}  // namespace hdsdk
