#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hdcore/error_records.h"
#include "hdcore/memd/codes.h"
#include "hdcore/retry.h"

namespace hdcore {

// What error handling reads of a KV request: the queued request fills it in.
struct KvRequestInfo {
  memd::CmdCode Command = 0;
  uint32_t Opaque = 0;
  uint64_t Cas = 0;
  std::string Key;  // without the collection prefix
  std::string ScopeName;
  std::string CollectionName;
  uint32_t CollectionID = 0;
  std::vector<RetryReason> RetryReasons;
  uint32_t RetryAttempts = 0;
  std::string LastDispatchedTo;
  std::string LastDispatchedFrom;
  std::string LastConnectionID;
  std::shared_ptr<const ResourceUnits> Units;
};

// A TimeoutError for an operation named `op` ("Get", "GetAndLock") that
// started at `start`. `request` may be null when nothing was dispatched.
base::Error MakeTimeoutError(std::chrono::steady_clock::time_point start, std::string op,
                             base::Error inner, const KvRequestInfo* request);

}  // namespace hdcore
