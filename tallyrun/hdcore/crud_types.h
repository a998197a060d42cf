#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "hdcore/memd/bytes.h"
#include "hdcore/memd_request.h"
#include "hdcore/retry.h"
#include "hdcore/tracing.h"

// Options and results of the single-document KV commands. Common option
// fields: empty or "_default" scope and collection names mean the default
// collection; CollectionID 0 means "resolve from the names"; a null
// RetryStrategy means the agent's; a zero Deadline means none; an empty
// User means no impersonation; DurabilityLevel 0 means none; Cas 0 means none.
namespace hdcore {

struct MutationToken {
  uint16_t VbID = 0;
  uint64_t VbUUID = 0;
  uint64_t SeqNo = 0;
};

struct ResultInternal {
  std::optional<ResourceUnitResult> ResourceUnits;
};

struct GetOptions {
  memd::Bytes Key;
  std::string CollectionName;
  std::string ScopeName;
  uint32_t CollectionID = 0;
  std::shared_ptr<const ::hdcore::RetryStrategy> RetryStrategy;
  std::chrono::steady_clock::time_point Deadline{};
  std::string User;
  RequestSpanContext TraceContext;
};

struct GetAndTouchOptions {
  memd::Bytes Key;
  uint32_t Expiry = 0;
  std::string CollectionName;
  std::string ScopeName;
  uint32_t CollectionID = 0;
  std::shared_ptr<const ::hdcore::RetryStrategy> RetryStrategy;
  std::chrono::steady_clock::time_point Deadline{};
  std::string User;
  RequestSpanContext TraceContext;
};

struct GetAndLockOptions {
  memd::Bytes Key;
  uint32_t LockTime = 0;
  std::string CollectionName;
  std::string ScopeName;
  uint32_t CollectionID = 0;
  std::shared_ptr<const ::hdcore::RetryStrategy> RetryStrategy;
  std::chrono::steady_clock::time_point Deadline{};
  std::string User;
  RequestSpanContext TraceContext;
};

struct GetOneReplicaOptions {
  memd::Bytes Key;
  std::string CollectionName;
  std::string ScopeName;
  uint32_t CollectionID = 0;
  std::shared_ptr<const ::hdcore::RetryStrategy> RetryStrategy;
  int64_t ReplicaIdx = 0;  // 1 and up
  std::chrono::steady_clock::time_point Deadline{};
  std::string ServerGroup;
  std::string User;
  RequestSpanContext TraceContext;
};

struct TouchOptions {
  memd::Bytes Key;
  uint32_t Expiry = 0;
  std::string CollectionName;
  std::string ScopeName;
  uint32_t CollectionID = 0;
  std::shared_ptr<const ::hdcore::RetryStrategy> RetryStrategy;
  std::chrono::steady_clock::time_point Deadline{};
  std::string User;
  RequestSpanContext TraceContext;
};

struct UnlockOptions {
  memd::Bytes Key;
  uint64_t Cas = 0;
  std::string CollectionName;
  std::string ScopeName;
  uint32_t CollectionID = 0;
  std::shared_ptr<const ::hdcore::RetryStrategy> RetryStrategy;
  std::chrono::steady_clock::time_point Deadline{};
  std::string User;
  RequestSpanContext TraceContext;
};

struct GetRandomOptions {
  std::shared_ptr<const ::hdcore::RetryStrategy> RetryStrategy;
  std::chrono::steady_clock::time_point Deadline{};
  std::string CollectionName;
  std::string ScopeName;
  uint32_t CollectionID = 0;
  std::string User;
  RequestSpanContext TraceContext;
};

using GetMetaOptions = GetOptions;

struct DeleteOptions {
  memd::Bytes Key;
  std::string CollectionName;
  std::string ScopeName;
  std::shared_ptr<const ::hdcore::RetryStrategy> RetryStrategy;
  uint64_t Cas = 0;
  uint8_t DurabilityLevel = 0;
  std::chrono::nanoseconds DurabilityLevelTimeout{0};
  uint32_t CollectionID = 0;
  std::chrono::steady_clock::time_point Deadline{};
  std::string User;
  RequestSpanContext TraceContext;
};

struct SetOptions {
  memd::Bytes Key;
  std::string CollectionName;
  std::string ScopeName;
  std::shared_ptr<const ::hdcore::RetryStrategy> RetryStrategy;
  memd::Bytes Value;
  uint32_t Flags = 0;
  uint8_t Datatype = 0;
  uint32_t Expiry = 0;
  uint8_t DurabilityLevel = 0;
  std::chrono::nanoseconds DurabilityLevelTimeout{0};
  uint32_t CollectionID = 0;
  std::chrono::steady_clock::time_point Deadline{};
  bool PreserveExpiry = false;
  std::string User;
  RequestSpanContext TraceContext;
};

struct AddOptions {
  memd::Bytes Key;
  std::string CollectionName;
  std::string ScopeName;
  std::shared_ptr<const ::hdcore::RetryStrategy> RetryStrategy;
  memd::Bytes Value;
  uint32_t Flags = 0;
  uint8_t Datatype = 0;
  uint32_t Expiry = 0;
  uint8_t DurabilityLevel = 0;
  std::chrono::nanoseconds DurabilityLevelTimeout{0};
  uint32_t CollectionID = 0;
  std::chrono::steady_clock::time_point Deadline{};
  std::string User;
  RequestSpanContext TraceContext;
};

struct ReplaceOptions {
  memd::Bytes Key;
  std::string CollectionName;
  std::string ScopeName;
  std::shared_ptr<const ::hdcore::RetryStrategy> RetryStrategy;
  memd::Bytes Value;
  uint32_t Flags = 0;
  uint8_t Datatype = 0;
  uint64_t Cas = 0;
  uint32_t Expiry = 0;
  uint8_t DurabilityLevel = 0;
  std::chrono::nanoseconds DurabilityLevelTimeout{0};
  uint32_t CollectionID = 0;
  std::chrono::steady_clock::time_point Deadline{};
  bool PreserveExpiry = false;
  std::string User;
  RequestSpanContext TraceContext;
};

struct AdjoinOptions {
  memd::Bytes Key;
  memd::Bytes Value;
  std::string CollectionName;
  std::string ScopeName;
  std::shared_ptr<const ::hdcore::RetryStrategy> RetryStrategy;
  uint64_t Cas = 0;
  uint8_t DurabilityLevel = 0;
  std::chrono::nanoseconds DurabilityLevelTimeout{0};
  uint32_t CollectionID = 0;
  std::chrono::steady_clock::time_point Deadline{};
  bool PreserveExpiry = false;
  std::string User;
  RequestSpanContext TraceContext;
};

// Initial of all ones: the document is not created when missing.
inline constexpr uint64_t kCounterNoInitial = 0xFFFFFFFFFFFFFFFFull;

struct CounterOptions {
  memd::Bytes Key;
  uint64_t Delta = 0;
  uint64_t Initial = 0;
  uint32_t Expiry = 0;
  std::string CollectionName;
  std::string ScopeName;
  std::shared_ptr<const ::hdcore::RetryStrategy> RetryStrategy;
  uint64_t Cas = 0;
  uint8_t DurabilityLevel = 0;
  std::chrono::nanoseconds DurabilityLevelTimeout{0};
  uint32_t CollectionID = 0;
  std::chrono::steady_clock::time_point Deadline{};
  bool PreserveExpiry = false;
  std::string User;
  RequestSpanContext TraceContext;
};

// SetMeta and DeleteMeta: Cas is the document CAS to install (in the
// extras), not a header CAS.
struct MetaOptions {
  memd::Bytes Key;
  memd::Bytes Value;
  memd::Bytes Extra;
  uint8_t Datatype = 0;
  uint32_t Options = 0;
  uint32_t Flags = 0;
  uint32_t Expiry = 0;
  uint64_t Cas = 0;
  uint64_t RevNo = 0;
  std::string CollectionName;
  std::string ScopeName;
  uint32_t CollectionID = 0;
  std::shared_ptr<const ::hdcore::RetryStrategy> RetryStrategy;
  std::chrono::steady_clock::time_point Deadline{};
  std::string User;
  RequestSpanContext TraceContext;
};
using SetMetaOptions = MetaOptions;
using DeleteMetaOptions = MetaOptions;

// Value and Key share the received packet's buffer.
struct GetResult {
  memd::Bytes Value;
  uint32_t Flags = 0;
  uint8_t Datatype = 0;
  uint64_t Cas = 0;
  ResultInternal Internal;
};
using GetAndTouchResult = GetResult;
using GetAndLockResult = GetResult;
using GetReplicaResult = GetResult;

struct GetRandomResult {
  memd::Bytes Key;
  memd::Bytes Value;
  uint32_t Flags = 0;
  uint8_t Datatype = 0;
  uint64_t Cas = 0;
  ResultInternal Internal;
};

struct GetMetaResult {
  memd::Bytes Value;
  uint32_t Flags = 0;
  uint64_t Cas = 0;
  uint32_t Expiry = 0;
  uint64_t SeqNo = 0;
  uint8_t Datatype = 0;
  uint32_t Deleted = 0;
  ResultInternal Internal;
};

// Touch, Unlock, Delete, Set/Add/Replace, Append/Prepend, SetMeta, DeleteMeta.
struct MutationResult {
  uint64_t Cas = 0;
  ::hdcore::MutationToken MutationToken;
  ResultInternal Internal;
};
using TouchResult = MutationResult;
using UnlockResult = MutationResult;
using DeleteResult = MutationResult;
using StoreResult = MutationResult;
using AdjoinResult = MutationResult;
using SetMetaResult = MutationResult;
using DeleteMetaResult = MutationResult;

struct CounterResult {
  uint64_t Value = 0;
  uint64_t Cas = 0;
  ::hdcore::MutationToken MutationToken;
  ResultInternal Internal;
};

// Exactly one of the two is set; the result lives only during the call.
template <typename Result>
using KvCallback = std::function<void(const Result* result, const base::Error& err)>;
using GetCallback = KvCallback<GetResult>;
using GetAndTouchCallback = KvCallback<GetAndTouchResult>;
using GetAndLockCallback = KvCallback<GetAndLockResult>;
using GetReplicaCallback = KvCallback<GetReplicaResult>;
using GetRandomCallback = KvCallback<GetRandomResult>;
using GetMetaCallback = KvCallback<GetMetaResult>;
using TouchCallback = KvCallback<TouchResult>;
using UnlockCallback = KvCallback<UnlockResult>;
using DeleteCallback = KvCallback<DeleteResult>;
using StoreCallback = KvCallback<StoreResult>;
using AdjoinCallback = KvCallback<AdjoinResult>;
using CounterCallback = KvCallback<CounterResult>;
using SetMetaCallback = KvCallback<SetMetaResult>;
using DeleteMetaCallback = KvCallback<DeleteMetaResult>;

}  // namespace hdcore
