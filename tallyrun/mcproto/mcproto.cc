#include "mcproto/mcproto.h"

#include <fmt/format.h>

#include <map>

namespace mcproto {
namespace {

const std::map<CommandCode, const char*>& CommandNames() {
  static const auto* names = new std::map<CommandCode, const char*>{
      {0x00, "GET"},
      {0x01, "SET"},
      {0x02, "ADD"},
      {0x03, "REPLACE"},
      {0x04, "DELETE"},
      {0x05, "INCREMENT"},
      {0x06, "DECREMENT"},
      {0x07, "QUIT"},
      {0x08, "FLUSH"},
      {0x09, "GETQ"},
      {0x0a, "NOOP"},
      {0x0b, "VERSION"},
      {0x0c, "GETK"},
      {0x0d, "GETKQ"},
      {0x0e, "APPEND"},
      {0x0f, "PREPEND"},
      {0x10, "STAT"},
      {0x11, "SETQ"},
      {0x12, "ADDQ"},
      {0x13, "REPLACEQ"},
      {0x14, "DELETEQ"},
      {0x15, "INCREMENTQ"},
      {0x16, "DECREMENTQ"},
      {0x17, "QUITQ"},
      {0x18, "FLUSHQ"},
      {0x19, "APPENDQ"},
      {0x1a, "PREPENDQ"},
      {0x20, "SASL_LIST_MECHS"},
      {0x21, "SASL_AUTH"},
      {0x22, "SASL_STEP"},
      {0x30, "RGET"},
      {0x31, "RSET"},
      {0x32, "RSETQ"},
      {0x33, "RAPPEND"},
      {0x34, "RAPPENDQ"},
      {0x35, "RPREPEND"},
      {0x36, "RPREPENDQ"},
      {0x37, "RDELETE"},
      {0x38, "RDELETEQ"},
      {0x39, "RINCR"},
      {0x3a, "RINCRQ"},
      {0x3b, "RDECR"},
      {0x3c, "RDECRQ"},
      {0x40, "TAP_CONNECT"},
      {0x41, "TAP_MUTATION"},
      {0x42, "TAP_DELETE"},
      {0x43, "TAP_FLUSH"},
      {0x44, "TAP_OPAQUE"},
      {0x45, "TAP_VBUCKET_SET"},
      {0x46, "TAP_CHECKPOINT_START"},
      {0x47, "TAP_CHECKPOINT_END"},
      {0x50, "UPR_OPEN"},
      {0x51, "UPR_ADDSTREAM"},
      {0x52, "UPR_CLOSESTREAM"},
      {0x53, "UPR_STREAMREQ"},
      {0x54, "UPR_FAILOVERLOG"},
      {0x55, "UPR_STREAMEND"},
      {0x56, "UPR_SNAPSHOT"},
      {0x57, "UPR_MUTATION"},
      {0x58, "UPR_DELETION"},
      {0x59, "UPR_EXPIRATION"},
      {0x5a, "UPR_FLUSH"},
      {0x5c, "UPR_NOOP"},
      {0x5d, "UPR_BUFFERACK"},
      {0x5e, "UPR_CONTROL"},
      {0x5f, "DCP_SYSTEM_EVENT"},
      {0x64, "DCP_SEQNO_ADV"},
      {0xba, "GET_COLLECTIONS_MANIFEST"},
      {0xbb, "COLLECTIONS_GET_CID"},
      {0xc5, "SUBDOC_GET"},
      {0xd0, "SUBDOC_MULTI_LOOKUP"},
      {0xda, "CREATE_RANGE_SCAN"},
      {0xdb, "CONTINUE_RANGE_SCAN"},
      {0xdc, "CANCEL_RANGE_SCAN"},
  };
  return *names;
}

const std::map<Status, const char*>& StatusNames() {
  static const auto* names = new std::map<Status, const char*>{
      {0x00, "SUCCESS"},
      {0x01, "KEY_ENOENT"},
      {0x02, "KEY_EEXISTS"},
      {0x03, "E2BIG"},
      {0x04, "EINVAL"},
      {0x05, "NOT_STORED"},
      {0x06, "DELTA_BADVAL"},
      {0x07, "NOT_MY_VBUCKET"},
      {0x08, "NO_BUCKET"},
      {0x0c, "WOULD_THROTTLE"},
      {0x0d, "CONFIG_ONLY"},
      {0x1f, "AUTH_STALE"},
      {0x20, "AUTH_ERROR"},
      {0x21, "AUTH_CONTINUE"},
      {0x22, "ERANGE"},
      {0x23, "ROLLBACK"},
      {0x24, "EACCESS"},
      {0x25, "NOT_INITIALIZED"},
      {0x30, "RATE_LIMITED_NETWORK_INGRESS"},
      {0x31, "RATE_LIMITED_NETWORK_EGRESS"},
      {0x32, "RATE_LIMITED_MAX_CONNECTIONS"},
      {0x33, "RATE_LIMITED_MAX_COMMANDS"},
      {0x34, "SCOPE_SIZE_LIMIT_EXCEEDED"},
      {0x35, "BUCKET_SIZE_LIMIT_EXCEEDED"},
      {0x36, "BUCKET_RESIDENT_RATIO_TOO_LOW"},
      {0x37, "BUCKET_DATA_SIZE_TOO_BIG"},
      {0x38, "BUCKET_DISK_SPACE_TOO_LOW"},
      {0x81, "UNKNOWN_COMMAND"},
      {0x82, "ENOMEM"},
      {0x83, "NOT_SUPPORTED"},
      {0x84, "EINTERNAL"},
      {0x85, "EBUSY"},
      {0x86, "TMPFAIL"},
      {0x88, "UNKNOWN_COLLECTION"},
      {0xa0, "DURABILITY_INVALID_LEVEL"},
      {0xa1, "DURABILITY_IMPOSSIBLE"},
      {0xa2, "SYNC_WRITE_IN_PROGRESS"},
      {0xa3, "SYNC_WRITE_AMBIGUOUS"},
      {0xa4, "SYNC_WRITE_RECOMMITINPROGRESS"},
      {0xa6, "RANGE_SCAN_MORE"},
      {0xa7, "RANGE_SCAN_COMPLETE"},
      {0xc0, "SUBDOC_PATH_NOT_FOUND"},
      {0xcb, "SUBDOC_INVALID_COMBO"},
      {0xcc, "SUBDOC_BAD_MULTI"},
  };
  return *names;
}

}  // namespace

const base::Error ErrNotApplicable = base::New("Specified method is not applicable");
const base::Error ErrLengthMismatch = base::New("Object length does not match data");

std::string CommandName(CommandCode code) {
  auto it = CommandNames().find(code);
  return it == CommandNames().end() ? fmt::format("0x{:02x}", code) : it->second;
}

std::string StatusName(Status status) {
  auto it = StatusNames().find(status);
  return it == StatusNames().end() ? fmt::format("0x{:02x}", status) : it->second;
}

std::string LimitMessage(Status status) {
  switch (status) {
    case 0x30:
      return "Network input rate limit exceeded";
    case 0x31:
      return "Network output rate limit exceeded";
    case 0x32:
      return "Connections limit exceeded";
    case 0x33:
      return "Request rate limit exceeded";
    case 0x34:
      return "Scope size limit exceeded";
    case 0x35:
      return "Bucket size limit exceeded";
  }
  return "";
}

bool IsQuiet(CommandCode code) {
  switch (code) {
    case 0x09:
    case 0x0d:
    case 0x11:
    case 0x12:
    case 0x13:
    case 0x14:
    case 0x15:
    case 0x16:
    case 0x17:
    case 0x18:
    case 0x19:
    case 0x1a:
    case 0x32:
    case 0x34:
    case 0x36:
    case 0x38:
    case 0x3a:
    case 0x3c:
      return true;
  }
  return false;
}

}  // namespace mcproto
