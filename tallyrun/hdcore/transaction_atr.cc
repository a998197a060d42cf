#include "hdcore/transaction_atr.h"

#include <fmt/format.h>
#include <zlib.h>

#include <array>
#include <charconv>

#include "hdcore/transaction_json.h"

namespace hdcore {
namespace txn_json {

void DecodeForwardCompat(const nlohmann::json& j, TransactionForwardCompatibilityMap& out) {
  const auto it = j.find("fc");
  if (it == j.end() || !it->is_object()) return;
  for (const auto& [stage, list] : it->items()) {
    if (!list.is_array()) continue;
    auto& entries = out[stage];
    for (const auto& e : list) {
      if (!e.is_object()) continue;
      TransactionForwardCompatibilityEntry entry;
      entry.ProtocolVersion = Str(e, "p");
      entry.ProtocolExtension = Str(e, "e");
      entry.Behaviour = Str(e, "b");
      if (auto ra = e.find("ra"); ra != e.end() && ra->is_number_integer()) {
        entry.RetryInterval = ra->get<int64_t>();
      }
      entries.push_back(std::move(entry));
    }
  }
}

std::string EncodeForwardCompat(const TransactionForwardCompatibilityMap& fc) {
  std::string out = "{";
  bool first_stage = true;
  for (const auto& [stage, entries] : fc) {
    if (!first_stage) out += ",";
    first_stage = false;
    out += Quote(stage) + ":[";
    for (size_t i = 0; i < entries.size(); ++i) {
      const auto& e = entries[i];
      std::string members;
      auto add = [&members](const std::string& m) { members += (members.empty() ? "" : ",") + m; };
      if (!e.ProtocolVersion.empty()) add("\"p\":" + Quote(e.ProtocolVersion));
      if (!e.ProtocolExtension.empty()) add("\"e\":" + Quote(e.ProtocolExtension));
      if (!e.Behaviour.empty()) add("\"b\":" + Quote(e.Behaviour));
      if (e.RetryInterval != 0) add("\"ra\":" + std::to_string(e.RetryInterval));
      out += (i ? ",{" : "{") + members + "}";
    }
    out += "]";
  }
  return out + "}";
}

}  // namespace txn_json

namespace {

uint32_t Crc32(std::string_view s) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

std::vector<jsonAtrMutation> DecodeMutations(const nlohmann::json& j, const char* key) {
  std::vector<jsonAtrMutation> out;
  const auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& m : *it) {
    if (!m.is_object()) continue;
    out.push_back({txn_json::Str(m, "bkt"), txn_json::Str(m, "scp"), txn_json::Str(m, "col"),
                   txn_json::Str(m, "id")});
  }
  return out;
}

}  // namespace

uint32_t atrIndexForKey(std::string_view key) { return (Crc32(key) >> 16) & 0x3FF; }

const std::string& atrIDForIndex(size_t i) {
  static const auto* table = [] {
    auto* ids = new std::array<std::string, kNumATRIDs>();
    for (size_t idx = 0; idx < kNumATRIDs; ++idx) {
      const std::string prefix = fmt::format("_txn:atr-{}-#", idx);
      const uLong prefix_crc =
          crc32(0, reinterpret_cast<const Bytef*>(prefix.data()), static_cast<uInt>(prefix.size()));
      for (uint32_t n = 0;; ++n) {
        char hex[16];
        const auto end = std::to_chars(hex, hex + sizeof(hex), n, 16).ptr;
        const auto len = static_cast<uInt>(end - hex);
        const auto crc = crc32(prefix_crc, reinterpret_cast<const Bytef*>(hex), len);
        if (((crc >> 16) & 0x3FF) == idx) {
          (*ids)[idx] = prefix + std::string(hex, len);
          break;
        }
      }
    }
    return ids;
  }();
  return (*table)[i];
}

namespace {

jsonAtrAttempt DecodeEntry(const nlohmann::json& j) {
  jsonAtrAttempt a;
  a.TransactionID = txn_json::Str(j, "tid");
  if (auto exp = j.find("exp"); exp != j.end() && exp->is_number_integer()) {
    a.ExpiryTime = exp->get<int64_t>();
  }
  a.State = txn_json::Str(j, "st");
  a.PendingCAS = txn_json::Str(j, "tst");
  a.CommitCAS = txn_json::Str(j, "tsc");
  a.CompletedCAS = txn_json::Str(j, "tsco");
  a.AbortCAS = txn_json::Str(j, "tsrs");
  a.RolledBackCAS = txn_json::Str(j, "tsrc");
  a.Inserts = DecodeMutations(j, "ins");
  a.Replaces = DecodeMutations(j, "rep");
  a.Removes = DecodeMutations(j, "rem");
  a.DurabilityLevel = txn_json::Str(j, "d");
  txn_json::DecodeForwardCompat(j, a.ForwardCompat);
  return a;
}

}  // namespace

base::Result<jsonAtrAttempt> decodeAtrAttempt(std::string_view json) {
  const auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return base::Errorf("invalid ATR entry: {}", json);
  }
  return DecodeEntry(j);
}

base::Result<std::map<std::string, jsonAtrAttempt>> decodeAtrAttempts(std::string_view json) {
  const auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Errorf("invalid ATR entries: {}", json);
  std::map<std::string, jsonAtrAttempt> out;
  for (const auto& [id, entry] : j.items()) {
    if (!entry.is_object()) return base::Errorf("invalid ATR entry {}: {}", id, entry.dump());
    out.emplace(id, DecodeEntry(entry));
  }
  return out;
}

std::string encodeAtrMutations(const std::vector<jsonAtrMutation>& muts) {
  std::string out = "[";
  for (size_t i = 0; i < muts.size(); ++i) {
    const auto& m = muts[i];
    std::string members;
    auto add = [&members](const char* k, const std::string& v) {
      if (!v.empty())
        members += (members.empty() ? "\"" : ",\"") + std::string(k) + "\":" + txn_json::Quote(v);
    };
    add("bkt", m.BucketName);
    add("scp", m.ScopeName);
    add("col", m.CollectionName);
    add("id", m.DocID);
    out += (i ? ",{" : "{") + members + "}";
  }
  return out + "]";
}

std::string atrDurabilityCode(TransactionDurabilityLevel level) {
  switch (level) {
    case TransactionDurabilityLevel::None:
      return "n";
    case TransactionDurabilityLevel::MajorityAndPersistToActive:
      return "pa";
    case TransactionDurabilityLevel::PersistToMajority:
      return "pm";
    default:
      return "m";
  }
}

}  // namespace hdcore
