#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "hdsdk/collection_options.h"
#include "hdsdk/kv_results.h"
#include "hdsdk/transcoder.h"

// Batches of simple key-value operations: every entry is sent at once and
// reports its own outcome in its own record (Collection::Do).
namespace hdsdk {

class Collection;
class KvBulkProviderCore;
class KvBulkProviderRpc;
struct GetOp;
struct GetAndTouchOp;
struct TouchOp;
struct RemoveOp;
struct UpsertOp;
struct InsertOp;
struct ReplaceOp;
struct AppendOp;
struct PrependOp;
struct IncrementOp;
struct DecrementOp;

// One entry of a batch; only the eleven records below are entries. The
// caller fills the inputs; the batch writes `Result` on success only and
// `Err` always. A record must not be in two batches at once.
class BulkOp {
 public:
  virtual ~BulkOp() = default;
  // The completion action installed at dispatch; run by Do on its thread.
  void finish() {
    if (finishFn) finishFn();
  }

 private:
  friend class KvBulkProviderCore;
  friend class KvBulkProviderRpc;
  friend struct GetOp;
  friend struct GetAndTouchOp;
  friend struct TouchOp;
  friend struct RemoveOp;
  friend struct UpsertOp;
  friend struct InsertOp;
  friend struct ReplaceOp;
  friend struct AppendOp;
  friend struct PrependOp;
  friend struct IncrementOp;
  friend struct DecrementOp;
  BulkOp() = default;
  std::function<void()> finishFn;
};

// A document value a record owns: JSON, raw JSON text or bytes.
using BulkValue = std::variant<nlohmann::json, RawJSON, std::vector<uint8_t>>;

struct GetOp final : BulkOp {
  std::string ID;
  std::optional<GetResult> Result;
  base::Error Err;
};
struct GetAndTouchOp final : BulkOp {
  std::string ID;
  Duration Expiry{0};
  std::optional<GetResult> Result;
  base::Error Err;
};
struct TouchOp final : BulkOp {
  std::string ID;
  Duration Expiry{0};
  std::optional<MutationResult> Result;
  base::Error Err;
};
struct RemoveOp final : BulkOp {
  std::string ID;
  uint64_t Cas = 0;
  std::optional<MutationResult> Result;
  base::Error Err;
};
// A non-zero Cas is refused in Err: an upsert cannot be conditional.
struct UpsertOp final : BulkOp {
  std::string ID;
  BulkValue Value;
  Duration Expiry{0};
  uint64_t Cas = 0;
  std::optional<MutationResult> Result;
  base::Error Err;
};
struct InsertOp final : BulkOp {
  std::string ID;
  BulkValue Value;
  Duration Expiry{0};
  std::optional<MutationResult> Result;
  base::Error Err;
};
struct ReplaceOp final : BulkOp {
  std::string ID;
  BulkValue Value;
  Duration Expiry{0};
  uint64_t Cas = 0;
  std::optional<MutationResult> Result;
  base::Error Err;
};
// The fields of AppendOp and PrependOp.
struct AdjoinEntry {
  std::string ID;
  std::string Value;  // raw bytes
  std::optional<MutationResult> Result;
  base::Error Err;
};
struct AppendOp final : BulkOp, AdjoinEntry {};
struct PrependOp final : BulkOp, AdjoinEntry {};

// The fields of IncrementOp and DecrementOp. Initial 0 or below: a missing
// counter is not created (unlike the single Increment, where 0 is a
// starting value).
struct CounterEntry {
  std::string ID;
  int64_t Delta = 0;
  int64_t Initial = 0;
  Duration Expiry{0};
  std::optional<CounterResult> Result;
  base::Error Err;
};
struct IncrementOp final : BulkOp, CounterEntry {};
struct DecrementOp final : BulkOp, CounterEntry {};

// Zero fields take the collection's defaults; the timeout defaults to the
// number of entries times the collection's KV timeout.
struct BulkOpOptions {
  Duration Timeout{0};
  std::shared_ptr<const hdsdk::Transcoder> Transcoder;
  std::shared_ptr<const hdsdk::RetryStrategy> RetryStrategy;
  std::shared_ptr<RequestSpan> ParentSpan;
  base::Context Context;  // not consulted: each entry has its own deadline
};

// What Collection::Do runs on.
class KvBulkProvider {
 public:
  virtual ~KvBulkProvider() = default;
  // Blocks until every entry has completed; per-entry failures are in the
  // entries. Null entries are skipped.
  virtual base::Error Do(const Collection& c, const std::vector<BulkOp*>& ops,
                         const BulkOpOptions& o) const = 0;
};

}  // namespace hdsdk
