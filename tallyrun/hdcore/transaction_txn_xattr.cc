#include "hdcore/transaction_txn_xattr.h"

#include <charconv>

#include "hdcore/memd/codes.h"
#include "hdcore/transaction_json.h"

namespace hdcore {
namespace {

using txn_json::Quote;
using txn_json::Str;

// `{"k":v,...}` of the non-empty members.
class ObjectText {
 public:
  void Add(const char* key, const std::string& json_value) {
    out_ += (out_.empty() ? "\"" : ",\"") + std::string(key) + "\":" + json_value;
  }
  void AddString(const char* key, const std::string& v) {
    if (!v.empty()) Add(key, Quote(v));
  }
  std::string Done() const { return "{" + out_ + "}"; }

 private:
  std::string out_;
};

constexpr uint8_t kXattr = kSubdocFlagXattrPath;
constexpr uint8_t kXattrMacro = kSubdocFlagXattrPath | kSubdocFlagExpandMacros;

SubDocOp BinSpec(const std::string& bin) {
  return makeSubDocOp(memd::CmdSubDocDictSet, kSubdocFlagXattrPath | kSubdocFlagBinaryXattr,
                      "txn.op.bin", bin);
}

}  // namespace

base::Result<std::string> compactStagedJSON(std::string_view json) {
  if (!nlohmann::json::accept(json)) return base::New("staged content is not valid JSON");
  std::string out;
  out.reserve(json.size());
  bool in_string = false, escaped = false;
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (!in_string) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') in_string = true;
      out += c;
      continue;
    }
    if (escaped) {
      escaped = false;
      out += c;
      continue;
    }
    switch (c) {
      case '\\':
        escaped = true;
        out += c;
        break;
      case '"':
        in_string = false;
        out += c;
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
        if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < json.size() &&
            static_cast<unsigned char>(json[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(json[i + 2]) == 0xA8 ||
             static_cast<unsigned char>(json[i + 2]) == 0xA9)) {
          out += static_cast<unsigned char>(json[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += c;
        }
    }
  }
  return out;
}

base::Result<std::string> encodeTxnXattr(const jsonTxnXattr& x) {
  ObjectText id, atr, op, aux, top;
  id.AddString("txn", x.ID.Transaction);
  id.AddString("atmpt", x.ID.Attempt);
  id.AddString("op", x.ID.Operation);
  atr.AddString("id", x.ATR.DocID);
  atr.AddString("bkt", x.ATR.BucketName);
  atr.AddString("coll", x.ATR.CollectionName);
  atr.AddString("scp", x.ATR.ScopeName);
  op.AddString("type", x.Operation.Type);
  if (!x.Operation.Staged.empty()) {
    auto staged = compactStagedJSON(x.Operation.Staged);
    if (!staged.ok()) return staged.error();
    op.Add("stgd", *staged);
  }
  op.AddString("crc32", x.Operation.CRC32);
  if (x.Aux.UserFlags != 0) aux.Add("uf", std::to_string(x.Aux.UserFlags));
  top.Add("id", id.Done());
  top.Add("atr", atr.Done());
  top.Add("op", op.Done());
  top.Add("aux", aux.Done());
  if (x.Restore) {
    ObjectText restore;
    restore.AddString("CAS", x.Restore->OriginalCAS);
    restore.Add("exptime", std::to_string(x.Restore->ExpiryTime));
    restore.AddString("revid", x.Restore->RevID);
    top.Add("restore", restore.Done());
  }
  if (!x.ForwardCompat.empty()) top.Add("fc", txn_json::EncodeForwardCompat(x.ForwardCompat));
  return top.Done();
}

base::Result<jsonTxnXattr> decodeTxnXattr(std::string_view json) {
  const auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Errorf("invalid txn metadata: {}", json);
  static const nlohmann::json kEmpty = nlohmann::json::object();
  auto obj = [&j](const char* key) -> const nlohmann::json& {
    const auto it = j.find(key);
    return it != j.end() && it->is_object() ? *it : kEmpty;
  };
  jsonTxnXattr x;
  const auto& id = obj("id");
  x.ID = {Str(id, "txn"), Str(id, "atmpt"), Str(id, "op")};
  const auto& atr = obj("atr");
  x.ATR = {Str(atr, "id"), Str(atr, "bkt"), Str(atr, "coll"), Str(atr, "scp")};
  const auto& op = obj("op");
  x.Operation.Type = Str(op, "type");
  if (auto st = op.find("stgd"); st != op.end()) {
    x.Operation.Staged = st->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  x.Operation.CRC32 = Str(op, "crc32");
  const auto& aux = obj("aux");
  if (auto uf = aux.find("uf"); uf != aux.end() && uf->is_number_unsigned()) {
    x.Aux.UserFlags = uf->get<uint32_t>();
  }
  if (auto r = j.find("restore"); r != j.end() && r->is_object()) {
    jsonTxnXattrRestore restore;
    restore.OriginalCAS = Str(*r, "CAS");
    if (auto e = r->find("exptime"); e != r->end() && e->is_number_unsigned()) {
      restore.ExpiryTime = e->get<uint64_t>();
    }
    restore.RevID = Str(*r, "revid");
    x.Restore = restore;
  }
  txn_json::DecodeForwardCompat(j, x.ForwardCompat);
  return x;
}

base::Result<std::optional<jsonTxnXattr>> stagedByAttempt(const SubDocResult& txn,
                                                          const std::string& attempt_id) {
  if (txn.Err) return std::optional<jsonTxnXattr>();
  auto x = decodeTxnXattr(txn.Value.view());
  if (!x.ok()) return x.error();
  if (x->ID.Attempt != attempt_id) return std::optional<jsonTxnXattr>();
  return std::optional<jsonTxnXattr>(std::move(*x));
}

base::Result<transactionDocMeta> decodeDocMeta(std::string_view json) {
  const auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    return base::Errorf("invalid document metadata: {}", json);
  transactionDocMeta m;
  m.Cas = Str(j, "CAS");
  m.RevID = Str(j, "revid");
  if (auto e = j.find("exptime"); e != j.end() && e->is_number_unsigned()) {
    m.Expiration = e->get<uint64_t>();
  }
  m.CRC32 = Str(j, "value_crc32c");
  if (auto f = j.find("flags"); f != j.end() && f->is_number_unsigned()) {
    m.Flags = f->get<uint32_t>();
  }
  return m;
}

base::Result<int64_t> decodeHLCNowSecs(std::string_view json) {
  const auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Errorf("invalid vbucket clock: {}", json);
  const std::string now = Str(j, "now");
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(now.data(), now.data() + now.size(), v);
  if (now.empty() || ec != std::errc() || end != now.data() + now.size()) {
    return base::Errorf("invalid vbucket clock: {}", json);
  }
  return v;
}

SubDocOp makeSubDocOp(uint8_t op, uint8_t flags, std::string path, std::string value) {
  SubDocOp s;
  s.Op = op;
  s.Flags = flags;
  s.Path = std::move(path);
  if (!value.empty()) s.Value = memd::Bytes(value);
  return s;
}

std::string txnQuote(const std::string& s) { return Quote(s); }

base::Result<std::string> decodeJSONString(std::string_view json) {
  const auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_string()) return base::Errorf("not a JSON string: {}", json);
  return j.get<std::string>();
}

TransactionForwardCompatibilityMap BinaryForwardCompat() {
  const TransactionForwardCompatibilityEntry entry{"", "BS", "f", 0};
  return {{"CL_E", {entry}}, {"G", {entry}}, {"WW_I", {entry}}, {"WW_IG", {entry}}};
}

std::vector<SubDocOp> insertWriteSet(bool with_cas, const std::string& txn,
                                     const std::optional<std::string>& bin) {
  std::vector<SubDocOp> ops = {
      makeSubDocOp(with_cas ? memd::CmdSubDocDictSet : memd::CmdSubDocDictAdd,
                   kXattr | kSubdocFlagMkDirP, "txn", txn),
      makeSubDocOp(memd::CmdSubDocDictSet, kXattrMacro, "txn.op.crc32",
                   "\"${Mutation.value_crc32c}\""),
  };
  if (bin) ops.push_back(BinSpec(*bin));
  return ops;
}

std::vector<SubDocOp> replaceWriteSet(const std::string& txn,
                                      const std::optional<std::string>& bin) {
  std::vector<SubDocOp> ops = removeWriteSet(txn);
  if (bin) ops.push_back(BinSpec(*bin));
  return ops;
}

std::vector<SubDocOp> removeWriteSet(const std::string& txn) {
  return {
      makeSubDocOp(memd::CmdSubDocDictSet, kXattr | kSubdocFlagMkDirP, "txn", txn),
      makeSubDocOp(memd::CmdSubDocDictSet, kXattrMacro, "txn.op.crc32",
                   "\"${Mutation.value_crc32c}\""),
      makeSubDocOp(memd::CmdSubDocDictSet, kXattrMacro, "txn.restore.CAS", "\"${$document.CAS}\""),
      makeSubDocOp(memd::CmdSubDocDictSet, kXattrMacro, "txn.restore.exptime",
                   "\"${$document.exptime}\""),
      makeSubDocOp(memd::CmdSubDocDictSet, kXattrMacro, "txn.restore.revid",
                   "\"${$document.revid}\""),
  };
}

}  // namespace hdcore
