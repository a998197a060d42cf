#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "hdsdk/request_tracer.h"
#include "hdsdk/retry.h"
#include "hdsdk/transcoder.h"

// The option records of the collection's operations. Every field is
// optional: its zero value means "not set" and takes the default; a null
// record means every field at zero. The operations never change a record.
namespace hdsdk {

// Synchronous durability; 0 is not set and counts as DurabilityLevelNone.
using DurabilityLevel = uint8_t;
inline constexpr DurabilityLevel DurabilityLevelUnknown = 0;
inline constexpr DurabilityLevel DurabilityLevelNone = 1;
inline constexpr DurabilityLevel DurabilityLevelMajority = 2;
inline constexpr DurabilityLevel DurabilityLevelMajorityAndPersistOnMaster = 3;
inline constexpr DurabilityLevel DurabilityLevelPersistToMajority = 4;

// "none", "majority", "majorityAndPersistActive", "persistToMajority".
base::Result<std::string> toManagementAPI(DurabilityLevel level);

// 2 reads only the copies in the cluster's preferred server group.
using ReadPreference = uint8_t;
inline constexpr ReadPreference ReadPreferenceNone = 0;
inline constexpr ReadPreference ReadPreferenceSelectedServerGroup = 2;

// What a mutate-in does with a missing or present document.
using StoreSemantics = uint8_t;
inline constexpr StoreSemantics StoreSemanticsReplace = 0;
inline constexpr StoreSemantics StoreSemanticsUpsert = 1;
inline constexpr StoreSemantics StoreSemanticsInsert = 2;

using SubdocDocFlag = uint8_t;

using Duration = std::chrono::nanoseconds;

struct InternalOptions {
  std::string User;  // the user the request acts as
};
struct SubdocInternalOptions {
  SubdocDocFlag DocFlags = 0;  // extra whole-document flags
  std::string User;
};

struct InsertOptions {
  Duration Expiry{0};
  uint32_t PersistTo = 0;
  uint32_t ReplicateTo = 0;
  hdsdk::DurabilityLevel DurabilityLevel = 0;
  std::shared_ptr<const hdsdk::Transcoder> Transcoder;
  Duration Timeout{0};
  std::shared_ptr<const hdsdk::RetryStrategy> RetryStrategy;
  std::shared_ptr<RequestSpan> ParentSpan;
  base::Context Context;
  InternalOptions Internal;
};

struct UpsertOptions : InsertOptions {
  bool PreserveExpiry = false;
};

struct ReplaceOptions : UpsertOptions {
  uint64_t Cas = 0;
};

struct GetOptions {
  bool WithExpiry = false;
  std::vector<std::string> Project;  // paths to fetch instead of the document
  std::shared_ptr<const hdsdk::Transcoder> Transcoder;
  Duration Timeout{0};
  std::shared_ptr<const hdsdk::RetryStrategy> RetryStrategy;
  std::shared_ptr<RequestSpan> ParentSpan;
  base::Context Context;
  InternalOptions Internal;
};

// Exists, Unlock and Touch.
struct ExistsOptions {
  Duration Timeout{0};
  std::shared_ptr<const hdsdk::RetryStrategy> RetryStrategy;
  std::shared_ptr<RequestSpan> ParentSpan;
  base::Context Context;
  InternalOptions Internal;
};
using UnlockOptions = ExistsOptions;
using TouchOptions = ExistsOptions;

// GetAllReplicas and GetAnyReplica.
struct GetAllReplicaOptions {
  std::shared_ptr<const hdsdk::Transcoder> Transcoder;
  Duration Timeout{0};
  std::shared_ptr<const hdsdk::RetryStrategy> RetryStrategy;
  std::shared_ptr<RequestSpan> ParentSpan;
  hdsdk::ReadPreference ReadPreference = 0;
  base::Context Context;
  InternalOptions Internal;
};
using GetAnyReplicaOptions = GetAllReplicaOptions;

struct RemoveOptions {
  uint64_t Cas = 0;
  uint32_t PersistTo = 0;
  uint32_t ReplicateTo = 0;
  hdsdk::DurabilityLevel DurabilityLevel = 0;
  Duration Timeout{0};
  std::shared_ptr<const hdsdk::RetryStrategy> RetryStrategy;
  std::shared_ptr<RequestSpan> ParentSpan;
  base::Context Context;
  InternalOptions Internal;
};

// GetAndTouch and GetAndLock.
struct GetAndTouchOptions {
  std::shared_ptr<const hdsdk::Transcoder> Transcoder;
  Duration Timeout{0};
  std::shared_ptr<const hdsdk::RetryStrategy> RetryStrategy;
  std::shared_ptr<RequestSpan> ParentSpan;
  base::Context Context;
  InternalOptions Internal;
};
using GetAndLockOptions = GetAndTouchOptions;

struct LookupInOptions {
  Duration Timeout{0};
  std::shared_ptr<const hdsdk::RetryStrategy> RetryStrategy;
  std::shared_ptr<RequestSpan> ParentSpan;
  base::Context Context;
  SubdocInternalOptions Internal;
};

// LookupInAnyReplica and LookupInAllReplicas.
struct LookupInAllReplicaOptions {
  Duration Timeout{0};
  std::shared_ptr<const hdsdk::RetryStrategy> RetryStrategy;
  std::shared_ptr<RequestSpan> ParentSpan;
  hdsdk::ReadPreference ReadPreference = 0;
  base::Context Context;
  SubdocInternalOptions Internal;
};
using LookupInAnyReplicaOptions = LookupInAllReplicaOptions;

struct MutateInOptions {
  Duration Expiry{0};
  uint64_t Cas = 0;
  uint32_t PersistTo = 0;
  uint32_t ReplicateTo = 0;
  hdsdk::DurabilityLevel DurabilityLevel = 0;
  StoreSemantics StoreSemantic = 0;
  Duration Timeout{0};
  std::shared_ptr<const hdsdk::RetryStrategy> RetryStrategy;
  std::shared_ptr<RequestSpan> ParentSpan;
  bool PreserveExpiry = false;
  base::Context Context;
  SubdocInternalOptions Internal;
};

// Append and Prepend.
struct AppendOptions {
  Duration Timeout{0};
  hdsdk::DurabilityLevel DurabilityLevel = 0;
  uint32_t PersistTo = 0;
  uint32_t ReplicateTo = 0;
  uint64_t Cas = 0;
  std::shared_ptr<const hdsdk::RetryStrategy> RetryStrategy;
  std::shared_ptr<RequestSpan> ParentSpan;
  base::Context Context;
  InternalOptions Internal;
};
using PrependOptions = AppendOptions;

// Increment and Decrement. Initial below 0: a missing counter is not
// created. Cas must stay 0.
struct IncrementOptions {
  Duration Timeout{0};
  Duration Expiry{0};
  int64_t Initial = 0;
  uint64_t Delta = 0;
  hdsdk::DurabilityLevel DurabilityLevel = 0;
  uint32_t PersistTo = 0;
  uint32_t ReplicateTo = 0;
  std::shared_ptr<const hdsdk::RetryStrategy> RetryStrategy;
  std::shared_ptr<RequestSpan> ParentSpan;
  uint64_t Cas = 0;
  base::Context Context;
  InternalOptions Internal;
};
using DecrementOptions = IncrementOptions;

}  // namespace hdsdk
