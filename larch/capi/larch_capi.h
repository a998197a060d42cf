/* The engine's C interface: handle-based calls over the object API for
 * hosts that cannot use C++. Compiles as C11 and as C++.
 *
 * Conventions:
 * - A call returning CStatus gives 24 zero bytes for success; any other code
 *   carries a copy of its message (msg/len, no terminating zero) that the
 *   host releases with TKV_Free(msg, len). A missing handle or required
 *   pointer gives {3, "Bad CAPI Argument"}.
 * - Calls without CStatus answer a null handle quietly (nothing, false, 0,
 *   null or {null, 0}).
 * - No exception crosses this interface: CStatus calls report one as code 2
 *   (12 for exhausted memory); the others give their quiet answer and write
 *   one "CAPI::<function>:" line to standard error.
 * - Blocks handed to the host (status messages, dumps, manifests, arrays,
 *   local documents) come from TKV_Alloc's allocator and go back only
 *   through TKV_Free with the reported length. Views handed out by
 *   iterators, readers and work contexts stay owned by their handle and are
 *   valid until its next call.
 * - Vbuckets are ids 0..65535; other values are refused.
 * - InitLarchExecutionEnv (or the host's own switch) must run once per
 *   process before any other call.
 * - Iterator, snapshot, work-context and reader handles belong to one
 *   thread at a time. */
#ifndef LARCH_CAPI_LARCH_CAPI_H_
#define LARCH_CAPI_LARCH_CAPI_H_

#include <stdbool.h>
#include <stdint.h>

#define LARCH_CAPI __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes: 0 OK, 1 OkDocNotFound, 2 InternalError, 3 Invalid,
 * 4 InvalidKVStore, 5 Corruption, 6 NotFound, 7 IOError, 8 ReadOnly,
 * 9 TransientIO, 10 DiskFull, 11 Cancelled, 12 RetryLater,
 * 13 CheckpointNotFound, 14 NoAccess, 15 EncryptionKeyNotFound. */
typedef struct CStatus {
  int32_t code;
  uint32_t reserved;
  const char* msg;
  uint64_t len;
} CStatus;

typedef struct SizedBuf {
  char* data;
  uint64_t size;
} SizedBuf;

/* The host's engine settings; TKV_DefaultConfig fills the defaults. Flags
 * marked (=1) are on only for the byte value 1, those marked (!=0) for any
 * non-zero byte. Durations are seconds. */
typedef struct CConfig {
  uint16_t MaxKVStores;
  uint8_t TreeFlag; /* (!=0) */
  uint8_t reserved3;
  uint32_t DataCompressionAlgo; /* 0 Snappy, 1 LZ4, 2 Zstd */
  double LSDFragmentationRatio;
  uint8_t EnableAutoCheckpointing; /* (=1) */
  uint8_t reserved17[7];
  double CheckpointCreationThreshold;
  uint64_t CheckpointCreationInterval;
  uint64_t MinCheckpointCreationInterval;
  uint64_t MinCheckpointOverheadSizeThreshold;
  uint64_t StatsRefreshInterval;
  uint64_t MaxCheckpoints;
  uint64_t MaxWriteCacheSize;
  uint8_t EnableWAL;             /* (=1) */
  uint8_t EnableWriteCacheCheck; /* (=1) */
  uint8_t UseCompression;        /* (=1) */
  uint8_t reserved83[5];
  uint64_t NumFlushers;
  uint64_t NumCompactors;
  uint64_t MemoryQuota;
  double WriteCacheRatio;
  uint8_t EnableBlockCache; /* (=1) */
  uint8_t reserved121[7];
  uint64_t MinBlockCacheSize;
  uint8_t EnableDirectIO;      /* (!=0) */
  uint8_t EnableDirectIOWrite; /* (!=0) */
  uint8_t reserved138[6];
  uint64_t TreeSize;
  uint64_t IOQueueDepth;
  uint8_t EnableUpdateStatusForSet;   /* (=1), off in key-prefix mode */
  uint8_t EnableMetaForDocumentStore; /* (=1) */
  uint8_t reserved162[6];
  uint64_t LSMMinCompactSize;
  uint64_t LSMNumMemtables;
  uint64_t LSMMaxSSTableSize;
  uint64_t LSMLSDMaxSSTableSize;
  uint64_t KeyTreeBlockSize;
  uint64_t SeqTreeBlockSize;
  uint32_t LSMNumLevels;
  uint32_t LSDNumLevels;
  uint8_t EnableKeyPrefixMode; /* (=1) */
  uint8_t reserved225[7];
  uint64_t KeyPrefixSize;
} CConfig;

