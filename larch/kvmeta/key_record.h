#pragma once

// A stored document key split into namespace, collection id and name, with
// its JSON and text forms, for salvage tools.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "util/slice.h"

namespace larch::kvmeta {

class KeyRecord {
 public:
  // Builds `key` with BuildCollectionKey and throws its errors. Namespace 1
  // takes only "_scope" and "_collection": another name's key would read
  // back as a different record, so it throws std::invalid_argument.
  KeyRecord(std::string name, uint32_t cid, uint32_t ns);
  // Reads stored key bytes; throws the LEB128 decoder's error for empty or
  // broken ones.
  explicit KeyRecord(std::string_view storedKey);

  // Same checks as the constructor; on a throw the record is unchanged.
  void set(std::string name, uint32_t ns, uint32_t cid);

  std::string name() const { return name_; }
  uint32_t cid() const { return cid_; }
  uint32_t ns() const { return ns_; }
  Slice key() const { return Slice(key_); }

  // {"ascii"|"base64": name, "cid": n, "ns": n}.
  nlohmann::json ToJSON() const;
  // Throws nlohmann's or the base64 decoder's errors and keeps the record.
  void FromJSON(const nlohmann::json& value);
  std::string to_string() const;

  // `key` is not compared.
  friend bool operator==(const KeyRecord& a, const KeyRecord& b) {
    return a.name_ == b.name_ && a.cid_ == b.cid_ && a.ns_ == b.ns_;
  }

 private:
  std::string name_;
  uint32_t cid_ = 0;
  uint32_t ns_ = 0;
  std::string key_;
};

// Indented by the stream's width when set; see WriteJson.
std::ostream& operator<<(std::ostream& os, const KeyRecord& record);

}  // namespace larch::kvmeta
