#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "hdcore/memd/bytes.h"

namespace hdcore {

// The fields that every transactional KV write (Add, Delete, MutateIn...)
// fills alike; the caller adds CAS, flags, value or specs.
template <typename Options>
Options txnWriteOptions(const std::string& key, const std::string& scope,
                        const std::string& collection, uint8_t durability,
                        std::chrono::nanoseconds durability_timeout,
                        std::chrono::steady_clock::time_point deadline, const std::string& user) {
  Options o;
  o.Key = memd::Bytes(key);
  o.ScopeName = scope;
  o.CollectionName = collection;
  o.DurabilityLevel = durability;
  o.DurabilityLevelTimeout = durability_timeout;
  o.Deadline = deadline;
  o.User = user;
  return o;
}

}  // namespace hdcore