/* Write operation codes of CRecord.op. */
enum {
  TKV_OP_INSERT = 0,
  TKV_OP_SET = 1,
  TKV_OP_DELETE = 2,
  TKV_OP_LOCAL_SET = 3,
  TKV_OP_LOCAL_DELETE = 4
};

/* One document of a batch. TKV_Write reads every field; TKV_Get reads the
 * key and fills the value and meta buffers that are non-null (each must
 * hold the stored bytes in full); TKV_GetByPrefix fills key and meta views. */
typedef struct CRecord {
  uint32_t op;
  uint32_t reserved;
  const char* key;
  uint64_t keyLen;
  char* value;
  uint64_t valueLen;
  char* meta;
  uint64_t metaLen;
} CRecord;

/* The engine's statistics, filled by TKV_GetStats. Reserved bytes are zero. */
typedef struct CLarchStats {
  uint64_t NGets;
  uint64_t NSets;
  uint64_t NInserts;
  uint64_t NDeletes;
  uint64_t NCommitBatches;
  uint64_t NFlushes;
  uint64_t NMemoryOptimisedCommitBatches;
  uint64_t NDocTransforms;
  uint64_t NumNormalFlushes;
  uint64_t NumSyncFlushes;
  uint64_t NumPersistentFlushes;
  uint64_t BytesOutgoing;
  uint64_t NReadBytes;
  uint64_t FSReadBytes;
  uint64_t FSPhysicalReadBytes;
  uint64_t NReadBytesCompact;
  uint64_t NReadBytesFileCountCompact;
  uint64_t NReadBytesGet;
  uint64_t NReadBytesSet;
  uint64_t NReadIOs;
  uint64_t NReadIOsSet;
  uint64_t NReadIOsGet;
  uint64_t BytesIncoming;
  uint64_t NWriteBytes;
  uint64_t FSWriteBytes;
  uint64_t FSPhysicalWriteBytes;
  uint64_t NWriteBytesCompact;
  uint64_t NWriteBytesFileCountCompact;
  uint64_t NWriteIOs;
  uint64_t NSyncs;
  uint64_t NGetStats;
  uint64_t NGetStatsComputed;
  uint64_t NCompacts;
  uint64_t NRetryCompacts;
  uint64_t NTTLCompacts;
  uint64_t NFileCountCompacts;
  uint64_t NDropEncryptionKeysCompacts;
  uint64_t NDataLevelFileCountCompacts;
  uint64_t NDataLevelCompacts;
  uint64_t NInternalFragmentationCompacts;
  uint64_t NWriterCompacts;
  uint64_t NTablesCreated;
  uint64_t NTablesDeleted;
  uint64_t NTableFiles;
  uint64_t MemoryQuota;
  uint64_t MemoryQuotaLowWaterMark;
  uint64_t BloomFilterMemoryQuota;
  uint64_t NActivePurgers;
  uint64_t NPurgerRuns;
  uint64_t BlockCacheQuota;
  uint64_t BlockCacheMemUsed;
  uint64_t BlockCacheBlockSize;
  uint64_t NBlocksCached;
  uint64_t NBlocksDropped;
  uint64_t WriteCacheQuota;
  uint64_t WriteCacheMemUsed;
  uint64_t BufferMemUsed;
  uint64_t HistogramMemUsed;
  uint64_t LSMTreeObjectMemUsed;
  uint64_t TotalMemUsed;
  uint64_t ActiveIndexBlocksSize;
  uint64_t TotalIndexBlocksSize;
  uint64_t TableObjectMemUsed;
  uint64_t IteratorMemUsed;
  uint64_t ManagedFileObjectMemUsed;
  uint64_t TableMetaMemUsed;
  uint64_t WALMemUsed;
  uint64_t WALBufferMemUsed;
  uint64_t TreeSnapshotMemoryUsed;
  uint64_t ReadAheadBufferMemUsed;
  uint64_t reserved560;
  uint64_t NBloomFilterHits;
  uint64_t NBloomFilterMisses;
  uint64_t NBloomFilterCacheHits;
  uint64_t NBloomFilterCacheMisses;
  float BloomFilterFPR;
  uint32_t reserved604;
  uint64_t ActiveBloomFilterSize;
  uint64_t TotalBloomFilterSize;
  uint64_t NonResidentBloomFilterSize;
  uint64_t TotalBloomFilterMemUsed;
  float BloomFilterMemUsedRatio;
  uint8_t reserved644[20];
  uint64_t TotalDiskUsage;
  uint64_t reserved672;
  uint64_t ActiveDiskUsage;
  uint64_t LogicalDiskSize;
  uint64_t reserved696;
  uint64_t NonHistoryLogicalDiskSize;
  uint64_t LogicalDataSize;
  uint64_t reserved720;
  uint64_t ActiveDataSize;
  uint64_t reserved736;
  uint64_t NonHistoryLogicalDataSize;
  uint64_t WastedSpace;
  float Fragmentation;
  uint32_t reserved764;
  float FragmentationWithOverhead;
  uint32_t reserved772;
  int64_t CheckpointOverheadPeriod;
  uint64_t reserved784;
  uint64_t CheckpointOverhead;
  uint64_t BlockCacheHits;
  uint64_t BlockCacheMisses;
  float BlockCacheHitRatio;
  uint32_t reserved820;
  double DataBlocksCompressionRatio;
  double DataBlocksSpaceReductionEstimate;
  uint64_t DataBlocksSize;
  uint64_t DataBlocksCompressSize;
  uint64_t SeqTreeDataBlockSize;
  uint64_t SeqTreeIndexBlockSize;
  uint64_t KeyTreeDataBlockSize;
  uint64_t KeyTreeIndexBlockSize;
  uint64_t FSBlockSize;
  uint64_t FlushQueueSize;
  uint64_t CompactQueueSize;
  float WriteAmp;
  float ReadAmp;
  float ReadAmpGet;
  float ReadIOAmp;
  float ReadIOAmpSet;
  float BytesPerRead;
  float NGetsPerSec;
  float NSetsPerSec;
  float NInsertsPerSec;
  float NBloomFilterHitsPerSec;
  float NBloomFilterMissesPerSec;
  float reserved956;
  float BlockCacheHitsPerSec;
  float BlockCacheMissesPerSec;
  float RecentBlockCacheHitRatio;
  float NDeletesPerSec;
  float NCommitBatchesPerSec;
  float NFlushesPerSec;
  float NMemoryOptimisedCommitBatchesPerSec;
  float NCompactsPerSec;
  float NGetStatsPerSec;
  float NGetStatsComputedPerSec;
  float NSyncsPerSec;
  float NReadBytesPerSec;
  float NReadBytesSetPerSec;
  float NReadBytesGetPerSec;
  float NReadBytesCompactPerSec;
  float BytesOutgoingPerSec;
  float NReadIOsPerSec;
  float NReadIOsSetPerSec;
  float NReadIOsGetPerSec;
  float BytesIncomingPerSec;
  float NWriteBytesPerSec;
  float NWriteIOsPerSec;
  float NWriteBytesCompactPerSec;
  float RecentWriteAmp;
  float RecentReadAmp;
  float RecentReadAmpGet;
  float RecentReadIOAmp;
  float RecentReadIOAmpSet;
  float RecentBytesPerRead;
  float RecentBloomFilterFPR;
  float IndexResidentRatio;
  uint32_t reserved1084;
  uint64_t NumKVStores;
  uint64_t NumActiveSnapshots;
  /* Key index blocks, key data blocks compressed and seq index blocks. */
  uint64_t IndexBlocksTotal;
} CLarchStats;

