#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "hdcore/subdoc_types.h"

// The client record "_txn:client-record" of a lost-cleanup location: every
// cleaner's heartbeat in the "records" xattr, and the division of the ATR ids
// between the clients whose heartbeat is fresh.
namespace hdcore {

inline constexpr char kClientRecordKey[] = "_txn:client-record";

struct jsonClientRecord {
  std::string HeartbeatMS;  // "heartbeat_ms": a CAS text
  int64_t ExpiresMS = 0;    // "expires_ms"
  int64_t NumATRs = 0;      // "num_atrs"
};
struct jsonClientOverride {
  bool Enabled = false;  // "enabled"
  int64_t Expires = 0;   // "expires", nanoseconds on the server clock
};
struct jsonClientRecords {
  std::map<std::string, jsonClientRecord> Clients;  // "clients", by client id
  std::optional<jsonClientOverride> Override;       // "override"
};

// The value of the "records" xattr; members of the wrong type fail.
base::Result<jsonClientRecords> decodeClientRecords(std::string_view json);

struct TransactionClientRecordDetails {
  int NumActiveClients = 0;
  int IndexOfThisClient = 0;
  std::vector<std::string> ExpiredClientIDs;
  int NumExistingClients = 0;
  int NumExpiredClients = 0;
  bool OverrideEnabled = false;
  bool OverrideActive = false;
  int64_t OverrideExpiresCas = 0;
  std::vector<std::string> AtrsHandledByClient;  // ascending table position
  int64_t CheckAtrEveryNMillis = 0;
  std::string ClientUUID;
};

// The share of `client_id` among the active clients at `now_ms` (server
// clock). The client's own entry is always active; another entry is active
// while now_ms - heartbeat < expires_ms, and one whose heartbeat cannot be
// read counts as expired. `num_atrs` is clamped to 1..1024. An empty share
// (more active clients than ids) waits one window.
TransactionClientRecordDetails parseClientRecords(const jsonClientRecords& records,
                                                  const std::string& client_id, int64_t now_ms,
                                                  int num_atrs, std::chrono::nanoseconds window);

// The heartbeat of `client_id` with the removal of at most 12 expired
// entries, in one request.
std::vector<SubDocOp> clientRecordUpdateSpecs(const std::string& client_id,
                                              std::chrono::nanoseconds window, int num_atrs,
                                              const std::vector<std::string>& expired);
// A new record with no clients (sent with the add document flag).
std::vector<SubDocOp> clientRecordCreateSpecs();
// An existing record without "records" gets an empty client list.
std::vector<SubDocOp> clientRecordRepairSpecs();
// The removal of one client's entry.
std::vector<SubDocOp> clientRecordRemoveSpecs(const std::string& client_id);

// `num_atrs` within the ATR id table.
int clampNumATRs(int num_atrs);

}  // namespace hdcore
