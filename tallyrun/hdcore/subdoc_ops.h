#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "base/result.h"
#include "hdcore/kv_mux_state.h"
#include "hdcore/memd/bytes.h"
#include "hdcore/subdoc_types.h"

// The wire form of sub-document spec lists and their replies. Extended
// attribute specs are always sent first; `indexes` maps each sent position
// back to the caller's.
namespace hdcore {

struct SubdocOpList {
  std::vector<SubDocOp> ops;  // in sent order
  std::vector<size_t> indexes;
};

SubdocOpList OrderSubdocOps(const std::vector<SubDocOp>& ops);

// "invalid argument" for an opcode outside the lookup list, a lookup with a
// value, or a path over 65535 bytes.
base::Result<memd::Bytes> EncodeLookupSpecs(const SubdocOpList& list);

// As above for mutations; `unsupported` tells whether the bucket refuses a
// capability, which fails 0xd3 and binary xattr specs with
// "feature is not available".
base::Result<memd::Bytes> EncodeMutationSpecs(
    const SubdocOpList& list, const std::function<bool(BucketCapability)>& unsupported);

// Extras of a mutation: expiry and user flags as far as set, then the
// document flags byte when not 0.
memd::Bytes MutateInExtras(uint32_t expiry, uint32_t user_flags, uint8_t doc_flags);

struct SubdocReplyEntry {
  size_t pos = 0;  // sent position
  uint16_t status = 0;
  memd::Bytes value;  // a view of the body
};

// One entry per sent spec; "failed to parse server response" when the body
// runs short.
base::Result<std::vector<SubdocReplyEntry>> DecodeLookupReply(const memd::Bytes& body,
                                                              size_t specs);

// Entries of the specs that report something; "failed to parse server
// response" for a position past the specs or a value past the body.
base::Result<std::vector<SubdocReplyEntry>> DecodeMutationReply(const memd::Bytes& body,
                                                                size_t specs);

}  // namespace hdcore