/* One KV store's statistics, or the sum over a range of them. */
typedef struct CKVStoreStats {
  uint64_t NGets;
  uint64_t NSets;
  uint64_t NInserts;
  uint64_t NDeletes;
  uint64_t NFlushes;
  uint64_t NMemoryOptimisedCommitBatches;
  uint64_t BytesIncoming;
  uint64_t BytesOutgoing;
  uint64_t NumNormalFlushes;
  uint64_t NumSyncFlushes;
  uint64_t NumPersistentFlushes;
  uint64_t NReadBytes;
  uint64_t NReadBytesCompact;
  uint64_t NReadBytesGet;
  uint64_t NReadIOs;
  uint64_t NReadIOsGet;
  uint64_t NWriteBytes;
  uint64_t NWriteBytesCompact;
  uint64_t NWriteIOs;
  uint64_t NSyncs;
  uint64_t ItemCount;
  uint64_t TotalItemCount;
  uint64_t NTablesCreated;
  uint64_t NTablesDeleted;
  uint64_t NTableFiles;
  uint64_t NCompacts;
  uint64_t MemtablesMemUsed;
  uint64_t IteratorMemUsed;
  uint64_t BufferMemUsed;
  uint64_t ActiveIndexBlocksSize;
  uint64_t TotalIndexBlocksSize;
  uint64_t TotalIndexBlocksUncompressedSize;
  uint64_t HistoryDiskUsage;
  uint64_t HistoryLogicalDataSize;
  uint64_t HistoryLogicalDiskSize;
  uint64_t HistoryStartTimestamp;
  uint64_t ActiveDiskUsage;
  uint64_t TotalDiskUsage;
  uint64_t WastedSpace;
  uint64_t TableMetaMemUsed;
  uint64_t LogicalDataSize;
  uint64_t LogicalDiskSize;
  uint64_t NonHistoryLogicalDataSize;
  uint64_t NonHistoryLogicalDiskSize;
  uint64_t CheckpointOverhead;
  uint64_t TreeSnapshotMemoryUsed;
  uint64_t NBloomFilterHits;
  uint64_t NBloomFilterMisses;
  uint64_t NBloomFilterCacheHits;
  uint64_t NBloomFilterCacheMisses;
  uint64_t ActiveBloomFilterSize;
  uint64_t TotalBloomFilterSize;
  uint64_t NonResidentBloomFilterSize;
  uint64_t TotalBloomFilterMemUsed;
  uint64_t HistorySizeBytesEvicted;
  uint64_t HistoryTimeBytesEvicted;
  uint64_t TotalMemUsed;
  /* Bytes of the store's blocks that the block cache holds. */
  uint64_t ResidentIndexBlocksSize;
  float DataCompressionRatio;
  float Fragmentation;
  float CheckpointOverheadRatio;
  float WriteAmp;
  float ReadAmp;
  float ReadAmpGet;
  /* ResidentIndexBlocksSize / IndexBlocksTotal, 0 for a total of 0. */
  float ResidentRatio;
  uint32_t reserved492;
  uint64_t PendingDeleteLockOverrides;
  uint64_t NRetryCompacts;
  uint64_t reserved512;
  uint64_t KeyActiveDataBlocksSize;
  uint64_t KeyActiveDataBlocksCompressSize;
  uint64_t SeqActiveDataBlocksSize;
  uint64_t SeqActiveDataBlocksCompressSize;
  uint64_t IndexBlocksTotal;
} CKVStoreStats;

