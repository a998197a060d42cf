#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "hdcore/subdoc_types.h"
#include "hdcore/transaction_forward_compat.h"

// The "txn" extended attribute that stages a write on a document, the
// sub-document specs that write it, and the virtual attributes read beside
// it ("$document", "$vbucket.HLC").
namespace hdcore {

struct jsonTxnXattrID {
  std::string Transaction;  // "txn"
  std::string Attempt;      // "atmpt"
  std::string Operation;    // "op"; never for a remove
};
struct jsonTxnXattrATR {
  std::string DocID;           // "id"
  std::string BucketName;      // "bkt"
  std::string CollectionName;  // "coll"
  std::string ScopeName;       // "scp"
};
struct jsonTxnXattrOp {
  std::string Type;  // "insert", "replace", "remove"
  // Binary staged content: written and read by its own spec, never part of
  // the JSON text.
  std::string Bin;
  std::string Staged;  // "stgd": raw JSON text, empty when absent
  std::string CRC32;   // "crc32", filled by the server
};
struct jsonTxnXattrAux {
  uint32_t UserFlags = 0;  // "uf"
};
struct jsonTxnXattrRestore {
  std::string OriginalCAS;  // "CAS"
  uint64_t ExpiryTime = 0;  // "exptime", always written
  std::string RevID;        // "revid"
};
struct jsonTxnXattr {
  jsonTxnXattrID ID;
  jsonTxnXattrATR ATR;
  jsonTxnXattrOp Operation;
  jsonTxnXattrAux Aux;
  std::optional<jsonTxnXattrRestore> Restore;
  TransactionForwardCompatibilityMap ForwardCompat;
};

// The record's JSON text, members in their fixed order. The staged content
// is compacted and has <, >, &, U+2028 and U+2029 escaped inside strings;
// content that is not JSON fails.
base::Result<std::string> encodeTxnXattr(const jsonTxnXattr& x);
base::Result<jsonTxnXattr> decodeTxnXattr(std::string_view json);

// Whether a document still carries `attempt_id`'s staged write, judged from
// the lookup of its "txn" attribute: the record when it does; none when the
// attribute is gone (its lookup found no such path) or names another
// attempt, that is when someone else has finished this attempt's work on
// the document; an error when the attribute does not decode. Every writer
// that unstages or rolls back a document on an attempt's behalf asks this
// before it writes.
base::Result<std::optional<jsonTxnXattr>> stagedByAttempt(const SubDocResult& txn,
                                                          const std::string& attempt_id);

// Compact JSON with the escapes above, or an error for text that is not
// JSON.
base::Result<std::string> compactStagedJSON(std::string_view json);

// The "$document" virtual attribute.
struct transactionDocMeta {
  std::string Cas;          // "CAS"
  std::string RevID;        // "revid"
  uint64_t Expiration = 0;  // "exptime"
  std::string CRC32;        // "value_crc32c"
  uint32_t Flags = 0;       // "flags"
};
base::Result<transactionDocMeta> decodeDocMeta(std::string_view json);

// "now" of "$vbucket.HLC" in whole seconds.
base::Result<int64_t> decodeHLCNowSecs(std::string_view json);

// One sub-document spec.
SubDocOp makeSubDocOp(uint8_t op, uint8_t flags, std::string path, std::string value = "");

// A JSON string literal of `s`.
std::string txnQuote(const std::string& s);
// The text of a JSON string literal.
base::Result<std::string> decodeJSONString(std::string_view json);

// The four forward-compatibility entries of binary staged content.
TransactionForwardCompatibilityMap BinaryForwardCompat();

// Write sets, in the order sent. `bin` is the binary content (none for JSON
// content).
std::vector<SubDocOp> insertWriteSet(bool with_cas, const std::string& txn,
                                     const std::optional<std::string>& bin);
std::vector<SubDocOp> replaceWriteSet(const std::string& txn,
                                      const std::optional<std::string>& bin);
std::vector<SubDocOp> removeWriteSet(const std::string& txn);

}  // namespace hdcore
