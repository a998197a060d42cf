#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "hdcore/crud_types.h"
#include "hdcore/memd/bytes.h"
#include "hdcore/retry.h"
#include "hdcore/tracing.h"

// Options and results of the multi-path sub-document commands. Common
// fields mean what they mean for the single-document commands (crud_types.h).
namespace hdcore {

// Document flags of a sub-document request.
inline constexpr uint8_t kSubdocDocFlagMkDoc = 0x01;          // create when missing
inline constexpr uint8_t kSubdocDocFlagAddDoc = 0x02;         // create only when missing
inline constexpr uint8_t kSubdocDocFlagAccessDeleted = 0x04;  // reach a deleted document
inline constexpr uint8_t kSubdocDocFlagCreateAsDeleted = 0x08;
inline constexpr uint8_t kSubdocDocFlagReviveDocument = 0x10;
inline constexpr uint8_t kSubdocDocFlagReplicaRead = 0x20;

// Spec flags of one path.
inline constexpr uint8_t kSubdocFlagMkDirP = 0x01;  // create missing parents
inline constexpr uint8_t kSubdocFlagXattrPath = 0x04;
inline constexpr uint8_t kSubdocFlagExpandMacros = 0x10;
inline constexpr uint8_t kSubdocFlagBinaryXattr = 0x20;

// One path of a request. Lookups carry no Value.
struct SubDocOp {
  uint8_t Op = 0;  // spec opcode
  uint8_t Flags = 0;
  std::string Path;
  memd::Bytes Value;
};

// One path's outcome: Value is a view of the reply.
struct SubDocResult {
  base::Error Err;
  memd::Bytes Value;
};

struct LookupInOptions {
  memd::Bytes Key;
  uint8_t Flags = 0;  // document flags
  std::vector<SubDocOp> Ops;
  std::string CollectionName;
  std::string ScopeName;
  uint32_t CollectionID = 0;
  std::shared_ptr<const ::hdcore::RetryStrategy> RetryStrategy;
  std::chrono::steady_clock::time_point Deadline{};
  int64_t ReplicaIdx = 0;  // 0 reads the active copy
  std::string ServerGroup;
  std::string User;
  RequestSpanContext TraceContext;
};

struct LookupInInternal {
  bool IsDeleted = false;
  std::optional<ResourceUnitResult> ResourceUnits;
};

struct LookupInResult {
  uint64_t Cas = 0;
  std::vector<SubDocResult> Ops;  // in the caller's order
  LookupInInternal Internal;
};

struct MutateInOptions {
  memd::Bytes Key;
  uint8_t Flags = 0;  // document flags
  uint64_t Cas = 0;
  uint32_t Expiry = 0;
  std::vector<SubDocOp> Ops;
  std::string CollectionName;
  std::string ScopeName;
  std::shared_ptr<const ::hdcore::RetryStrategy> RetryStrategy;
  uint8_t DurabilityLevel = 0;
  std::chrono::nanoseconds DurabilityLevelTimeout{0};
  uint32_t CollectionID = 0;
  std::chrono::steady_clock::time_point Deadline{};
  bool PreserveExpiry = false;
  std::string User;
  RequestSpanContext TraceContext;
  // The document flags word stored with the mutation; only the core's own
  // callers set it.
  uint32_t userFlags = 0;
};

struct MutateInResult {
  uint64_t Cas = 0;
  ::hdcore::MutationToken MutationToken;
  std::vector<SubDocResult> Ops;  // in the caller's order
  ResultInternal Internal;
};

using LookupInCallback = KvCallback<LookupInResult>;
using MutateInCallback = KvCallback<MutateInResult>;

}  // namespace hdcore