typedef struct LarchKVStore LarchKVStore;
typedef struct LarchSnapshot LarchSnapshot;
typedef struct LarchKeyIterator LarchKeyIterator;
typedef struct LarchWorkContext LarchWorkContext;
typedef struct LarchSSTableReader LarchSSTableReader;

/* Process set-up and the C allocator. */
LARCH_CAPI void InitLarchExecutionEnv(void);
LARCH_CAPI void TKV_InitLarchExecutionEnv(void);
/* {null, 0} for size 0 or when no block is available. */
LARCH_CAPI SizedBuf TKV_Alloc(uint64_t size);
/* Nothing for null or 0. A len above the block's usable size releases
 * nothing and reports "capi invalid pointer to deallocate". */
LARCH_CAPI void TKV_Free(void* data, uint64_t len);

/* The engine handle. NewLarchKVStore does not open: call TKV_Open. Null for a
 * null path or a bad config (reported on standard error). */
LARCH_CAPI CConfig* TKV_DefaultConfig(CConfig* config);
LARCH_CAPI LarchKVStore* NewLarchKVStore(const char* path, const CConfig* config);
/* Closes the engine. Release its snapshots, iterators and contexts first. */
LARCH_CAPI void DestroyLarchKVStore(LarchKVStore* kvs);
LARCH_CAPI CStatus TKV_Open(LarchKVStore* kvs);
LARCH_CAPI CStatus TKV_CreateKVStore(LarchKVStore* kvs, int vbid, uint32_t revision);
LARCH_CAPI CStatus TKV_DeleteKVStore(LarchKVStore* kvs, int vbid, uint32_t revision);
LARCH_CAPI bool TKV_KVStoreExists(LarchKVStore* kvs, int vbid);
/* A missing store stores 0 and succeeds. */
LARCH_CAPI CStatus TKV_GetKVStoreRevision(LarchKVStore* kvs, int vbid, uint32_t* revision);
LARCH_CAPI CStatus TKV_GetMaxSeqNo(LarchKVStore* kvs, int vbid, uint64_t* seqno);

