#include "hdcore/transactions_client_record.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "hdcore/ids.h"
#include "hdcore/logging.h"
#include "hdcore/memd/codes.h"
#include "hdcore/transaction_atr.h"
#include "hdcore/transaction_txn_xattr.h"

namespace hdcore {
namespace {

constexpr size_t kMaxExpiredRemovals = 12;
constexpr auto kExpiryMargin = std::chrono::seconds(20);
const std::string kClients = "records.clients";
// The whole-document body of every write of the record.
const std::string kBody(1, '\0');

int64_t WindowMillis(std::chrono::nanoseconds window) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(window).count();
}

}  // namespace

int clampNumATRs(int num_atrs) { return std::clamp(num_atrs, 1, static_cast<int>(kNumATRIDs)); }

base::Result<jsonClientRecords> decodeClientRecords(std::string_view json) {
  const auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Errorf("invalid client records: {}", json);
  jsonClientRecords out;
  if (auto clients = j.find("clients"); clients != j.end()) {
    if (!clients->is_object()) return base::Errorf("invalid client list: {}", clients->dump());
    for (const auto& [id, c] : clients->items()) {
      if (!c.is_object()) return base::Errorf("invalid client entry {}: {}", id, c.dump());
      jsonClientRecord rec;
      // A heartbeat of the wrong type is left empty: it reads as expired.
      if (auto hb = c.find("heartbeat_ms"); hb != c.end() && hb->is_string()) {
        rec.HeartbeatMS = hb->get<std::string>();
      }
      if (auto exp = c.find("expires_ms"); exp != c.end() && exp->is_number_integer()) {
        rec.ExpiresMS = exp->get<int64_t>();
      }
      if (auto n = c.find("num_atrs"); n != c.end() && n->is_number_integer()) {
        rec.NumATRs = n->get<int64_t>();
      }
      out.Clients.emplace(id, std::move(rec));
    }
  }
  if (auto ov = j.find("override"); ov != j.end()) {
    if (!ov->is_object()) return base::Errorf("invalid client record override: {}", ov->dump());
    jsonClientOverride o;
    if (auto en = ov->find("enabled"); en != ov->end() && en->is_boolean()) o.Enabled = *en;
    if (auto exp = ov->find("expires"); exp != ov->end() && exp->is_number_integer()) {
      o.Expires = exp->get<int64_t>();
    }
    out.Override = o;
  }
  return out;
}

TransactionClientRecordDetails parseClientRecords(const jsonClientRecords& records,
                                                  const std::string& client_id, int64_t now_ms,
                                                  int num_atrs, std::chrono::nanoseconds window) {
  TransactionClientRecordDetails d;
  d.ClientUUID = client_id;
  std::vector<std::string> active;
  for (const auto& [id, rec] : records.Clients) {
    if (id == client_id) {
      active.push_back(id);
      continue;
    }
    auto heartbeat = ParseCASToMilliseconds(rec.HeartbeatMS);
    if (!heartbeat.ok()) {
      // Left unread, such an entry would fail every pass here for good.
      LogDebugf("{} counts client {} as expired: its heartbeat {:?} cannot be read: {}", client_id,
                id, rec.HeartbeatMS, heartbeat.error().Message());
      d.ExpiredClientIDs.push_back(id);
    } else if (now_ms - *heartbeat < rec.ExpiresMS) {
      active.push_back(id);
    } else {
      d.ExpiredClientIDs.push_back(id);
    }
  }
  if (records.Clients.count(client_id) == 0) active.push_back(client_id);
  std::sort(active.begin(), active.end());
  const int n = static_cast<int>(active.size());
  const int k =
      static_cast<int>(std::find(active.begin(), active.end(), client_id) - active.begin());
  if (records.Override) {
    d.OverrideEnabled = records.Override->Enabled;
    d.OverrideExpiresCas = records.Override->Expires;
    d.OverrideActive = d.OverrideEnabled && now_ms * 1000000 < d.OverrideExpiresCas;
  }
  const int ids = clampNumATRs(num_atrs);
  for (int i = k; i < ids; i += n) d.AtrsHandledByClient.push_back(atrIDForIndex(i));
  const int64_t window_ms = WindowMillis(window);
  // An empty share (more clients than ids) would divide by zero: its pass
  // waits one whole window instead.
  d.CheckAtrEveryNMillis =
      d.AtrsHandledByClient.empty()
          ? std::max<int64_t>(1, window_ms)
          : std::max<int64_t>(1, window_ms / static_cast<int64_t>(d.AtrsHandledByClient.size()));
  d.NumActiveClients = n;
  d.IndexOfThisClient = k;
  d.NumExpiredClients = static_cast<int>(d.ExpiredClientIDs.size());
  d.NumExistingClients = n + d.NumExpiredClients;
  return d;
}

std::vector<SubDocOp> clientRecordUpdateSpecs(const std::string& client_id,
                                              std::chrono::nanoseconds window, int num_atrs,
                                              const std::vector<std::string>& expired) {
  const std::string p = kClients + "." + client_id + ".";
  std::vector<SubDocOp> specs = {
      makeSubDocOp(memd::CmdSubDocDictSet,
                   kSubdocFlagXattrPath | kSubdocFlagMkDirP | kSubdocFlagExpandMacros,
                   p + "heartbeat_ms", "\"${Mutation.CAS}\""),
      makeSubDocOp(memd::CmdSubDocDictSet, kSubdocFlagXattrPath, p + "expires_ms",
                   std::to_string(WindowMillis(window + kExpiryMargin))),
      makeSubDocOp(memd::CmdSubDocDictSet, kSubdocFlagXattrPath, p + "num_atrs",
                   std::to_string(clampNumATRs(num_atrs))),
      makeSubDocOp(memd::CmdSet, 0, "", kBody),
  };
  for (size_t i = 0; i < expired.size() && i < kMaxExpiredRemovals; ++i) {
    specs.push_back(
        makeSubDocOp(memd::CmdSubDocDelete, kSubdocFlagXattrPath, kClients + "." + expired[i]));
  }
  return specs;
}

std::vector<SubDocOp> clientRecordCreateSpecs() {
  return {makeSubDocOp(memd::CmdSubDocDictAdd, kSubdocFlagXattrPath, kClients, "{}"),
          makeSubDocOp(memd::CmdSet, 0, "", kBody)};
}

std::vector<SubDocOp> clientRecordRepairSpecs() {
  return {makeSubDocOp(memd::CmdSubDocDictAdd, kSubdocFlagXattrPath, kClients, "{}")};
}

std::vector<SubDocOp> clientRecordRemoveSpecs(const std::string& client_id) {
  return {makeSubDocOp(memd::CmdSubDocDelete, kSubdocFlagXattrPath, kClients + "." + client_id)};
}

}  // namespace hdcore
