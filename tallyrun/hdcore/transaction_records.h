#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/result.h"
#include "hdcore/crud_types.h"
#include "hdcore/transaction_errors.h"
#include "hdcore/transaction_forward_compat.h"
#include "hdcore/transaction_hooks.h"
#include "hdcore/transaction_logging.h"
#include "hdcore/transaction_types.h"

// The records that callers of transactions pass in and get back.
namespace hdcore {

class Agent;

// A place for ATR documents; no Agent means none.
struct TransactionATRLocation {
  std::shared_ptr<::hdcore::Agent> Agent;
  std::string OboUser;
  std::string ScopeName;
  std::string CollectionName;
};
// "bucket.scope.collection" ("_default" for empty names), empty without an
// agent; marked as metadata when redaction is on.
std::string TransactionATRLocationString(const TransactionATRLocation& loc);

struct TransactionBucketAgent {
  std::shared_ptr<Agent> agent;
  std::string oboUser;
};
// Finds the agent (and on-behalf-of user) of a bucket.
using TransactionsBucketAgentProviderFn =
    std::function<base::Result<TransactionBucketAgent>(const std::string& bucket_name)>;

// The metadata of another attempt found on a document.
struct TransactionMutableItemMetaATR {
  std::string BucketName;
  std::string ScopeName;
  std::string CollectionName;
  std::string DocID;
};
struct TransactionMutableItemMeta {
  std::string TransactionID;
  std::string AttemptID;
  std::string OperationID;
  TransactionMutableItemMetaATR ATR;
  TransactionForwardCompatibilityMap ForwardCompat;
};

// A document as a transactional read or write returned it.
struct TransactionGetResult {
  std::shared_ptr<Agent> agent;
  std::string oboUser;
  std::string scopeName;
  std::string collectionName;
  std::string key;

  std::shared_ptr<const TransactionMutableItemMeta> Meta;
  std::string Value;
  uint64_t Cas = 0;
  uint32_t Flags = 0;
};
using TransactionGetCallback = std::function<void(base::Result<TransactionGetResult>)>;
using TransactionStoreCallback = TransactionGetCallback;

struct TransactionGetOptions {
  std::shared_ptr<::hdcore::Agent> Agent;
  std::string OboUser;
  std::string ScopeName;
  std::string CollectionName;
  std::string Key;
  bool NoRYOW = false;      // read past this attempt's own staged write
  std::string ServerGroup;  // non-empty: read a copy in that group
};

struct TransactionInsertOptions {
  std::shared_ptr<::hdcore::Agent> Agent;
  std::string OboUser;
  std::string ScopeName;
  std::string CollectionName;
  std::string Key;
  std::string Value;  // JSON text, or the bytes of a binary document
  uint32_t Flags = 0;
};

struct TransactionReplaceOptions {
  TransactionGetResult Document;
  std::string Value;
  uint32_t Flags = 0;
};

struct TransactionRemoveOptions {
  TransactionGetResult Document;
};

// A read of several documents in one attempt.
enum class TransactionGetMultiMode : uint8_t {
  GetMultiDefault = 0,         // as GetMultiLatencyFirst
  GetMultiLatencyFirst = 1,    // steps after the first pass get 100 ms
  GetMultiNoSkewCheck = 2,     // documents as the first pass found them
  GetMultiSkewCheckFirst = 3,  // later steps may use the attempt's time
};

struct TransactionGetMultiSpec {
  std::shared_ptr<::hdcore::Agent> Agent;
  std::string ScopeName;
  std::string CollectionName;
  std::string Key;
};

struct TransactionGetMultiOptions {
  std::string OboUser;
  std::vector<TransactionGetMultiSpec> Specs;
  std::string ServerGroup;  // non-empty: read copies there, else any
  TransactionGetMultiMode Mode = TransactionGetMultiMode::GetMultiDefault;
};

// By position in Specs; a missing document has no entry.
struct TransactionGetMultiResult {
  std::map<size_t, std::string> Values;
  std::map<size_t, uint32_t> Flags;
};
using TransactionGetMultiCallback = std::function<void(base::Result<TransactionGetMultiResult>)>;

struct TransactionStagedMutation {
  TransactionStagedMutationType OpType = TransactionStagedMutationType::Insert;
  std::string BucketName;
  std::string ScopeName;
  std::string CollectionName;
  std::string Key;
  uint64_t Cas = 0;
  std::string Staged;
  std::string OperationID;
  uint32_t StagedUserFlags = 0;
};

// A snapshot of an attempt.
struct TransactionAttempt {
  TransactionAttemptState State = static_cast<TransactionAttemptState>(0);
  std::string ID;
  std::string AtrID;
  std::string AtrBucketName;
  std::string AtrScopeName;
  std::string AtrCollectionName;
  bool UnstagingComplete = false;
  bool Expired = false;
  bool PreExpiryAutoRollback = false;
};

struct TransactionUpdateStateOptions {
  bool ShouldNotCommit = false;
  bool ShouldNotRollback = false;
  bool ShouldNotRetry = false;
  TransactionAttemptState State = static_cast<TransactionAttemptState>(0);  // 0 keeps it
  TransactionErrorReason Reason = TransactionErrorReason::ReasonNone;
  std::string String() const;
};

using TransactionResourceUnitCallback = std::function<void(const ResourceUnitResult&)>;

// Options of one transaction; zero values take the manager's.
struct TransactionOptions {
  TransactionATRLocation CustomATRLocation;
  std::chrono::nanoseconds ExpirationTime{0};
  TransactionDurabilityLevel DurabilityLevel = TransactionDurabilityLevel::Unset;
  std::chrono::nanoseconds KeyValueTimeout{0};
  TransactionsBucketAgentProviderFn BucketAgentProvider;
  std::shared_ptr<::hdcore::TransactionLogger> TransactionLogger;
  struct {
    std::shared_ptr<TransactionHooks> Hooks;
    TransactionResourceUnitCallback ResourceUnitCallback;
  } Internal;
};

}  // namespace hdcore