/* Writes and reads. */
LARCH_CAPI CStatus TKV_Write(LarchKVStore* kvs, int vbid, uint32_t revision, const CRecord* records,
                             int64_t count);
/* Reads through `snapshot` when given, else the vbid's current state. */
LARCH_CAPI CStatus TKV_Get(LarchKVStore* kvs, int vbid, LarchSnapshot* snapshot, CRecord* records,
                           int64_t count);
/* `result` points into the work context; a missing document leaves it. */
LARCH_CAPI CStatus TKV_Lookup(LarchKVStore* kvs, int vbid, const char* key, uint64_t keyLen,
                              SizedBuf* result, LarchWorkContext* ctx);
/* The value's length must equal `len`. */
LARCH_CAPI CStatus TKV_GetBySeqno(LarchKVStore* kvs, uint64_t seqno, char* dest, uint64_t len,
                                  LarchSnapshot* snapshot);
/* Key-prefix mode: `result` becomes {CRecord array, count} in the context. */
LARCH_CAPI CStatus TKV_GetByPrefix(LarchKVStore* kvs, const SizedBuf* prefix, SizedBuf* result,
                                   LarchSnapshot* snapshot, LarchWorkContext* ctx);
/* `buffer` is a host-owned TKV_Alloc block, grown as needed. */
LARCH_CAPI CStatus TKV_GetLocal(LarchKVStore* kvs, int vbid, const char* key, uint64_t keyLen,
                                SizedBuf* buffer, SizedBuf* result);
LARCH_CAPI LarchWorkContext* TKV_CreateWorkContext(int64_t recordCount);
LARCH_CAPI void TKV_DestroyWorkContext(LarchWorkContext* ctx);
LARCH_CAPI uint64_t TKV_GetWorkContextMemUsed(LarchWorkContext* ctx);

/* Snapshots (kind above 0: the newest on-disk state) and key iterators. */
LARCH_CAPI LarchSnapshot* TKV_GetSnapshot(LarchKVStore* kvs, int vbid, int kind);
LARCH_CAPI void TKV_PutSnapshot(LarchSnapshot* snapshot);
LARCH_CAPI LarchKeyIterator* TKV_NewKeyIterator(LarchKVStore* kvs, LarchSnapshot* snapshot);
LARCH_CAPI void TKV_DestroyKeyIterator(LarchKeyIterator* it);
LARCH_CAPI CStatus TKVItr_SeekFirst(LarchKeyIterator* it);
LARCH_CAPI CStatus TKVItr_Seek(LarchKeyIterator* it, const SizedBuf* key);
LARCH_CAPI bool TKVItr_Valid(LarchKeyIterator* it);
LARCH_CAPI void TKVItr_Next(LarchKeyIterator* it);
LARCH_CAPI bool TKVItr_HasError(LarchKeyIterator* it);
/* Held by the iterator until its next call. */
LARCH_CAPI const char* TKVItr_GetError(LarchKeyIterator* it);
/* wantMeta above 0: key and metadata, else key and value. -1 for a null
 * argument, else a status code; outputs are written only for 0. */
