#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "hdcore/memd/bytes.h"
#include "hdcore/pending_op.h"
#include "hdcore/tracing.h"

// Range scans of one vbucket: a create opens the scan on one connection
// and returns a handle; each continue on that handle fetches the next
// batch, which may arrive over several replies; a cancel ends it early.
// Continue and cancel go straight to the connection that created the scan.
//
//   RangeScanCreateOptions o;
//   o.Range = RangeScanCreateRangeScanConfig{memd::Bytes("a"), memd::Bytes("m")};
//   crud->RangeScanCreate(vb, o, [](std::shared_ptr<RangeScanCreateResult> scan,
//                                   base::Error err) { ... scan->RangeScanContinue(...); });
namespace hdcore {

class CrudComponent;

// Empty bounds are not given.
struct RangeScanCreateRangeScanConfig {
  memd::Bytes Start;
  memd::Bytes End;
  memd::Bytes ExclusiveStart;
  memd::Bytes ExclusiveEnd;
};

struct RangeScanCreateRandomSamplingConfig {
  uint64_t Seed = 0;
  uint64_t Samples = 0;
};

struct RangeScanCreateSnapshotRequirements {
  uint64_t VbUUID = 0;
  uint64_t SeqNo = 0;
  bool SeqNoExists = false;
};

// Exactly one of Range and Sampling. No retry strategy: only the reasons
// that always retry are retried.
struct RangeScanCreateOptions {
  std::chrono::steady_clock::time_point Deadline{};
  std::string CollectionName;
  std::string ScopeName;
  uint32_t CollectionID = 0;
  bool KeysOnly = false;
  std::optional<RangeScanCreateRangeScanConfig> Range;
  std::optional<RangeScanCreateRandomSamplingConfig> Sampling;
  std::optional<RangeScanCreateSnapshotRequirements> Snapshot;
  std::string User;
  RequestSpanContext TraceContext;
};

struct RangeScanContinueOptions {
  std::chrono::steady_clock::time_point Deadline{};
  uint32_t MaxCount = 0;
  uint32_t MaxBytes = 0;
  std::string User;
  RequestSpanContext TraceContext;
};

struct RangeScanCancelOptions {
  std::chrono::steady_clock::time_point Deadline{};
  std::string User;
  RequestSpanContext TraceContext;
};

struct RangeScanContinueResult {
  bool More = false;
  bool Complete = false;
};

struct RangeScanCancelResult {};

struct RangeScanItem {
  memd::Bytes Value;
  memd::Bytes Key;
  uint32_t Flags = 0;
  uint64_t Cas = 0;
  uint32_t Expiry = 0;
  uint64_t SeqNo = 0;
  uint8_t Datatype = 0;
};

using RangeScanContinueDataCallback = std::function<void(std::vector<RangeScanItem>)>;
using RangeScanContinueActionCallback =
    std::function<void(const RangeScanContinueResult*, const base::Error&)>;
using RangeScanCancelCallback =
    std::function<void(const RangeScanCancelResult*, const base::Error&)>;

// An open scan. Each method either fails at once (no callback) or returns
// a pending op and calls its action callback once; the data callback runs
// before it, once per reply that carries items, in order.
class RangeScanCreateResult {
 public:
  virtual ~RangeScanCreateResult() = default;
  virtual bool KeysOnly() const = 0;
  virtual base::Result<std::shared_ptr<PendingOp>> RangeScanCancel(
      const RangeScanCancelOptions& opts, RangeScanCancelCallback cb) = 0;
  virtual base::Result<std::shared_ptr<PendingOp>> RangeScanContinue(
      const RangeScanContinueOptions& opts, RangeScanContinueDataCallback data_cb,
      RangeScanContinueActionCallback action_cb) = 0;
  virtual memd::Bytes ScanUUID() const = 0;
};

using RangeScanCreateCallback =
    std::function<void(std::shared_ptr<RangeScanCreateResult>, const base::Error&)>;

// The create body: the members each left out when empty (see Json).
struct rangeScanCreateRequest {
  std::string Collection;  // lowercase hexadecimal, no prefix
  bool KeyOnly = false;
  struct Range {
    std::string Start, End, ExclStart, ExclEnd;  // base64
  };
  std::optional<Range> RangeCfg;
  struct Sampling {
    uint64_t Seed = 0;
    uint64_t Samples = 0;
  };
  std::optional<Sampling> SamplingCfg;
  struct Snapshot {
    std::string VbUUID;  // decimal text
    uint64_t SeqNo = 0;
    bool SeqNoExists = false;
    uint64_t TimeoutMs = 0;
  };
  std::optional<Snapshot> SnapshotCfg;

  std::string Json() const;
};

// "invalid argument" with the reason when the options do not make a scan.
// "timeout_ms" counts from `now` to the deadline, 0 without one or past it.
base::Result<rangeScanCreateRequest> toRequest(const RangeScanCreateOptions& opts,
                                               std::chrono::steady_clock::time_point now);

// The handle of a scan created on connection `conn_id`.
std::shared_ptr<RangeScanCreateResult> newRangeScanCreateResult(
    memd::Bytes scan_uuid, bool keys_only, uint16_t vb_id, std::string conn_id,
    std::shared_ptr<CrudComponent> parent);

// The item parsers. A truncated or malformed value (a bad length prefix, a
// header under 25 bytes, a length past the value) is "failed to parse
// server response"; nothing is read past the value.
struct LebEncoded {
  memd::Bytes Payload;
  size_t Consumed = 0;  // prefix plus payload
};
base::Result<LebEncoded> parseRangeScanLebEncoded(const memd::Bytes& data);
base::Result<std::vector<RangeScanItem>> parseRangeScanKeys(const memd::Bytes& data);
struct ParsedItem {
  RangeScanItem Item;
  size_t Used = 0;
};
base::Result<ParsedItem> parseRangeScanItem(const memd::Bytes& data, bool disable_decompression);
base::Result<std::vector<RangeScanItem>> parseRangeScanDocs(const memd::Bytes& data,
                                                            bool disable_decompression);
base::Result<std::vector<RangeScanItem>> parseRangeScanData(const memd::Bytes& data, bool keys_only,
                                                            bool disable_decompression);

}  // namespace hdcore
