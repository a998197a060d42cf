#pragma once

// What the key-value providers over gRPC share. Brings in the gRPC and schema
// headers: include it only from their .cc files.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "halden/kv/v1/kv.grpc.pb.h"
#include "hdcorerpc/grpc_routing_client.h"
#include "hdsdk/collection.h"
#include "hdsdk/mutation_state.h"

namespace hdsdk::kvrpc {

namespace kv = halden::kv::v1;

template <typename Req>
void SetKeyspace(Req& req, const Collection& c, const std::string& key) {
  req.set_bucket_name(c.bucketName());
  req.set_scope_name(c.ScopeName());
  req.set_collection_name(c.Name());
  req.set_key(key);
}

// None when the response carries no token.
template <typename Resp>
std::optional<MutationToken> TokenOf(const Resp& resp) {
  if (!resp.has_mutation_token()) return std::nullopt;
  const kv::MutationToken& t = resp.mutation_token();
  hdcore::MutationToken core;
  core.VbID = static_cast<uint16_t>(t.vbucket_id());
  core.VbUUID = t.vbucket_uuid();
  core.SeqNo = t.seq_no();
  return MutationToken(core, t.bucket_name());
}

// The content of a get response, decoded when it came compressed: handing
// compressed bytes on as the document would corrupt what the caller reads.
template <typename Resp>
base::Result<std::string> ContentOf(const Resp& resp, const Compressor& compressor) {
  if (resp.content_case() == Resp::kContentCompressed) {
    return compressor.Decompress(resp.content_compressed(), true);
  }
  return resp.content_uncompressed();
}

// The routing client's gRPC side, or ErrFeatureNotAvailable.
base::Result<std::shared_ptr<hdcorerpc::GrpcRoutingClient>> GrpcClient(
    const std::shared_ptr<hdcorerpc::RoutingClient>& client);

}  // namespace hdsdk::kvrpc