LARCH_CAPI int32_t TKVItr_GetRecord(LarchKeyIterator* it, SizedBuf* key, SizedBuf* data,
                                    int wantMeta);

/* Checkpoints, named by their high seqnos. */
LARCH_CAPI CStatus TKV_NewCheckpoint(LarchKVStore* kvs, int vbid, uint64_t* highSeqno);
LARCH_CAPI CStatus TKV_RemoveCheckpoint(LarchKVStore* kvs, int vbid, uint64_t highSeqno);
/* `out` becomes a block of u64 high seqnos, oldest first. */
LARCH_CAPI CStatus TKV_GetAllCheckpoints(LarchKVStore* kvs, int vbid, SizedBuf* out);

/* Maintenance and tuning. */
LARCH_CAPI CStatus TKV_Sync(LarchKVStore* kvs);
LARCH_CAPI CStatus TKV_SyncKVStore(LarchKVStore* kvs, int vbid);
LARCH_CAPI CStatus TKV_Rollback(LarchKVStore* kvs, int vbid, uint64_t seqno);
LARCH_CAPI CStatus TKV_CompactKVStore(LarchKVStore* kvs, int vbid);
/* Clones the whole engine; `manifest`, when given, receives its JSON. The
 * two 16-bit values are not used. */
LARCH_CAPI CStatus TKV_Clone(LarchKVStore* kvs, const char* destination, uint16_t unused1,
                             uint16_t unused2, SizedBuf* manifest);
/* sizes[0] disk size, sizes[1] data size. */
LARCH_CAPI void TKV_GetSizeInfo(LarchKVStore* kvs, uint64_t* sizes);
LARCH_CAPI void TKV_SetMemoryQuota(LarchKVStore* kvs, uint64_t bytes);
LARCH_CAPI void TKV_SetFragmentation(LarchKVStore* kvs, double ratio);
LARCH_CAPI void TKV_SetMaxOpenFiles(LarchKVStore* kvs, uint64_t count, uint8_t trim);
LARCH_CAPI uint64_t TKV_GetNumOpenFiles(void);
/* Process-wide text crash reports (Larch::EnableBreakpad); a null directory
   does nothing. */
LARCH_CAPI void TKV_EnableBreakpad(const char* directory);
LARCH_CAPI void TKV_DisableBreakpad(void);
LARCH_CAPI bool TKV_IsBreakpadEnabled(void);
/* Raises signal 6 or 11 in this process; other numbers do nothing. */
LARCH_CAPI void TKV_RaiseSystemSignal(int signal);
/* Sanitizer probes under the names hosts already link against: the library
   is never built for a host with a sanitizer runtime in mind, so both
   answer 0. */
LARCH_CAPI int IsAddressSanitizerOn(void);
LARCH_CAPI int IsThreadSanitizerOn(void);

/* Statistics. Ranges cover vbid .. vbid + count - 1, stopping at 65535. */
LARCH_CAPI void TKV_GetStats(LarchKVStore* kvs, CLarchStats* stats);
LARCH_CAPI void TKV_GetKVStoreStats(LarchKVStore* kvs, CKVStoreStats* stats, int vbid, int count);
LARCH_CAPI void TKV_GetLocalStoreStats(LarchKVStore* kvs, CKVStoreStats* stats, int vbid,
                                       int count);
/* JSON text (indent -1: one line; an indent above 1024 is served as 1024),
 * released with TKV_Free. */
LARCH_CAPI SizedBuf TKV_GetStatsDump(LarchKVStore* kvs, int indent);
LARCH_CAPI SizedBuf TKV_GetKVStoreStatsDump(LarchKVStore* kvs, int vbid, int indent);

/* One table file of a sequence index, walked in seqno order without an
 * engine. Check TSR_HasError after construction. */
