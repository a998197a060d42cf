#include "hdcore/memd/codes.h"

#include <fmt/format.h>

namespace hdcore::memd {

std::string CmdName(CmdCode code) {
  switch (code) {
    case 0x00:
      return "CMD_GET";
    case 0x01:
      return "CMD_SET";
    case 0x02:
      return "CMD_ADD";
    case 0x03:
      return "CMD_REPLACE";
    case 0x04:
      return "CMD_DELETE";
    case 0x05:
      return "CMD_INCREMENT";
    case 0x06:
      return "CMD_DECREMENT";
    case 0x0a:
      return "CMD_NOOP";
    case 0x0e:
      return "CMD_APPEND";
    case 0x0f:
      return "CMD_PREPEND";
    case 0x10:
      return "CMD_STAT";
    case 0x1c:
      return "CMD_TOUCH";
    case 0x1d:
      return "CMD_GAT";
    case 0x1f:
      return "CMD_HELLO";
    case 0x20:
      return "CMD_SASLLISTMECHS";
    case 0x21:
      return "CMD_SASLAUTH";
    case 0x22:
      return "CMD_SASLSTEP";
    case 0x48:
      return "CMD_GETALLVBSEQNOS";
    case 0x50:
      return "CMD_DCPOPENCONNECTION";
    case 0x51:
      return "CMD_DCPADDSTREAM";
    case 0x52:
      return "CMD_DCPCLOSESTREAM";
    case 0x53:
      return "CMD_DCPSTREAMREQ";
    case 0x54:
      return "CMD_DCPGETFAILOVERLOG";
    case 0x55:
      return "CMD_DCPSTREAMEND";
    case 0x56:
      return "CMD_DCPSNAPSHOTMARKER";
    case 0x57:
      return "CMD_DCPMUTATION";
    case 0x58:
      return "CMD_DCPDELETION";
    case 0x59:
      return "CMD_DCPEXPIRATION";
    case 0x5a:
      return "CMD_DCPFLUSH";
    case 0x5b:
      return "CMD_DCPSETVBUCKETSTATE";
    case 0x5c:
      return "CMD_DCPNOOP";
    case 0x5d:
      return "CMD_DCPBUFFERACK";
    case 0x5e:
      return "CMD_DCPCONTROL";
    case 0x83:
      return "CMD_GETREPLICA";
    case 0x89:
      return "CMD_SELECTBUCKET";
    case 0x91:
      return "CMD_OBSERVESEQNO";
    case 0x92:
      return "CMD_OBSERVE";
    case 0x94:
      return "CMD_GETLOCKED";
    case 0x95:
      return "CMD_UNLOCKKEY";
    case 0xa0:
      return "CMD_GETMETA";
    case 0xa2:
      return "CMD_SETMETA";
    case 0xa8:
      return "CMD_DELMETA";
    case 0xb5:
      return "CMD_GETCLUSTERCONFIG";
    case 0xb6:
      return "CMD_GETRANDOM";
    case 0xba:
      return "CMD_GETCOLLECTIONMANIFEST";
    case 0xbb:
      return "CMD_GETCOLLECTIONID";
    case 0xc5:
      return "CMD_SUBDOCGET";
    case 0xc6:
      return "CMD_SUBDOCEXISTS";
    case 0xc7:
      return "CMD_SUBDOCDICTADD";
    case 0xc8:
      return "CMD_SUBDOCDICTSET";
    case 0xc9:
      return "CMD_SUBDOCDELETE";
    case 0xca:
      return "CMD_SUBDOCREPLACE";
    case 0xcb:
      return "CMD_SUBDOCARRAYPUSHLAST";
    case 0xcc:
      return "CMD_SUBDOCARRAYPUSHFIRST";
    case 0xcd:
      return "CMD_SUBDOCARRAYINSERT";
    case 0xce:
      return "CMD_SUBDOCARRAYADDUNIQUE";
    case 0xcf:
      return "CMD_SUBDOCCOUNTER";
    case 0xd0:
      return "CMD_SUBDOCMULTILOOKUP";
    case 0xd1:
      return "CMD_SUBDOCMULTIMUTATION";
    case 0xd2:
      return "CMD_SUBDOCGETCOUNT";
    case 0xda:
      return "CMD_RANGESCANCREATE";
    case 0xdb:
      return "CMD_RANGESCANCONTINUE";
    case 0xdc:
      return "CMD_RANGESCANCANCEL";
    case 0xfe:
      return "CMD_GETERRORMAP";
  }
  return fmt::format("CMD_x{:02x}", code);
}

CmdCategory CmdCategoryOf(CmdCode code) {
  switch (code) {
    case 0x00:
    case 0x10:
    case 0x91:
    case 0x92:
    case 0x94:
    case 0xa0:
    case 0xb6:
    case 0xba:
    case 0xbb:
    case 0xc5:
    case 0xc6:
    case 0xd0:
    case 0xd2:
    case 0xda:
    case 0xdb:
    case 0xdc:
      return CmdCategoryRetrieval;
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x05:
    case 0x06:
    case 0x0e:
    case 0x0f:
    case 0x1c:
    case 0x1d:
    case 0x95:
    case 0xa2:
    case 0xa8:
    case 0xc7:
    case 0xc8:
    case 0xc9:
    case 0xca:
    case 0xcb:
    case 0xcc:
    case 0xcd:
    case 0xce:
    case 0xcf:
    case 0xd1:
    case 0xd3:
      return CmdCategoryMutation;
  }
  return CmdCategoryUnknown;
}

std::string MagicName(CmdMagic magic) {
  if (magic == CmdMagicReq) return "CmdMagicReq";
  if (magic == CmdMagicRes) return "CmdMagicRes";
  return fmt::format("CmdMagicUnk({})", magic);
}

std::string StatusText(StatusCode status) {
  switch (status) {
    case 0x00:
      return "success";
    case 0x01:
      return "key not found";
    case 0x02:
      return "key already exists, if a cas was provided the key exists with a different cas";
    case 0x03:
      return "document value was too large";
    case 0x04:
      return "invalid arguments";
    case 0x05:
      return "document could not be stored";
    case 0x06:
      return "invalid delta was passed";
    case 0x07:
      return "operation sent to incorrect server";
    case 0x08:
      return "not connected to a bucket";
    case 0x09:
      return "document was locked";
    case 0x0d:
      return "bucket is in config-only mode";
    case 0x0e:
      return "document was not locked";
    case 0x1f:
      return "authentication context is stale, try re-authenticating";
    case 0x20:
      return "authentication error";
    case 0x21:
      return "more authentication steps needed";
    case 0x22:
      return "requested value is outside range";
    case 0x23:
      return "rollback is required";
    case 0x24:
      return "no access";
    case 0x25:
      return "cluster is being initialized, requests are blocked";
    case 0x81:
      return "unknown command was received";
    case 0x82:
      return "server is out of memory";
    case 0x83:
      return "server does not support this command";
    case 0x84:
      return "internal server error";
    case 0x85:
      return "server is busy, try again later";
    case 0x86:
      return "temporary failure occurred, try again later";
    case 0x88:
      return "the requested collection cannot be found";
    case 0x8c:
      return "the requested scope cannot be found.";
    case 0x8d:
      return "the provided stream ID is invalid";
    case 0xa0:
      return "invalid request, invalid durability level specified.";
    case 0xa1:
      return "the requested durability requirements are impossible.";
    case 0xa2:
      return "key already has syncwrite pending.";
    case 0xa3:
      return "the syncwrite request did not complete in time.";
    case 0xa5:
      return "range scan cancelled";
    case 0xa6:
      return "range scan more";
    case 0xa7:
      return "range scan complete";
    case 0xa8:
      return "range scan vb-uuid not equal";
    case 0xc0:
      return "sub-document path does not exist";
    case 0xc1:
      return "type of element in sub-document path conflicts with type in document";
    case 0xc2:
      return "malformed sub-document path";
    case 0xc3:
      return "sub-document contains too many components";
    case 0xc4:
      return "existing document contains too many levels of nesting";
    case 0xc5:
      return "subdocument operation would invalidate the JSON";
    case 0xc6:
      return "existing document is not valid JSON";
    case 0xc7:
      return "existing numeric value is too large";
    case 0xc8:
      return "numeric operation would yield a number that is too large, or a zero delta was "
             "specified";
    case 0xc9:
      return "given path already exists in the document";
    case 0xca:
      return "value is too deep to insert";
    case 0xcb:
      return "incorrectly matched subdocument operation types";
    case 0xcc:
      return "could not execute one or more multi lookups or mutations";
    case 0xcd:
      return "document is soft-deleted";
    case 0xce:
      return "invalid xattr flag combination";
    case 0xcf:
      return "invalid xattr key combination";
    case 0xd0:
      return "unknown xattr macro";
    case 0xd1:
      return "unknown xattr virtual attribute";
    case 0xd2:
      return "cannot modify virtual attributes";
    case 0xd3:
      return "sub-document multi-path error";
    case 0xd6:
      return "document already alive";
  }
  return fmt::format("unknown kv status code ({})", status);
}

std::string StreamEndText(StreamEndStatus status) {
  switch (status) {
    case 0:
      return "success";
    case 1:
      return "stream closed";
    case 2:
      return "state changed";
    case 3:
      return "disconnected";
    case 4:
      return "too slow";
    case 5:
      return "backfill failed";
    case 7:
      return "filter empty";
  }
  return fmt::format("unknown stream close reason ({})", status);
}

}  // namespace hdcore::memd
