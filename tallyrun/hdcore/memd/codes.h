#pragma once

#include <cstdint>
#include <string>

// Vocabulary of the KV binary protocol: opcodes, magics, statuses, HELLO
// features and change-stream end reasons.
namespace hdcore::memd {

using CmdCode = uint8_t;
using CmdMagic = uint8_t;
using StatusCode = uint16_t;
using StreamEndStatus = uint32_t;
using CmdCategory = uint8_t;
using HelloFeature = uint16_t;
using DurabilityLevel = uint8_t;

inline constexpr CmdMagic CmdMagicReq = 0x80;
inline constexpr CmdMagic CmdMagicRes = 0x81;
inline constexpr CmdMagic CmdMagicServerReq = 0x82;
// Frame-carrying forms on the wire only; decoded packets use 0x80 and 0x81.
inline constexpr CmdMagic CmdMagicReqExt = 0x08;
inline constexpr CmdMagic CmdMagicResExt = 0x18;

inline constexpr CmdCode CmdGet = 0x00;
inline constexpr CmdCode CmdSet = 0x01;
inline constexpr CmdCode CmdAdd = 0x02;
inline constexpr CmdCode CmdReplace = 0x03;
inline constexpr CmdCode CmdDelete = 0x04;
inline constexpr CmdCode CmdIncrement = 0x05;
inline constexpr CmdCode CmdDecrement = 0x06;
inline constexpr CmdCode CmdNoop = 0x0a;
inline constexpr CmdCode CmdVersion = 0x0b;
inline constexpr CmdCode CmdAppend = 0x0e;
inline constexpr CmdCode CmdPrepend = 0x0f;
inline constexpr CmdCode CmdStat = 0x10;
inline constexpr CmdCode CmdTouch = 0x1c;
inline constexpr CmdCode CmdGAT = 0x1d;
inline constexpr CmdCode CmdHello = 0x1f;
inline constexpr CmdCode CmdSASLListMechs = 0x20;
inline constexpr CmdCode CmdSASLAuth = 0x21;
inline constexpr CmdCode CmdSASLStep = 0x22;
inline constexpr CmdCode CmdGetAllVBSeqnos = 0x48;
inline constexpr CmdCode CmdDcpOpenConnection = 0x50;
inline constexpr CmdCode CmdDcpAddStream = 0x51;
inline constexpr CmdCode CmdDcpCloseStream = 0x52;
inline constexpr CmdCode CmdDcpStreamReq = 0x53;
inline constexpr CmdCode CmdDcpGetFailoverLog = 0x54;
inline constexpr CmdCode CmdDcpStreamEnd = 0x55;
inline constexpr CmdCode CmdDcpSnapshotMarker = 0x56;
inline constexpr CmdCode CmdDcpMutation = 0x57;
inline constexpr CmdCode CmdDcpDeletion = 0x58;
inline constexpr CmdCode CmdDcpExpiration = 0x59;
inline constexpr CmdCode CmdDcpFlush = 0x5a;
inline constexpr CmdCode CmdDcpSetVbucketState = 0x5b;
inline constexpr CmdCode CmdDcpNoop = 0x5c;
inline constexpr CmdCode CmdDcpBufferAck = 0x5d;
inline constexpr CmdCode CmdDcpControl = 0x5e;
inline constexpr CmdCode CmdGetReplica = 0x83;
inline constexpr CmdCode CmdSelectBucket = 0x89;
inline constexpr CmdCode CmdObserveSeqNo = 0x91;
inline constexpr CmdCode CmdObserve = 0x92;
inline constexpr CmdCode CmdGetLocked = 0x94;
inline constexpr CmdCode CmdUnlockKey = 0x95;
inline constexpr CmdCode CmdGetMeta = 0xa0;
inline constexpr CmdCode CmdSetMeta = 0xa2;
inline constexpr CmdCode CmdDelMeta = 0xa8;
inline constexpr CmdCode CmdGetClusterConfig = 0xb5;
inline constexpr CmdCode CmdGetRandom = 0xb6;
inline constexpr CmdCode CmdCollectionsGetManifest = 0xba;
inline constexpr CmdCode CmdCollectionsGetID = 0xbb;
inline constexpr CmdCode CmdSubDocGet = 0xc5;
inline constexpr CmdCode CmdSubDocExists = 0xc6;
inline constexpr CmdCode CmdSubDocDictAdd = 0xc7;
inline constexpr CmdCode CmdSubDocDictSet = 0xc8;
inline constexpr CmdCode CmdSubDocDelete = 0xc9;
inline constexpr CmdCode CmdSubDocReplace = 0xca;
inline constexpr CmdCode CmdSubDocArrayPushLast = 0xcb;
inline constexpr CmdCode CmdSubDocArrayPushFirst = 0xcc;
inline constexpr CmdCode CmdSubDocArrayInsert = 0xcd;
inline constexpr CmdCode CmdSubDocArrayAddUnique = 0xce;
inline constexpr CmdCode CmdSubDocCounter = 0xcf;
inline constexpr CmdCode CmdSubDocMultiLookup = 0xd0;
inline constexpr CmdCode CmdSubDocMultiMutation = 0xd1;
inline constexpr CmdCode CmdSubDocGetCount = 0xd2;
inline constexpr CmdCode CmdSubDocReplaceBodyWithXattr = 0xd3;
inline constexpr CmdCode CmdRangeScanCreate = 0xda;
inline constexpr CmdCode CmdRangeScanContinue = 0xdb;
inline constexpr CmdCode CmdRangeScanCancel = 0xdc;
inline constexpr CmdCode CmdGetErrorMap = 0xfe;

inline constexpr CmdCategory CmdCategoryUnknown = 0;
inline constexpr CmdCategory CmdCategoryRetrieval = 1;
inline constexpr CmdCategory CmdCategoryMutation = 2;

inline constexpr StatusCode StatusSuccess = 0x00;
inline constexpr StatusCode StatusKeyNotFound = 0x01;
inline constexpr StatusCode StatusKeyExists = 0x02;
inline constexpr StatusCode StatusTooBig = 0x03;
inline constexpr StatusCode StatusInvalidArgs = 0x04;
inline constexpr StatusCode StatusNotStored = 0x05;
inline constexpr StatusCode StatusBadDelta = 0x06;
inline constexpr StatusCode StatusNotMyVBucket = 0x07;
inline constexpr StatusCode StatusNoBucket = 0x08;
inline constexpr StatusCode StatusLocked = 0x09;
inline constexpr StatusCode StatusConfigOnly = 0x0d;
inline constexpr StatusCode StatusNotLocked = 0x0e;
inline constexpr StatusCode StatusAuthStale = 0x1f;
inline constexpr StatusCode StatusAuthError = 0x20;
inline constexpr StatusCode StatusAuthContinue = 0x21;
inline constexpr StatusCode StatusRangeError = 0x22;
inline constexpr StatusCode StatusRollback = 0x23;
inline constexpr StatusCode StatusAccessError = 0x24;
inline constexpr StatusCode StatusNotInitialized = 0x25;
inline constexpr StatusCode StatusRateLimitedNetworkIngress = 0x30;
inline constexpr StatusCode StatusRateLimitedNetworkEgress = 0x31;
inline constexpr StatusCode StatusRateLimitedMaxConnections = 0x32;
inline constexpr StatusCode StatusRateLimitedMaxCommands = 0x33;
inline constexpr StatusCode StatusRateLimitedScopeSizeLimitExceeded = 0x34;
inline constexpr StatusCode StatusUnknownCommand = 0x81;
inline constexpr StatusCode StatusOutOfMemory = 0x82;
inline constexpr StatusCode StatusNotSupported = 0x83;
inline constexpr StatusCode StatusInternalError = 0x84;
inline constexpr StatusCode StatusBusy = 0x85;
inline constexpr StatusCode StatusTmpFail = 0x86;
inline constexpr StatusCode StatusCollectionUnknown = 0x88;
inline constexpr StatusCode StatusScopeUnknown = 0x8c;
inline constexpr StatusCode StatusStreamIDInvalid = 0x8d;
inline constexpr StatusCode StatusDurabilityInvalidLevel = 0xa0;
inline constexpr StatusCode StatusDurabilityImpossible = 0xa1;
inline constexpr StatusCode StatusSyncWriteInProgress = 0xa2;
inline constexpr StatusCode StatusSyncWriteAmbiguous = 0xa3;
inline constexpr StatusCode StatusSyncWriteReCommitInProgress = 0xa4;
inline constexpr StatusCode StatusRangeScanCancelled = 0xa5;
inline constexpr StatusCode StatusRangeScanMore = 0xa6;
inline constexpr StatusCode StatusRangeScanComplete = 0xa7;
inline constexpr StatusCode StatusRangeScanVbUUIDNotEqual = 0xa8;
inline constexpr StatusCode StatusSubDocPathNotFound = 0xc0;
inline constexpr StatusCode StatusSubDocPathMismatch = 0xc1;
inline constexpr StatusCode StatusSubDocPathInvalid = 0xc2;
inline constexpr StatusCode StatusSubDocPathTooBig = 0xc3;
inline constexpr StatusCode StatusSubDocDocTooDeep = 0xc4;
inline constexpr StatusCode StatusSubDocCantInsert = 0xc5;
inline constexpr StatusCode StatusSubDocNotJSON = 0xc6;
inline constexpr StatusCode StatusSubDocBadRange = 0xc7;
inline constexpr StatusCode StatusSubDocBadDelta = 0xc8;
inline constexpr StatusCode StatusSubDocPathExists = 0xc9;
inline constexpr StatusCode StatusSubDocValueTooDeep = 0xca;
inline constexpr StatusCode StatusSubDocBadCombo = 0xcb;
inline constexpr StatusCode StatusSubDocBadMulti = 0xcc;
inline constexpr StatusCode StatusSubDocSuccessDeleted = 0xcd;
inline constexpr StatusCode StatusSubDocXattrInvalidFlagCombo = 0xce;
inline constexpr StatusCode StatusSubDocXattrInvalidKeyCombo = 0xcf;
inline constexpr StatusCode StatusSubDocXattrUnknownMacro = 0xd0;
inline constexpr StatusCode StatusSubDocXattrUnknownVAttr = 0xd1;
inline constexpr StatusCode StatusSubDocXattrCannotModifyVAttr = 0xd2;
inline constexpr StatusCode StatusSubDocMultiPathFailureDeleted = 0xd3;
inline constexpr StatusCode StatusSubDocCanOnlyReviveDeletedDocuments = 0xd6;

inline constexpr HelloFeature FeatureDatatype = 0x01;
inline constexpr HelloFeature FeatureTLS = 0x02;
inline constexpr HelloFeature FeatureTCPNoDelay = 0x03;
inline constexpr HelloFeature FeatureSeqNo = 0x04;
inline constexpr HelloFeature FeatureTCPDelay = 0x05;
inline constexpr HelloFeature FeatureXattr = 0x06;
inline constexpr HelloFeature FeatureXerror = 0x07;
inline constexpr HelloFeature FeatureSelectBucket = 0x08;
inline constexpr HelloFeature FeatureSnappy = 0x0a;
inline constexpr HelloFeature FeatureJSON = 0x0b;
inline constexpr HelloFeature FeatureDuplex = 0x0c;
inline constexpr HelloFeature FeatureClusterMapNotif = 0x0d;
inline constexpr HelloFeature FeatureUnorderedExec = 0x0e;
inline constexpr HelloFeature FeatureDurations = 0x0f;
inline constexpr HelloFeature FeatureAltRequests = 0x10;
inline constexpr HelloFeature FeatureSyncReplication = 0x11;
inline constexpr HelloFeature FeatureCollections = 0x12;
inline constexpr HelloFeature FeatureOpenTracing = 0x13;
inline constexpr HelloFeature FeaturePreserveExpiry = 0x14;
inline constexpr HelloFeature FeaturePITR = 0x16;
inline constexpr HelloFeature FeatureCreateAsDeleted = 0x17;
inline constexpr HelloFeature FeatureReplaceBodyWithXattr = 0x19;
inline constexpr HelloFeature FeatureResourceUnits = 0x1a;
inline constexpr HelloFeature FeatureSubdocReplicaRead = 0x1c;
inline constexpr HelloFeature FeatureClusterMapKnownVersion = 0x1d;
inline constexpr HelloFeature FeatureDedupeNotMyVbucketClustermap = 0x1e;
inline constexpr HelloFeature FeatureClusterMapChangeNotificationBrief = 0x1f;

// "CMD_GET" and so on; "CMD_x07" for an opcode without a name.
std::string CmdName(CmdCode code);
// Retrieval, mutation or neither, for telemetry.
CmdCategory CmdCategoryOf(CmdCode code);
// "CmdMagicReq", "CmdMagicRes", else "CmdMagicUnk(<decimal>)".
std::string MagicName(CmdMagic magic);
// The status's description; "unknown kv status code (<decimal>)" otherwise.
std::string StatusText(StatusCode status);
// "stream closed" and so on; "unknown stream close reason (<decimal>)".
std::string StreamEndText(StreamEndStatus status);

}  // namespace hdcore::memd