LARCH_CAPI LarchSSTableReader* NewLarchSSTableReader(const char* dir, uint64_t tableNumber);
LARCH_CAPI void DestroyLarchSSTableReader(LarchSSTableReader* reader);
LARCH_CAPI void TSR_SeekFirst(LarchSSTableReader* reader);
LARCH_CAPI void TSR_SeekTo(LarchSSTableReader* reader, uint64_t seqno);
LARCH_CAPI bool TSR_Valid(LarchSSTableReader* reader);
LARCH_CAPI void TSR_Next(LarchSSTableReader* reader);
LARCH_CAPI void TSR_GetRecord(LarchSSTableReader* reader, SizedBuf* key, SizedBuf* meta,
                              SizedBuf* value, uint64_t* seqno);
LARCH_CAPI bool TSR_HasError(LarchSSTableReader* reader);
/* Null without error; else a malloc'ed text the caller frees with free(). */
LARCH_CAPI char* TSR_GetError(LarchSSTableReader* reader);

/* Data recovery: an engine directory opened read-only for salvage. */
typedef struct DataRecovery DataRecovery;
typedef struct DataRecoveryIterator DataRecoveryIterator;

/* A key the host's key function answers; read only during that call. */
typedef struct LarchEncryptionKey {
  uint64_t unused;
  const char* cipher; /* "None" or "AES-256-GCM" */
  const char* key;
  uint64_t keyLen;
} LarchEncryptionKey;

/* The key of `keyId` (keyIdLen bytes, not zero-terminated), or null. */
typedef const LarchEncryptionKey* (*LarchEncryptionKeyFn)(const char* keyId, uint64_t keyIdLen,
                                                          void* ctx);

/* Always a handle (null only when none can be made); check TDR_HasError.
 * `keyFn` and `ctx` must stay usable until DestroyLarchDBRecovery. */
LARCH_CAPI DataRecovery* NewLarchDBRecovery(const char* path, bool skipStableCheckpoint);
LARCH_CAPI DataRecovery* NewLarchEncryptedDBRecovery(const char* path, bool skipStableCheckpoint,
                                                     LarchEncryptionKeyFn keyFn, void* ctx);
/* Destroy its iterators first. */
LARCH_CAPI void DestroyLarchDBRecovery(DataRecovery* dr);
LARCH_CAPI bool TDR_HasError(DataRecovery* dr);
/* Held by the handle until its next TDR_GetError. */
LARCH_CAPI const char* TDR_GetError(DataRecovery* dr);
/* Up to 1024 ids into `ids`; their count, or -1 for more than 1024. */
LARCH_CAPI int32_t TDR_GetKVStoreIDList(DataRecovery* dr, int32_t* ids);
/* 0 with `out` viewing the document until the next call, else -1. */
LARCH_CAPI int32_t TDR_GetLocalDoc(DataRecovery* dr, int32_t vbid, const char* key, uint64_t keyLen,
                                   SizedBuf* out);
LARCH_CAPI DataRecoveryIterator* TDR_NewKVStoreIterator(DataRecovery* dr, int32_t vbid);
LARCH_CAPI void TDR_DestroyKVStoreIterator(DataRecoveryIterator* it);
LARCH_CAPI void TDRItr_SeekFirst(DataRecoveryIterator* it);
LARCH_CAPI void TDRItr_Seek(DataRecoveryIterator* it, uint64_t startSeqno, uint64_t endSeqno);
LARCH_CAPI void TDRItr_Next(DataRecoveryIterator* it);
LARCH_CAPI bool TDRItr_EOF(DataRecoveryIterator* it);
/* 0 with views valid until the next call on the iterator, else -1. */
LARCH_CAPI int32_t TDRItr_GetRecord(DataRecoveryIterator* it, SizedBuf* key, SizedBuf* meta,
                                    SizedBuf* value, uint64_t* seqno);
LARCH_CAPI bool TDRItr_HasError(DataRecoveryIterator* it);
LARCH_CAPI const char* TDRItr_GetError(DataRecoveryIterator* it);

#ifdef __cplusplus
}
#endif

#endif /* LARCH_CAPI_LARCH_CAPI_H_ */
