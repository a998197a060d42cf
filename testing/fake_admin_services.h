#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "testing/fake_gateway.h"

// The gateway's bucket, collection, query index and search index admin
// services over state kept in memory. Missing and existing things fail in
// the rich error model (NOT_FOUND or ALREADY_EXISTS with a ResourceInfo of
// type "bucket", "scope", "collection", "queryindex" or "searchindex"); the
// query index service can instead answer as the query service words it,
// INTERNAL with " 4300 " (exists) or " 12016 " (not found) in the message.
// WaitForIndexOnline answers once its index is online, which the test
// decides. Scripts of the gateway still come first. No gRPC headers here;
// raw records are the schemas' messages in their serialized form.
namespace hd_testing {

class FakeAdminServices {
 public:
  // Answers every admin method of `gateway`, which must outlive it.
  explicit FakeAdminServices(FakeGateway& gateway);

  // A serialized ListBucketsResponse.Bucket, listed as it is; the bucket
  // gets a "_default" scope with a "_default" collection, as a created one
  // does.
  void PutBucket(const std::string& bucket_bytes);
  bool HasBucket(const std::string& name) const;
  // FlushBucket calls that succeeded on the bucket.
  int Flushes(const std::string& bucket) const;

  // Query index errors as INTERNAL with the query service's codes.
  void SetQueryErrorsInternal(bool on);
  // A serialized GetAllIndexesResponse.Index, listed as it is.
  void PutQueryIndex(const std::string& index_bytes);
  // The index's state number; -1 when there is no such index. An empty
  // scope or collection stands for "_default".
  int QueryIndexState(const std::string& bucket, const std::string& scope,
                      const std::string& collection, const std::string& name) const;
  // Brings every index that is building (or, with `deferred_too`, deferred)
  // online: their waits answer.
  void BringIndexesOnline(bool deferred_too = false);
  // The next wait for an index of this name fails with this status instead
  // (no details) once it is asked.
  void FailWaitFor(const std::string& name, int code, const std::string& message);

  // A serialized halden.admin.search.v1.Index under the scope (both empty:
  // the cluster's indexes), kept as it is.
  void PutSearchIndex(const std::string& bucket, const std::string& scope,
                      const std::string& index_bytes);
  // The serialized definition; empty when there is none.
  std::string SearchIndexBytes(const std::string& bucket, const std::string& scope,
                               const std::string& name) const;
  void SetIndexedDocuments(const std::string& name, uint64_t count);

  struct State;  // the services' state; defined with them

 private:
  std::shared_ptr<State> state_;  // shared with the handlers
};

}  // namespace hd_testing
