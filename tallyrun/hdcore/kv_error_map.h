#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/shared_slot.h"
#include "hdcore/error_records.h"
#include "hdcore/kv_request_info.h"
#include "hdcore/memd/packet.h"
#include "hdcore/retry.h"

namespace hdcore {

struct KvErrorMapRetry {
  std::string Strategy;
  int64_t Interval = 0;  // milliseconds, as are the others
  int64_t After = 0;
  int64_t Ceil = 0;
  int64_t MaxDuration = 0;

  std::chrono::nanoseconds CalculateRetryDelay(uint32_t retry_count) const;
};

struct KvErrorMapError {
  std::string Name;
  std::string Description;
  std::vector<std::string> Attributes;
  KvErrorMapRetry Retry;
};

// The server's description of its status codes. Immutable once stored.
struct KvErrorMap {
  int64_t Version = 0;
  int64_t Revision = 0;
  std::map<uint16_t, KvErrorMapError> Errors;
};

base::Result<KvErrorMap> ParseKvErrorMap(std::string_view document);

// The newest error map of an agent; connections store, replies read.
class ErrMapComponent {
 public:
  explicit ErrMapComponent(std::string bucket_name) : bucket_name_(std::move(bucket_name)) {}

  // Keeps the map unless a stored one has a higher revision.
  void StoreErrorMap(std::string_view document);
  std::shared_ptr<const KvErrorMap> Get() const { return map_.load(); }
  bool ShouldRetry(uint16_t status) const;
  // Always a KeyValueError around `err`, filled from the request and reply.
  base::Error EnhanceKvError(const base::Error& err, const memd::Packet* reply,
                             const KvRequestInfo* request) const;

 private:
  bool Update(const std::shared_ptr<const KvErrorMap>& expected,
              std::shared_ptr<const KvErrorMap> next);

  base::SharedSlot<const KvErrorMap> map_;
  const std::string bucket_name_;
};

// The core error value (as its twin) for a KV status error value, taking the
// request's command and CAS into account; other errors come back unchanged.
base::Error TranslateMemdError(const base::Error& err, const KvRequestInfo* request);

}  // namespace hdcore
