#include "kvmeta/key_record.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <span>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "kvmeta/collection_key.h"
#include "kvmeta/json_stream.h"
#include "kvmeta/unsigned_leb128.h"
#include "platform/base64.h"

namespace larch::kvmeta {

namespace {

std::string BuildKey(const std::string& name, uint32_t cid, uint32_t ns) {
  if (ns == 1 && name != "_scope" && name != "_collection") {
    throw std::invalid_argument("KeyRecord: namespace 1 takes only _scope or _collection, not " +
                                name);
  }
  return BuildCollectionKey(name, std::to_string(cid), ns);
}

// A number member, 32 bits kept; a boolean reads as 0 or 1, a fraction is
// dropped.
uint32_t ReadNumber(const nlohmann::json& value, const char* member) {
  const nlohmann::json& v = value.at(member);
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) {
      throw std::invalid_argument(std::string("KeyRecord: ") + member + " is out of range");
    }
    return static_cast<uint32_t>(static_cast<int64_t>(d));
  }
  return static_cast<uint32_t>(v.get<uint64_t>());
}

bool Printable(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return std::isprint(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

KeyRecord::KeyRecord(std::string name, uint32_t cid, uint32_t ns)
    : name_(std::move(name)), cid_(cid), ns_(ns), key_(BuildKey(name_, cid, ns)) {}

KeyRecord::KeyRecord(std::string_view storedKey) : key_(storedKey) {
  std::span<const uint8_t> in(reinterpret_cast<const uint8_t*>(key_.data()), key_.size());
  auto v = unsigned_leb128<uint32_t>::decode(in);
  if (v.value == 2 || v.value == 1) {
    ns_ = v.value;
    if (v.value == 1) v = unsigned_leb128<uint32_t>::decode(v.rest);  // the marker
    v = unsigned_leb128<uint32_t>::decode(v.rest);
  }
  cid_ = v.value;
  name_.assign(reinterpret_cast<const char*>(v.rest.data()), v.rest.size());
}

void KeyRecord::set(std::string name, uint32_t ns, uint32_t cid) {
  key_ = BuildKey(name, cid, ns);
  name_ = std::move(name);
  ns_ = ns;
  cid_ = cid;
}

nlohmann::json KeyRecord::ToJSON() const {
  nlohmann::json j = {{"ns", ns_}, {"cid", cid_}};
  if (Printable(name_)) {
    j["ascii"] = name_;
  } else {
    j["base64"] = hd::base64::encode(name_);
  }
  return j;
}

void KeyRecord::FromJSON(const nlohmann::json& value) {
  const uint32_t ns = ReadNumber(value, "ns");
  const uint32_t cid = ReadNumber(value, "cid");
  std::string name = value.contains("ascii")
                         ? value.at("ascii").get<std::string>()
                         : hd::base64::decode(value.at("base64").get_ref<const std::string&>());
  set(std::move(name), ns, cid);
}

std::string KeyRecord::to_string() const {
  std::ostringstream os;
  os << *this;
  return os.str();
}

std::ostream& operator<<(std::ostream& os, const KeyRecord& record) {
  return WriteJson(os, record.ToJSON());
}

}  // namespace larch::kvmeta
