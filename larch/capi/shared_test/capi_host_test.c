/* A plain C11 host of liblarch_shared.so: the records' layout, and every
 * family of the KV-store and table-reader interface driven through its edge
 * cases. An exception escaping a call would end this program. */
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <stddef.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "capi/shared_test/capi_test_util.h"

/* The layout every separately built host relies on. */
_Static_assert(sizeof(CStatus) == 24, "CStatus");
_Static_assert(offsetof(CStatus, msg) == 8 && offsetof(CStatus, len) == 16, "CStatus fields");
_Static_assert(sizeof(SizedBuf) == 16 && offsetof(SizedBuf, size) == 8, "SizedBuf");
_Static_assert(sizeof(CRecord) == 56, "CRecord");
_Static_assert(offsetof(CRecord, key) == 8 && offsetof(CRecord, keyLen) == 16 &&
                   offsetof(CRecord, value) == 24 && offsetof(CRecord, valueLen) == 32 &&
                   offsetof(CRecord, meta) == 40 && offsetof(CRecord, metaLen) == 48,
               "CRecord fields");
_Static_assert(sizeof(CConfig) == 240, "CConfig");
_Static_assert(sizeof(LarchEncryptionKey) == 32 && offsetof(LarchEncryptionKey, cipher) == 8 &&
                   offsetof(LarchEncryptionKey, key) == 16 &&
                   offsetof(LarchEncryptionKey, keyLen) == 24,
               "LarchEncryptionKey");
#define AT(rec, field, off) _Static_assert(offsetof(rec, field) == (off), #rec "." #field)
AT(CConfig, TreeFlag, 2);
AT(CConfig, DataCompressionAlgo, 4);
AT(CConfig, LSDFragmentationRatio, 8);
AT(CConfig, EnableAutoCheckpointing, 16);
AT(CConfig, CheckpointCreationThreshold, 24);
AT(CConfig, CheckpointCreationInterval, 32);
AT(CConfig, MinCheckpointCreationInterval, 40);
AT(CConfig, MinCheckpointOverheadSizeThreshold, 48);
AT(CConfig, StatsRefreshInterval, 56);
AT(CConfig, MaxCheckpoints, 64);
AT(CConfig, MaxWriteCacheSize, 72);
AT(CConfig, EnableWAL, 80);
AT(CConfig, EnableWriteCacheCheck, 81);
AT(CConfig, UseCompression, 82);
AT(CConfig, NumFlushers, 88);
AT(CConfig, NumCompactors, 96);
AT(CConfig, MemoryQuota, 104);
AT(CConfig, WriteCacheRatio, 112);
AT(CConfig, EnableBlockCache, 120);
AT(CConfig, MinBlockCacheSize, 128);
AT(CConfig, EnableDirectIO, 136);
AT(CConfig, EnableDirectIOWrite, 137);
AT(CConfig, TreeSize, 144);
AT(CConfig, IOQueueDepth, 152);
AT(CConfig, EnableUpdateStatusForSet, 160);
AT(CConfig, EnableMetaForDocumentStore, 161);
AT(CConfig, LSMMinCompactSize, 168);
AT(CConfig, LSMNumMemtables, 176);
AT(CConfig, LSMMaxSSTableSize, 184);
AT(CConfig, LSMLSDMaxSSTableSize, 192);
AT(CConfig, KeyTreeBlockSize, 200);
AT(CConfig, SeqTreeBlockSize, 208);
AT(CConfig, LSMNumLevels, 216);
AT(CConfig, LSDNumLevels, 220);
AT(CConfig, EnableKeyPrefixMode, 224);
AT(CConfig, KeyPrefixSize, 232);
_Static_assert(sizeof(CLarchStats) == 1112, "CLarchStats");
AT(CLarchStats, NReadBytesSet, 144);
AT(CLarchStats, NReadIOsSet, 160);
AT(CLarchStats, NCompacts, 256);
AT(CLarchStats, NDataLevelFileCountCompacts, 296);
AT(CLarchStats, MemoryQuota, 352);
AT(CLarchStats, ReadAheadBufferMemUsed, 552);
AT(CLarchStats, NBloomFilterHits, 568);
AT(CLarchStats, BloomFilterFPR, 600);
AT(CLarchStats, ActiveBloomFilterSize, 608);
AT(CLarchStats, BloomFilterMemUsedRatio, 640);
AT(CLarchStats, TotalDiskUsage, 664);
AT(CLarchStats, ActiveDiskUsage, 680);
AT(CLarchStats, NonHistoryLogicalDiskSize, 704);
AT(CLarchStats, LogicalDataSize, 712);
AT(CLarchStats, ActiveDataSize, 728);
AT(CLarchStats, NonHistoryLogicalDataSize, 744);
AT(CLarchStats, Fragmentation, 760);
AT(CLarchStats, FragmentationWithOverhead, 768);
AT(CLarchStats, CheckpointOverheadPeriod, 776);
AT(CLarchStats, CheckpointOverhead, 792);
AT(CLarchStats, BlockCacheHitRatio, 816);
AT(CLarchStats, DataBlocksCompressionRatio, 824);
AT(CLarchStats, CompactQueueSize, 904);
AT(CLarchStats, WriteAmp, 912);
AT(CLarchStats, NBloomFilterMissesPerSec, 952);
AT(CLarchStats, BlockCacheHitsPerSec, 960);
AT(CLarchStats, IndexResidentRatio, 1080);
AT(CLarchStats, NumKVStores, 1088);
AT(CLarchStats, NumActiveSnapshots, 1096);
AT(CLarchStats, IndexBlocksTotal, 1104);
_Static_assert(sizeof(CKVStoreStats) == 560, "CKVStoreStats");
AT(CKVStoreStats, ItemCount, 160);
AT(CKVStoreStats, MemtablesMemUsed, 208);
AT(CKVStoreStats, ActiveIndexBlocksSize, 232);
AT(CKVStoreStats, TotalIndexBlocksUncompressedSize, 248);
AT(CKVStoreStats, ActiveDiskUsage, 288);
AT(CKVStoreStats, WastedSpace, 304);
AT(CKVStoreStats, LogicalDataSize, 320);
AT(CKVStoreStats, LogicalDiskSize, 328);
AT(CKVStoreStats, TotalBloomFilterMemUsed, 424);
AT(CKVStoreStats, TotalMemUsed, 448);
AT(CKVStoreStats, ResidentIndexBlocksSize, 456);
AT(CKVStoreStats, DataCompressionRatio, 464);
AT(CKVStoreStats, ReadAmpGet, 484);
AT(CKVStoreStats, ResidentRatio, 488);
AT(CKVStoreStats, KeyActiveDataBlocksSize, 520);
AT(CKVStoreStats, IndexBlocksTotal, 552);

/* ---- standard error capture ---- */

static FILE* captured;
static int saved_stderr = -1;

static void capture_begin(void) {
  fflush(stderr);
  captured = tmpfile();
  CHECK(captured != NULL);
  saved_stderr = dup(2);
  dup2(fileno(captured), 2);
}

/* Ends the capture; the lines written meanwhile, in a static buffer. */
static const char* capture_end(void) {
  static char text[4096];
  fflush(stderr);
  dup2(saved_stderr, 2);
  close(saved_stderr);
  rewind(captured);
  size_t n = fread(text, 1, sizeof(text) - 1, captured);
  text[n] = '\0';
  fclose(captured);
  return text;
}

static int count_lines_starting(const char* text, const char* prefix) {
  int n = 0;
  for (const char* line = text; *line != '\0';) {
    if (strncmp(line, prefix, strlen(prefix)) == 0) ++n;
    const char* end = strchr(line, '\n');
    if (end == NULL) break;
    line = end + 1;
  }
  return n;
}

/* ---- engines ---- */

static char root[256];

static const char* engine_path(const char* name) {
  static char path[512];
  snprintf(path, sizeof(path), "%s/%s", root, name);
  return path;
}

static LarchKVStore* open_engine(const char* name, const CConfig* config) {
  LarchKVStore* kvs = NewLarchKVStore(engine_path(name), config);
  CHECK(kvs != NULL);
  CHECK_OK(TKV_Open(kvs));
  return kvs;
}

typedef struct Doc {
  char key[32];
  char value[64];
  char meta[kMetaLen];
} Doc;

static void fill_doc(Doc* d, int vbid, int n, uint64_t seqno) {
  snprintf(d->key, sizeof(d->key), "k%d-%05d", vbid, n);
  snprintf(d->value, sizeof(d->value), "value of k%d-%05d", vbid, n);
  make_meta(d->meta, seqno);
}

static CRecord write_record(uint32_t op, Doc* d) {
  CRecord r = {op, 0, d->key, strlen(d->key), d->value, strlen(d->value), d->meta, kMetaLen};
  return r;
}

/* Writes documents first .. first + count - 1 of `vbid` with seqnos from
 * first + 1, in batches of 100. */
static void write_docs(LarchKVStore* kvs, int vbid, int first, int count) {
  Doc docs[100];
  CRecord recs[100];
  for (int base = first; base < first + count; base += 100) {
    int n = first + count - base < 100 ? first + count - base : 100;
    for (int i = 0; i < n; ++i) {
      fill_doc(&docs[i], vbid, base + i, (uint64_t)(base + i + 1));
      recs[i] = write_record(TKV_OP_SET, &docs[i]);
    }
    CHECK_OK(TKV_Write(kvs, vbid, 1, recs, n));
  }
}

static void check_doc(LarchKVStore* kvs, int vbid, int n) {
  Doc want;
  fill_doc(&want, vbid, n, (uint64_t)(n + 1));
  char value[64] = {0}, meta[64] = {0};
  CRecord r = {0, 0, want.key, strlen(want.key), value, 0, meta, 0};
  CHECK_OK(TKV_Get(kvs, vbid, NULL, &r, 1));
  CHECK(r.valueLen == strlen(want.value) && memcmp(value, want.value, r.valueLen) == 0);
  CHECK(r.metaLen == kMetaLen && memcmp(meta, want.meta, kMetaLen) == 0);
}

/* ---- conventions ---- */

static void test_allocator_and_null_handles(void) {
  SizedBuf none = TKV_Alloc(0);
  CHECK(none.data == NULL && none.size == 0);
  TKV_Free(NULL, 5);
  SizedBuf b = TKV_Alloc(16);
  CHECK(b.data != NULL && b.size == 16);
  memset(b.data, 'x', 16);
  TKV_Free(b.data, 0); /* releases nothing */
  capture_begin();
  TKV_Free(b.data, 1u << 30);
  const char* err = capture_end();
  CHECK(count_lines_starting(err, "CAPI::TKV_Free:capi invalid pointer to deallocate") == 1);
  CHECK(b.data[15] == 'x'); /* still ours */
  TKV_Free(b.data, b.size);
  /* The host's own malloc blocks are its C library's to measure. */
  void* own = malloc(100);
  CHECK(own != NULL && malloc_usable_size(own) >= 100);
  free(own);
  CHECK(malloc_usable_size(NULL) == 0);

  CHECK_STATUS(TKV_Open(NULL), 3, "Bad CAPI Argument");
  CHECK(!TKV_KVStoreExists(NULL, 0));
  CHECK_STATUS(TKV_CreateKVStore(NULL, 0, 1), 3, "Bad CAPI Argument");
  CHECK_STATUS(TKV_Write(NULL, 0, 1, NULL, 0), 3, "Bad CAPI Argument");
  CHECK_STATUS(TKV_Sync(NULL), 3, "Bad CAPI Argument");
  CHECK_STATUS(TKVItr_SeekFirst(NULL), 3, "Bad CAPI Argument");
  CHECK(TKV_GetSnapshot(NULL, 0, 0) == NULL);
  CHECK(TKV_NewKeyIterator(NULL, NULL) == NULL);
  CHECK(!TKVItr_Valid(NULL) && !TKVItr_HasError(NULL) && TKVItr_GetError(NULL) == NULL);
  SizedBuf k, d;
  CHECK(TKVItr_GetRecord(NULL, &k, &d, 1) == -1);
  SizedBuf dump = TKV_GetStatsDump(NULL, 2);
  CHECK(dump.data == NULL && dump.size == 0);
  CHECK(TKV_GetWorkContextMemUsed(NULL) == 0);
  DestroyLarchKVStore(NULL);
  TKV_DestroyWorkContext(NULL);
  TKV_PutSnapshot(NULL);
  TKV_DestroyKeyIterator(NULL);
  DestroyLarchSSTableReader(NULL);
  TKV_EnableBreakpad(NULL);
  CHECK(!TKV_IsBreakpadEnabled());
  TKV_DisableBreakpad();
  CHECK(!TKV_IsBreakpadEnabled());
  TKV_RaiseSystemSignal(9);
  CHECK(IsAddressSanitizerOn() == 0 && IsThreadSanitizerOn() == 0);
  /* One-shot: a second installation changes nothing. */
  InitLarchExecutionEnv();
  TKV_InitLarchExecutionEnv();
  /* An absurd record count makes no context. */
  capture_begin();
  LarchWorkContext* absurd = TKV_CreateWorkContext(INT64_MAX);
  err = capture_end();
  CHECK(absurd == NULL && count_lines_starting(err, "CAPI::TKV_CreateWorkContext:") == 1);
  CHECK(TKV_CreateWorkContext(-1) == NULL);
  LarchWorkContext* ctx = TKV_CreateWorkContext(10);
  CHECK(ctx != NULL && TKV_GetWorkContextMemUsed(ctx) == 560);
  TKV_DestroyWorkContext(ctx);
}

/* ---- configuration ---- */

static uint64_t u64_at(const void* rec, size_t off) {
  uint64_t v;
  memcpy(&v, (const char*)rec + off, sizeof(v));
  return v;
}

static void test_default_config(void) {
  CConfig c;
  memset(&c, 0xee, sizeof(c));
  CHECK(TKV_DefaultConfig(&c) == &c);
  const unsigned char* bytes = (const unsigned char*)&c;
  static const struct {
    size_t off;
    int width;
    uint64_t want;
  } fields[] = {
      {0, 2, 1024},        {2, 1, 1},         {4, 4, 2},         {16, 1, 1},     {32, 8, 120},
      {40, 8, 1},          {48, 8, 2097152},  {56, 8, 30},       {64, 8, 5},     {72, 8, 67108864},
      {80, 1, 1},          {81, 1, 0},        {82, 1, 1},        {88, 8, 4},     {96, 8, 16},
      {104, 8, 671088640}, {120, 1, 1},       {128, 8, 1048576}, {136, 1, 0},    {137, 1, 1},
      {144, 8, 65536},     {152, 8, 1},       {160, 1, 1},       {161, 1, 1},    {168, 8, 4194304},
      {176, 8, 2},         {184, 8, 2097152}, {192, 8, 2097152}, {200, 8, 4096}, {208, 8, 4096},
      {216, 4, 5},         {220, 4, 5},       {224, 1, 0},       {232, 8, 32},
  };
  for (size_t i = 0; i < sizeof(fields) / sizeof(fields[0]); ++i) {
    uint64_t v = 0;
    memcpy(&v, bytes + fields[i].off, (size_t)fields[i].width);
    if (v != fields[i].want) {
      fprintf(stderr, "default config offset %zu: %llu, want %llu\n", fields[i].off,
              (unsigned long long)v, (unsigned long long)fields[i].want);
      exit(1);
    }
  }
  CHECK(c.LSDFragmentationRatio == 0.25 && c.CheckpointCreationThreshold == 0.02 &&
        c.WriteCacheRatio == 0.2);
  static const struct {
    size_t from, to;
  } reserved[] = {{3, 3}, {17, 23}, {83, 87}, {121, 127}, {138, 143}, {162, 167}, {225, 231}};
  for (size_t i = 0; i < sizeof(reserved) / sizeof(reserved[0]); ++i) {
    for (size_t b = reserved[i].from; b <= reserved[i].to; ++b) CHECK(bytes[b] == 0);
  }
  CHECK(u64_at(&c, 32) == 120);

  CHECK(NewLarchKVStore(NULL, &c) == NULL);
  c.DataCompressionAlgo = 7;
  capture_begin();
  LarchKVStore* bad = NewLarchKVStore(engine_path("bad-compression"), &c);
  const char* err = capture_end();
  CHECK(bad == NULL);
  CHECK(count_lines_starting(err, "CAPI::NewLarchKVStore:") == 1);
  CHECK(strstr(err, "Unknown compression algo") != NULL);
}

/* ---- handles and management ---- */

static void test_management(void) {
  /* A handle is made closed: stores come only after TKV_Open. */
  LarchKVStore* closed = NewLarchKVStore(engine_path("management"), NULL);
  CHECK(closed != NULL);
  CHECK_STATUS(TKV_CreateKVStore(closed, 1, 7), 3,
               "CreateKVStore can only be called on an opened larch instance");
  DestroyLarchKVStore(closed);
  LarchKVStore* kvs = open_engine("management", NULL);
  CHECK_STATUS(TKV_Open(kvs), 3, NULL); /* a second open is refused */
  CHECK_OK(TKV_CreateKVStore(kvs, 1, 7));
  CHECK(TKV_KVStoreExists(kvs, 1) && !TKV_KVStoreExists(kvs, 2));
  uint32_t rev = 99;
  CHECK_OK(TKV_GetKVStoreRevision(kvs, 1, &rev));
  CHECK(rev == 7);
  CHECK_OK(TKV_GetKVStoreRevision(kvs, 2, &rev));
  CHECK(rev == 0);
  uint64_t seqno = 99;
  CHECK_STATUS(TKV_GetMaxSeqNo(kvs, 1, NULL), 3, "Bad CAPI Argument");
  CHECK_OK(TKV_GetMaxSeqNo(kvs, 3, &seqno));
  CHECK(seqno == 0);
  CHECK_STATUS(TKV_GetKVStoreRevision(kvs, 1, NULL), 3, "Bad CAPI Argument");

  /* Vbids outside 0..65535 are refused, never narrowed. */
  static const int bad_vbids[] = {65537, 65536, -1, -65535};
  for (size_t i = 0; i < sizeof(bad_vbids) / sizeof(bad_vbids[0]); ++i) {
    int vb = bad_vbids[i];
    CHECK_STATUS(TKV_CreateKVStore(kvs, vb, 1), 3, "Invalid vbid");
    CHECK(!TKV_KVStoreExists(kvs, vb));
    Doc d;
    fill_doc(&d, 1, 0, 1);
    CRecord r = write_record(TKV_OP_SET, &d);
    CHECK_STATUS(TKV_Write(kvs, vb, 7, &r, 1), 3, "Invalid vbid");
    CHECK(TKV_GetSnapshot(kvs, vb, 0) == NULL);
    CHECK_STATUS(TKV_DeleteKVStore(kvs, vb, 7), 3, "Invalid vbid");
  }
  CHECK(TKV_KVStoreExists(kvs, 1));
  CHECK_OK(TKV_GetMaxSeqNo(kvs, 1, &seqno));
  CHECK(seqno == 0); /* 65537 never reached store 1 */

  CHECK_OK(TKV_DeleteKVStore(kvs, 1, 7));
  CHECK(!TKV_KVStoreExists(kvs, 1));
  DestroyLarchKVStore(kvs);
}

/* ---- writes ---- */

static void test_write_validation(void) {
  LarchKVStore* kvs = open_engine("writes", NULL);
  CHECK_OK(TKV_CreateKVStore(kvs, 0, 1));
  Doc a, b;
  fill_doc(&a, 0, 1, 1);
  fill_doc(&b, 0, 2, 2);
  char short_meta[7] = {0};
  struct {
    CRecord recs[2];
    int count;
    const char* msg;
  } cases[] = {
      /* The field checks of all records run before operation codes. */
      {{{9, 0, a.key, strlen(a.key), a.value, 5, a.meta, kMetaLen},
        {TKV_OP_SET, 0, b.key, 0, b.value, 5, b.meta, kMetaLen}},
       2,
       "Invalid Batch Key"},
      {{{TKV_OP_SET, 0, NULL, 4, a.value, 5, a.meta, kMetaLen}}, 1, "Invalid Batch Key"},
      {{{TKV_OP_SET, 0, a.key, 65536, a.value, 5, a.meta, kMetaLen}}, 1, "Invalid Batch Key"},
      {{{TKV_OP_INSERT, 0, a.key, 3, NULL, 0, a.meta, kMetaLen}}, 1, "Invalid Batch Val"},
      {{{TKV_OP_SET, 0, a.key, 3, a.value, 0, a.meta, kMetaLen}}, 1, "Invalid Batch Val"},
      {{{TKV_OP_LOCAL_SET, 0, a.key, 3, a.value, 5, short_meta, 7}}, 1, "Invalid Batch Meta"},
      {{{TKV_OP_SET, 0, a.key, 3, a.value, 5, NULL, kMetaLen}}, 1, "Invalid Batch Meta"},
      {{{9, 0, a.key, 3, a.value, 5, a.meta, kMetaLen}}, 1, "Invalid Write Op"},
      {{{(uint32_t)-1, 0, a.key, 3, a.value, 5, a.meta, kMetaLen}}, 1, "Invalid Write Op"},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    CHECK_STATUS(TKV_Write(kvs, 0, 1, cases[i].recs, cases[i].count), 3, cases[i].msg);
  }
  /* Metadata that ends among its three numbers fails in the number decoder. */
  CRecord short_doc = {TKV_OP_SET, 0, a.key, 3, a.value, 5, a.meta, 23};
  CHECK_STATUS(TKV_Write(kvs, 0, 1, &short_doc, 1), 2,
               "`unsigned_leb128::decode invalid leb128 of size:0");
  uint64_t seqno = 1;
  CHECK_OK(TKV_GetMaxSeqNo(kvs, 0, &seqno));
  CHECK(seqno == 0); /* nothing of a rejected batch was written */

  /* A delete needs no value; an empty batch is fine. */
  CHECK_OK(TKV_Write(kvs, 0, 1, NULL, 0));
  CRecord set = write_record(TKV_OP_SET, &a);
  CHECK_OK(TKV_Write(kvs, 0, 1, &set, 1));
  CRecord del = {TKV_OP_DELETE, 0, a.key, strlen(a.key), NULL, 0, b.meta, kMetaLen};
  CHECK_OK(TKV_Write(kvs, 0, 1, &del, 1));
  char value[64];
  CRecord get = {0, 0, a.key, strlen(a.key), value, 77, NULL, 0};
  CHECK_STATUS(TKV_Get(kvs, 0, NULL, &get, 1), 1, NULL);
  CHECK(get.valueLen == 77);
  DestroyLarchKVStore(kvs);
}

/* ---- reads ---- */

static void test_reads(void) {
  CConfig c;
  TKV_DefaultConfig(&c);
  c.IOQueueDepth = 4;
  LarchKVStore* kvs = open_engine("reads", &c);
  CHECK_OK(TKV_CreateKVStore(kvs, 3, 1));
  write_docs(kvs, 3, 0, 200);

  /* Three keys, the second missing: {1, null, 0}, its record untouched. */
  Doc d0, d2;
  fill_doc(&d0, 3, 0, 1);
  fill_doc(&d2, 3, 2, 3);
  char v[3][64], m[3][64];
  CRecord recs[3] = {{0, 0, d0.key, strlen(d0.key), v[0], 0, m[0], 0},
                     {0, 0, "missing", 7, v[1], 11, m[1], 12},
                     {0, 0, d2.key, strlen(d2.key), v[2], 0, m[2], 0}};
  CHECK_STATUS(TKV_Get(kvs, 3, NULL, recs, 3), 1, NULL);
  CHECK(recs[0].valueLen == strlen(d0.value) && memcmp(v[0], d0.value, recs[0].valueLen) == 0);
  CHECK(recs[1].valueLen == 11 && recs[1].metaLen == 12);
  CHECK(recs[2].valueLen == strlen(d2.value) && memcmp(v[2], d2.value, recs[2].valueLen) == 0);
  CHECK(recs[2].metaLen == kMetaLen && memcmp(m[2], d2.meta, kMetaLen) == 0);

  /* With overlapping reads every report lands in its own record. */
  enum { kBatch = 64 };
  Doc want[kBatch];
  char vals[kBatch][64];
  CRecord batch[kBatch];
  for (int i = 0; i < kBatch; ++i) {
    int n = (i * 37) % 200;
    fill_doc(&want[i], 3, n, (uint64_t)(n + 1));
    batch[i] = (CRecord){0, 0, want[i].key, strlen(want[i].key), vals[i], 0, NULL, 0};
  }
  CHECK_OK(TKV_Get(kvs, 3, NULL, batch, kBatch));
  for (int i = 0; i < kBatch; ++i) {
    CHECK(batch[i].valueLen == strlen(want[i].value));
    CHECK(memcmp(vals[i], want[i].value, batch[i].valueLen) == 0);
  }
  CRecord bad_key = {0, 0, d0.key, 0, NULL, 0, NULL, 0};
  CHECK_STATUS(TKV_Get(kvs, 3, NULL, &bad_key, 1), 3, "Invalid GetDocs Key");

  /* Single-document lookups through a work context. */
  LarchWorkContext* ctx = TKV_CreateWorkContext(0);
  SizedBuf result = {NULL, 0};
  CHECK_OK(TKV_Lookup(kvs, 3, d2.key, strlen(d2.key), &result, ctx));
  CHECK(result.size == strlen(d2.value) && memcmp(result.data, d2.value, result.size) == 0);
  CHECK(TKV_GetWorkContextMemUsed(ctx) == result.size);
  SizedBuf kept = result;
  CHECK_OK(TKV_Lookup(kvs, 3, "missing", 7, &result, ctx));
  CHECK(result.data == kept.data && result.size == kept.size);
  CHECK_STATUS(TKV_Lookup(kvs, 3, NULL, 3, &result, ctx), 3, "Bad Arguments");
  CHECK_STATUS(TKV_Lookup(kvs, 3, d2.key, 0, &result, ctx), 3, "Bad Arguments");
  CHECK_STATUS(TKV_Lookup(kvs, 3, d2.key, 3, &result, NULL), 3, "Bad CAPI Argument");
  TKV_DestroyWorkContext(ctx);

  /* By seqno through a snapshot; the destination must fit exactly. */
  LarchSnapshot* snap = TKV_GetSnapshot(kvs, 3, 0);
  CHECK(snap != NULL);
  CHECK(TKV_GetSnapshot(kvs, 9, 0) == NULL);
  Doc d4;
  fill_doc(&d4, 3, 4, 5);
  char dest[100];
  size_t len = strlen(d4.value);
  CHECK_OK(TKV_GetBySeqno(kvs, 5, dest, len, snap));
  CHECK(memcmp(dest, d4.value, len) == 0);
  char want_msg[96];
  snprintf(want_msg, sizeof(want_msg), "size mismatch for seqno 5 expected %zu found %zu", len + 1,
           len);
  CHECK_STATUS(TKV_GetBySeqno(kvs, 5, dest, len + 1, snap), 3, want_msg);
  CHECK_STATUS(TKV_GetBySeqno(kvs, 0, dest, len, snap), 3, "Bad Arguments");
  CHECK_STATUS(TKV_GetBySeqno(kvs, 5, dest, len, NULL), 3, "Bad CAPI Argument");
  CHECK_STATUS(TKV_GetBySeqno(kvs, 5000, dest, len, snap), 1, NULL);
  /* Reads through the snapshot do not see later writes. */
  write_docs(kvs, 3, 200, 1);
  Doc late;
  fill_doc(&late, 3, 200, 201);
  CRecord late_rec = {0, 0, late.key, strlen(late.key), v[0], 0, NULL, 0};
  CHECK_STATUS(TKV_Get(kvs, 0, snap, &late_rec, 1), 1, NULL);
  CHECK_OK(TKV_Get(kvs, 3, NULL, &late_rec, 1));
  TKV_PutSnapshot(snap);

  /* Local documents. */
  Doc local;
  snprintf(local.key, sizeof(local.key), "_local/state");
  snprintf(local.value, sizeof(local.value), "{\"state\":\"active\"}");
  make_meta(local.meta, 0);
  CRecord lrec = write_record(TKV_OP_LOCAL_SET, &local);
  CHECK_OK(TKV_Write(kvs, 3, 1, &lrec, 1));
  SizedBuf buffer = {NULL, 0};
  SizedBuf lresult = {NULL, 0};
  CHECK_OK(TKV_GetLocal(kvs, 3, "_local/none", 11, &buffer, &lresult));
  CHECK(buffer.data == NULL && lresult.data == NULL);
  CHECK_OK(TKV_GetLocal(kvs, 3, local.key, strlen(local.key), &buffer, &lresult));
  CHECK(lresult.size == strlen(local.value) &&
        memcmp(lresult.data, local.value, lresult.size) == 0);
  CHECK(buffer.size == lresult.size);
  CHECK_STATUS(TKV_GetLocal(kvs, 3, local.key, 0, &buffer, &lresult), 3, "Bad Arguments");
  CHECK_STATUS(TKV_GetLocal(kvs, 3, local.key, 3, NULL, &lresult), 3, "Bad CAPI Argument");
  CHECK_STATUS(TKV_GetLocal(kvs, 77, local.key, 3, &buffer, &lresult), 4, NULL);
  TKV_Free(buffer.data, buffer.size);
  CRecord ldel = {TKV_OP_LOCAL_DELETE, 0, local.key, strlen(local.key), NULL, 0, local.meta, 8};
  CHECK_OK(TKV_Write(kvs, 3, 1, &ldel, 1));
  buffer = (SizedBuf){NULL, 0};
  lresult = (SizedBuf){NULL, 0};
  CHECK_OK(TKV_GetLocal(kvs, 3, local.key, strlen(local.key), &buffer, &lresult));
  CHECK(lresult.data == NULL);
  DestroyLarchKVStore(kvs);
}

static void test_prefix_scan(void) {
  CConfig c;
  TKV_DefaultConfig(&c);
  c.EnableKeyPrefixMode = 1;
  c.KeyPrefixSize = 4;
  LarchKVStore* kvs = open_engine("prefix", &c);
  CHECK_OK(TKV_CreateKVStore(kvs, 0, 1));
  static const char* keys[] = {"aaaa1", "pfx:1", "pfx:2", "pfx:3", "pfx:4", "pfx:5", "zzzz1"};
  Doc docs[7];
  CRecord recs[7];
  for (int i = 0; i < 7; ++i) {
    fill_doc(&docs[i], 0, i, (uint64_t)(i + 1));
    snprintf(docs[i].key, sizeof(docs[i].key), "%s", keys[i]);
    recs[i] = write_record(TKV_OP_SET, &docs[i]);
  }
  CHECK_OK(TKV_Write(kvs, 0, 1, recs, 7));
  LarchSnapshot* snap = TKV_GetSnapshot(kvs, 0, 0);
  CHECK(snap != NULL);
  SizedBuf prefix = {"pfx:", 4};
  SizedBuf result = {NULL, 0};

  /* Two records at first: the array grows to hold all five. */
  LarchWorkContext* ctx = TKV_CreateWorkContext(2);
  CHECK_OK(TKV_GetByPrefix(kvs, &prefix, &result, snap, ctx));
  CHECK(result.size == 5);
  CHECK(TKV_GetWorkContextMemUsed(ctx) == 6 * sizeof(CRecord));
  const CRecord* found = (const CRecord*)result.data;
  /* The engine reports each key without its prefix. */
  int seen[5] = {0};
  for (int i = 0; i < 5; ++i) {
    CHECK(found[i].keyLen == 1 && found[i].key[0] >= '1' && found[i].key[0] <= '5');
    int doc = found[i].key[0] - '0';
    ++seen[doc - 1];
    CHECK(found[i].metaLen == kMetaLen && memcmp(found[i].meta, docs[doc].meta, kMetaLen) == 0);
    CHECK(found[i].value == NULL && found[i].valueLen == 0);
  }
  for (int i = 0; i < 5; ++i) CHECK(seen[i] == 1);
  SizedBuf empty_prefix = {"pfx:", 0};
  CHECK_STATUS(TKV_GetByPrefix(kvs, &empty_prefix, &result, snap, ctx), 3, "Bad Arguments");
  CHECK_STATUS(TKV_GetByPrefix(kvs, &prefix, &result, NULL, ctx), 3, "Bad CAPI Argument");
  TKV_DestroyWorkContext(ctx);

  /* A context of no records cannot hand one out. */
  ctx = TKV_CreateWorkContext(0);
  CHECK_STATUS(TKV_GetByPrefix(kvs, &prefix, &result, snap, ctx), 12, "Bad alloc");
  TKV_DestroyWorkContext(ctx);
  TKV_PutSnapshot(snap);
  DestroyLarchKVStore(kvs);
}

/* ---- iterators and checkpoints ---- */

static void test_key_iterator(void) {
  LarchKVStore* kvs = open_engine("iterator", NULL);
  CHECK_OK(TKV_CreateKVStore(kvs, 2, 1));
  write_docs(kvs, 2, 0, 50);
  LarchSnapshot* snap = TKV_GetSnapshot(kvs, 2, 0);
  LarchKeyIterator* it = TKV_NewKeyIterator(kvs, snap);
  CHECK(it != NULL);
  CHECK(!TKVItr_Valid(it) && !TKVItr_HasError(it));
  CHECK(strcmp(TKVItr_GetError(it), "OK") == 0);
  SizedBuf key, data;
  CHECK(TKVItr_GetRecord(it, &key, &data, 1) == 3); /* not positioned */

  static char big[65536];
  SizedBuf too_long = {big, sizeof(big)};
  CHECK_STATUS(TKVItr_Seek(it, &too_long), 3, "Bad CAPI Argument");
  CHECK_STATUS(TKVItr_Seek(it, NULL), 3, "Bad CAPI Argument");
  CHECK(!TKVItr_Valid(it));

  CHECK_OK(TKVItr_SeekFirst(it));
  int n = 0;
  for (; TKVItr_Valid(it); TKVItr_Next(it), ++n) {
    Doc want;
    fill_doc(&want, 2, n, (uint64_t)(n + 1));
    CHECK(TKVItr_GetRecord(it, &key, &data, 1) == 0);
    CHECK(key.size == strlen(want.key) && memcmp(key.data, want.key, key.size) == 0);
    CHECK(data.size == kMetaLen && memcmp(data.data, want.meta, kMetaLen) == 0);
    CHECK(TKVItr_GetRecord(it, &key, &data, 0) == 0);
    CHECK(data.size == strlen(want.value) && memcmp(data.data, want.value, data.size) == 0);
    CHECK(TKVItr_GetRecord(it, &key, NULL, 0) == -1);
  }
  CHECK(n == 50 && !TKVItr_HasError(it));

  Doc mid;
  fill_doc(&mid, 2, 40, 41);
  SizedBuf seek = {mid.key, strlen(mid.key)};
  CHECK_OK(TKVItr_Seek(it, &seek));
  CHECK(TKVItr_Valid(it));
  CHECK(TKVItr_GetRecord(it, &key, &data, 1) == 0);
  CHECK(key.size == strlen(mid.key) && memcmp(key.data, mid.key, key.size) == 0);
  TKV_DestroyKeyIterator(it);
  CHECK(TKV_NewKeyIterator(kvs, NULL) == NULL);
  TKV_PutSnapshot(snap);
  DestroyLarchKVStore(kvs);
}

static void test_checkpoints(void) {
  LarchKVStore* kvs = open_engine("checkpoints", NULL);
  CHECK_OK(TKV_CreateKVStore(kvs, 0, 1));
  uint64_t high[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    write_docs(kvs, 0, i * 10, 10);
    CHECK_OK(TKV_NewCheckpoint(kvs, 0, &high[i]));
    CHECK(high[i] == (uint64_t)(i * 10 + 10));
  }
  SizedBuf all = {NULL, 0};
  CHECK_OK(TKV_GetAllCheckpoints(kvs, 0, &all));
  CHECK(all.size == 24);
  uint64_t listed[3];
  memcpy(listed, all.data, 24);
  CHECK(listed[0] == 10 && listed[1] == 20 && listed[2] == 30);
  TKV_Free(all.data, all.size);
  CHECK_STATUS(TKV_RemoveCheckpoint(kvs, 0, 12345), 6, "capi:invalid checkpoint");
  /* The WAL is on: the engine refuses the removal. */
  CHECK_STATUS(TKV_RemoveCheckpoint(kvs, 0, 20), 3, "Cannot RemoveCheckpoint if WAL is enabled");
  CHECK_STATUS(TKV_NewCheckpoint(kvs, 0, NULL), 3, "Bad CAPI Argument");
  CHECK_STATUS(TKV_GetAllCheckpoints(kvs, 0, NULL), 3, "Bad CAPI Argument");
  DestroyLarchKVStore(kvs);
}

/* ---- maintenance, clone ---- */

static void test_maintenance_and_clone(void) {
  LarchKVStore* kvs = open_engine("clone-source", NULL);
  CHECK_OK(TKV_CreateKVStore(kvs, 0, 1));
  write_docs(kvs, 0, 0, 100);
  CHECK_OK(TKV_Sync(kvs));
  CHECK_OK(TKV_SyncKVStore(kvs, 0));
  CHECK_OK(TKV_CompactKVStore(kvs, 0));
  uint64_t sizes[2] = {0, 0};
  TKV_GetSizeInfo(kvs, sizes);
  CHECK(sizes[0] > 0 && sizes[1] > 0);
  TKV_GetSizeInfo(kvs, NULL);
  TKV_SetMemoryQuota(kvs, 512u << 20);
  TKV_SetFragmentation(kvs, 0.5);
  TKV_SetMaxOpenFiles(kvs, 4096, 0);
  (void)TKV_GetNumOpenFiles();

  CHECK_STATUS(TKV_Clone(kvs, NULL, 0, 0, NULL), 3, "Bad CAPI Argument");
  SizedBuf manifest = {NULL, 0};
  CHECK_OK(TKV_Clone(kvs, engine_path("clone-a"), 0, 0, &manifest));
  CHECK(manifest.data != NULL && manifest.size > 2);
  CHECK(manifest.data[0] == '{' && manifest.data[manifest.size - 1] == '}');
  char* text = strndup(manifest.data, manifest.size);
  CHECK(strstr(text, "\"Files\":[") != NULL && strstr(text, "\"EncryptionKeyIDs\":") != NULL);
  CHECK(strchr(text, ' ') == NULL && strchr(text, '\n') == NULL);
  free(text);
  TKV_Free(manifest.data, manifest.size);
  CHECK_OK(TKV_Clone(kvs, engine_path("clone-b"), 1, 2, NULL));

  /* Back to the checkpoint at seqno 100. */
  uint64_t high = 0;
  CHECK_OK(TKV_NewCheckpoint(kvs, 0, &high));
  CHECK(high == 100);
  write_docs(kvs, 0, 100, 10);
  CHECK_OK(TKV_Rollback(kvs, 0, 105));
  uint64_t seqno = 0;
  CHECK_OK(TKV_GetMaxSeqNo(kvs, 0, &seqno));
  CHECK(seqno == 100);
  CHECK_STATUS(TKV_Rollback(kvs, 0, 50), 13, NULL);
  DestroyLarchKVStore(kvs);

  /* The clone holds the engine's configuration. */
  char clone_config[700];
  snprintf(clone_config, sizeof(clone_config), "%s/clone-source/config.json",
           engine_path("clone-a"));
  CHECK(access(clone_config, R_OK) == 0);
}

/* ---- statistics ---- */

static int all_bytes(const void* p, size_t n, unsigned char b) {
  for (size_t i = 0; i < n; ++i) {
    if (((const unsigned char*)p)[i] != b) return 0;
  }
  return 1;
}

static void test_statistics(void) {
  LarchKVStore* kvs = open_engine("stats", NULL);
  SizedBuf dump = TKV_GetStatsDump(kvs, -1);
  CHECK(dump.data != NULL && dump.data[0] == '{');
  char* text = strndup(dump.data, dump.size);
  CHECK(strchr(text, '\n') == NULL && strstr(text, "\"NGets\":") != NULL);
  CHECK(strstr(text, "PercentileHist") == NULL);
  free(text);
  TKV_Free(dump.data, dump.size);

  CHECK_OK(TKV_CreateKVStore(kvs, 0, 1));
  CHECK_OK(TKV_CreateKVStore(kvs, 1, 1));
  write_docs(kvs, 0, 0, 30);
  write_docs(kvs, 1, 0, 20);
  CHECK_OK(TKV_Sync(kvs)); /* item counts come from the tables */
  check_doc(kvs, 0, 3);

  CLarchStats es;
  memset(&es, 0xab, sizeof(es));
  TKV_GetStats(kvs, &es);
  CHECK(es.NSets == 50 && es.NGets >= 1 && es.NumKVStores == 2);
  CHECK(es.reserved604 == 0 && all_bytes(es.reserved644, sizeof(es.reserved644), 0));
  CHECK(es.reserved1084 == 0 && es.reserved560 == 0);
  TKV_GetStats(kvs, NULL);

  CKVStoreStats ks;
  memset(&ks, 0xab, sizeof(ks));
  TKV_GetKVStoreStats(kvs, &ks, 0, 0); /* count 0: untouched */
  CHECK(all_bytes(&ks, sizeof(ks), 0xab));
  TKV_GetKVStoreStats(kvs, &ks, 70000, 1); /* not a vbid: untouched */
  CHECK(all_bytes(&ks, sizeof(ks), 0xab));
  TKV_GetKVStoreStats(kvs, &ks, 5, 1); /* missing store: untouched */
  CHECK(all_bytes(&ks, sizeof(ks), 0xab));
  TKV_GetKVStoreStats(kvs, &ks, 0, 1);
  CHECK(ks.NSets == 30 && ks.ItemCount == 30 && ks.reserved492 == 0);
  /* 488 is the block-cache bytes at 456 over the index total at 552. */
  CHECK(ks.ResidentIndexBlocksSize <= ks.TotalMemUsed);
  CHECK(ks.IndexBlocksTotal > 0 &&
        ks.ResidentRatio == (float)ks.ResidentIndexBlocksSize / (float)ks.IndexBlocksTotal);
  TKV_GetKVStoreStats(kvs, &ks, 0, 2);
  CHECK(ks.NSets == 50 && ks.ItemCount == 50);
  TKV_GetKVStoreStats(kvs, &ks, 10, 5); /* no store in range: zeros */
  CHECK(all_bytes(&ks, sizeof(ks), 0));
  CHECK(ks.ResidentRatio == 0.0f);
  TKV_GetKVStoreStats(kvs, &ks, 65530, 100); /* stops at 65535, never wraps to 0 */
  CHECK(ks.NSets == 0);

  Doc local;
  snprintf(local.key, sizeof(local.key), "_local/vbstate");
  snprintf(local.value, sizeof(local.value), "{}");
  make_meta(local.meta, 0);
  CRecord lrec = write_record(TKV_OP_LOCAL_SET, &local);
  CHECK_OK(TKV_Write(kvs, 1, 1, &lrec, 1));
  TKV_GetLocalStoreStats(kvs, &ks, 0, 2);
  CHECK(ks.NSets == 1);

  dump = TKV_GetKVStoreStatsDump(kvs, 9, 2);
  CHECK(dump.size == 4 && memcmp(dump.data, "null", 4) == 0);
  TKV_Free(dump.data, dump.size);
  dump = TKV_GetKVStoreStatsDump(kvs, 0, 2);
  text = strndup(dump.data, dump.size);
  CHECK(strstr(text, "\"KeyIndexTree\": {") != NULL && strstr(text, "\"SeqIndexTree\": {") != NULL);
  CHECK(strstr(text, "\n  \"NSets\": 30") != NULL);
  free(text);
  TKV_Free(dump.data, dump.size);
  DestroyLarchKVStore(kvs);
}

/* ---- table reader ---- */

/* The number of some table file of `dir`, or 0 when there is none. */
static uint64_t find_table(const char* dir) {
  DIR* d = opendir(dir);
  if (d == NULL) return 0;
  uint64_t found = 0;
  struct dirent* e;
  while ((e = readdir(d)) != NULL) {
    unsigned long long n;
    char tail[16];
    if (sscanf(e->d_name, "sstable.%llu.%15s", &n, tail) == 2 && strcmp(tail, "data") == 0) {
      found = n;
      break;
    }
  }
  closedir(d);
  return found;
}

static void test_table_reader(void) {
  LarchKVStore* kvs = open_engine("tables", NULL);
  CHECK_OK(TKV_CreateKVStore(kvs, 4, 1));
  write_docs(kvs, 4, 0, 300);
  CHECK_OK(TKV_Sync(kvs));

  char dir[600];
  snprintf(dir, sizeof(dir), "%s/kvstore-4/rev-000000001/seqIndex", engine_path("tables"));
  uint64_t table = find_table(dir);
  CHECK(table != 0);
  LarchSSTableReader* r = NewLarchSSTableReader(dir, table);
  CHECK(r != NULL && !TSR_HasError(r));
  CHECK(TSR_GetError(r) == NULL);
  TSR_SeekFirst(r);
  uint64_t last = 0;
  int n = 0;
  for (; TSR_Valid(r); TSR_Next(r), ++n) {
    SizedBuf key, meta, value;
    uint64_t seqno = 0;
    TSR_GetRecord(r, &key, &meta, &value, &seqno);
    CHECK(seqno > last);
    last = seqno;
    Doc want;
    fill_doc(&want, 4, (int)seqno - 1, seqno);
    CHECK(key.size == strlen(want.key) && memcmp(key.data, want.key, key.size) == 0);
    CHECK(meta.size == kMetaLen && memcmp(meta.data, want.meta, kMetaLen) == 0);
    CHECK(value.size == strlen(want.value) && memcmp(value.data, want.value, value.size) == 0);
  }
  CHECK(n > 0 && !TSR_HasError(r));
  TSR_SeekTo(r, 150);
  CHECK(TSR_Valid(r));
  SizedBuf key, meta, value;
  uint64_t seqno = 0;
  TSR_GetRecord(r, &key, &meta, &value, &seqno);
  CHECK(seqno >= 150);
  DestroyLarchSSTableReader(r);

  /* No such file: an error at once, and a reader that touches nothing. */
  r = NewLarchSSTableReader(dir, 999999);
  CHECK(r != NULL && TSR_HasError(r));
  char* err = TSR_GetError(r);
  CHECK(err != NULL && strncmp(err, "NotFound", 8) == 0);
  free(err);
  TSR_SeekFirst(r);
  TSR_SeekTo(r, 1);
  TSR_Next(r);
  CHECK(!TSR_Valid(r));
  key.data = (char*)1;
  TSR_GetRecord(r, &key, &meta, &value, &seqno);
  CHECK(key.data == NULL && key.size == 0 && value.data == NULL);
  DestroyLarchSSTableReader(r);
  CHECK(!TSR_Valid(NULL) && !TSR_HasError(NULL) && TSR_GetError(NULL) == NULL);
  DestroyLarchKVStore(kvs);
}

/* ---- restarts and damage ---- */

static void test_reopen(void) {
  LarchKVStore* kvs = open_engine("reopen", NULL);
  CHECK_OK(TKV_CreateKVStore(kvs, 6, 1));
  write_docs(kvs, 6, 0, 250);
  LarchSnapshot* snap = TKV_GetSnapshot(kvs, 6, 0);
  char dest[64];
  Doc want;
  fill_doc(&want, 6, 99, 100);
  CHECK_OK(TKV_GetBySeqno(kvs, 100, dest, strlen(want.value), snap));
  CHECK(memcmp(dest, want.value, strlen(want.value)) == 0);
  TKV_PutSnapshot(snap);
  DestroyLarchKVStore(kvs);

  kvs = open_engine("reopen", NULL);
  uint64_t seqno = 0;
  CHECK_OK(TKV_GetMaxSeqNo(kvs, 6, &seqno));
  CHECK(seqno == 250);
  for (int n = 0; n < 250; n += 7) check_doc(kvs, 6, n);
  DestroyLarchKVStore(kvs);
}

static void test_damaged_directory(void) {
  LarchKVStore* kvs = open_engine("damaged", NULL);
  CHECK_OK(TKV_CreateKVStore(kvs, 0, 1));
  write_docs(kvs, 0, 0, 10);
  DestroyLarchKVStore(kvs);
  char path[600];
  snprintf(path, sizeof(path), "%s/config.json", engine_path("damaged"));
  FILE* f = fopen(path, "w");
  CHECK(f != NULL);
  fputs("{ not json", f);
  fclose(f);
  kvs = NewLarchKVStore(engine_path("damaged"), NULL);
  CHECK(kvs != NULL);
  CStatus st = TKV_Open(kvs);
  CHECK(st.code > 1 && st.len > 0);
  TKV_Free((void*)st.msg, st.len);
  /* Calls on the engine that failed to open answer with a status too. */
  CHECK_STATUS(TKV_CreateKVStore(kvs, 0, 1), 3,
               "CreateKVStore can only be called on an opened larch instance");
  DestroyLarchKVStore(kvs);
}

/* ---- data recovery ---- */

static uint64_t tree_hash;

static int hash_entry(const char* path, const struct stat* sb, int flag, struct FTW* ftw) {
  (void)ftw;
  if (flag != FTW_F) return 0;
  uint64_t h = 1469598103934665603ull;
  for (const char* p = path + strlen(root); *p; ++p) h = (h ^ (uint8_t)*p) * 1099511628211ull;
  FILE* f = fopen(path, "rb");
  CHECK(f != NULL);
  int c;
  while ((c = fgetc(f)) != EOF) h = (h ^ (uint8_t)c) * 1099511628211ull;
  fclose(f);
  tree_hash += h ^ (uint64_t)sb->st_size;
  return 0;
}

/* Names and contents of every file below `path`. */
static uint64_t hash_tree(const char* path) {
  tree_hash = 0;
  CHECK(nftw(path, hash_entry, 16, FTW_PHYS) == 0);
  return tree_hash;
}

static int key_calls;

static const LarchEncryptionKey* no_keys(const char* id, uint64_t len, void* ctx) {
  (void)id;
  CHECK(len > 0); /* the empty id never reaches the host */
  ++*(int*)ctx;
  return NULL;
}

static void check_recovery_error(DataRecovery* dr, const char* want) {
  CHECK(dr != NULL && TDR_HasError(dr));
  const char* err = TDR_GetError(dr);
  if (strcmp(err, want) != 0) {
    fprintf(stderr, "recovery error \"%s\", want \"%s\"\n", err, want);
    exit(1);
  }
  int32_t ids[1024];
  CHECK(TDR_GetKVStoreIDList(dr, ids) == 0);
  SizedBuf out = {NULL, 0};
  CHECK(TDR_GetLocalDoc(dr, 0, "k", 1, &out) == -1);
  DestroyLarchDBRecovery(dr);
}

static void test_recovery(void) {
  const char* path = engine_path("recovery");
  LarchKVStore* kvs = open_engine("recovery", NULL);
  CHECK_OK(TKV_CreateKVStore(kvs, 0, 1));
  CHECK_OK(TKV_CreateKVStore(kvs, 5, 1));
  write_docs(kvs, 0, 0, 120);
  write_docs(kvs, 5, 0, 30);
  Doc local;
  snprintf(local.key, sizeof(local.key), "_local/vbstate");
  snprintf(local.value, sizeof(local.value), "{\"state\":\"replica\"}");
  make_meta(local.meta, 0);
  CRecord lrec = write_record(TKV_OP_LOCAL_SET, &local);
  CHECK_OK(TKV_Write(kvs, 0, 1, &lrec, 1));
  CHECK_OK(TKV_Sync(kvs));
  DestroyLarchKVStore(kvs);
  const uint64_t before = hash_tree(path);

  for (int skip = 0; skip <= 1; ++skip) {
    DataRecovery* dr = NewLarchDBRecovery(path, skip);
    CHECK(dr != NULL);
    if (TDR_HasError(dr)) fprintf(stderr, "recovery: %s\n", TDR_GetError(dr));
    CHECK(!TDR_HasError(dr) && strcmp(TDR_GetError(dr), "OK") == 0);
    int32_t ids[1024];
    CHECK(TDR_GetKVStoreIDList(dr, ids) == 2);
    CHECK((ids[0] == 0 && ids[1] == 5) || (ids[0] == 5 && ids[1] == 0));

    SizedBuf out = {NULL, 0};
    CHECK(TDR_GetLocalDoc(dr, 0, local.key, strlen(local.key), &out) == 0);
    CHECK(out.size == strlen(local.value) && memcmp(out.data, local.value, out.size) == 0);
    SizedBuf kept = out;
    CHECK(TDR_GetLocalDoc(dr, 0, "_local/none", 11, &out) == -1);
    CHECK(out.data == kept.data && out.size == kept.size && !TDR_HasError(dr));

    static const struct { int vbid, docs; } stores[] = {{0, 120}, {5, 30}};
    for (int s = 0; s < 2; ++s) {
      DataRecoveryIterator* it = TDR_NewKVStoreIterator(dr, stores[s].vbid);
      SizedBuf key, meta, value;
      uint64_t seqno = 0;
      CHECK(TDRItr_EOF(it) && TDRItr_GetRecord(it, &key, &meta, &value, &seqno) == -1);
      int n = 0;
      for (TDRItr_SeekFirst(it); !TDRItr_EOF(it); TDRItr_Next(it), ++n) {
        CHECK(TDRItr_GetRecord(it, &key, &meta, &value, &seqno) == 0);
        Doc want;
        fill_doc(&want, stores[s].vbid, n, (uint64_t)(n + 1));
        CHECK(seqno == (uint64_t)(n + 1));
        CHECK(key.size == strlen(want.key) && memcmp(key.data, want.key, key.size) == 0);
        CHECK(meta.size == kMetaLen && memcmp(meta.data, want.meta, kMetaLen) == 0);
        CHECK(value.size == strlen(want.value) && memcmp(value.data, want.value, value.size) == 0);
      }
      CHECK(n == stores[s].docs && !TDRItr_HasError(it));
      TDRItr_Next(it);
      CHECK(TDRItr_EOF(it) && TDRItr_GetRecord(it, &key, &meta, &value, &seqno) == -1);
      /* A seek after the end starts again. */
      TDRItr_Seek(it, 10, 12);
      CHECK(TDRItr_GetRecord(it, &key, &meta, &value, &seqno) == 0 && seqno == 10);
      TDR_DestroyKVStoreIterator(it);
    }
    DataRecoveryIterator* missing = TDR_NewKVStoreIterator(dr, 9);
    TDRItr_SeekFirst(missing);
    CHECK(TDRItr_HasError(missing) && TDRItr_EOF(missing));
    CHECK(strcmp(TDRItr_GetError(missing),
                 "InternalError: Failed to open NewSeqIterator for kvid:9") == 0);
    TDR_DestroyKVStoreIterator(missing);
    DataRecoveryIterator* wide = TDR_NewKVStoreIterator(dr, 65536); /* never store 0 */
    TDRItr_SeekFirst(wide);
    CHECK(TDRItr_HasError(wide) && TDRItr_EOF(wide));
    TDR_DestroyKVStoreIterator(wide);
    DestroyLarchDBRecovery(dr);
  }

  /* The key function is asked for no key of an unencrypted directory. */
  key_calls = 0;
  DataRecovery* dr = NewLarchEncryptedDBRecovery(path, true, no_keys, &key_calls);
  CHECK(dr != NULL && !TDR_HasError(dr));
  DataRecoveryIterator* it = TDR_NewKVStoreIterator(dr, 5);
  TDRItr_SeekFirst(it);
  CHECK(!TDRItr_EOF(it) && !TDRItr_HasError(it));
  TDR_DestroyKVStoreIterator(it);
  DestroyLarchDBRecovery(dr);
  CHECK(key_calls == 0);
  CHECK(hash_tree(path) == before); /* salvage changed nothing */

  char want[700];
  snprintf(want, sizeof(want), "NotFound: DataRecovery::Open %s/none does not exist", root);
  char missing_path[600];
  snprintf(missing_path, sizeof(missing_path), "%s/none", root);
  check_recovery_error(NewLarchDBRecovery(missing_path, false), want);
  const char* empty = engine_path("recovery-empty");
  CHECK(mkdir(empty, 0755) == 0);
  snprintf(want, sizeof(want), "NotFound: DataRecovery::Open There are no kvstores in %s", empty);
  check_recovery_error(NewLarchDBRecovery(empty, false), want);
  /* A store id of 65535 leaves no room for MaxKVStores. */
  static const char* const parts[] = {"", "/kvstore-65535", "/kvstore-65535/rev-000000001"};
  char dir[700];
  const char* top = engine_path("recovery-wide");
  for (int i = 0; i < 3; ++i) {
    snprintf(dir, sizeof(dir), "%s%s", top, parts[i]);
    CHECK(mkdir(dir, 0755) == 0);
  }
  static const char* const trees[] = {"keyIndex", "seqIndex", "localIndex"};
  for (int i = 0; i < 3; ++i) {
    snprintf(dir, sizeof(dir), "%s%s/%s", top, parts[2], trees[i]);
    CHECK(mkdir(dir, 0755) == 0);
    strcat(dir, "/config.json");
    FILE* f = fopen(dir, "w");
    CHECK(f != NULL);
    fputs("{}", f);
    fclose(f);
  }
  DataRecovery* wide_store = NewLarchDBRecovery(top, true);
  CHECK(wide_store != NULL && TDR_HasError(wide_store));
  CHECK(strstr(TDR_GetError(wide_store), "kvstore id 65535") != NULL);
  DestroyLarchDBRecovery(wide_store);

  DataRecovery* no_path = NewLarchDBRecovery(NULL, false);
  CHECK(no_path != NULL && TDR_HasError(no_path));
  DestroyLarchDBRecovery(no_path);
  DataRecovery* no_fn = NewLarchEncryptedDBRecovery(path, false, NULL, NULL);
  CHECK(no_fn != NULL && TDR_HasError(no_fn));
  DestroyLarchDBRecovery(no_fn);
  CHECK(!TDR_HasError(NULL) && TDR_GetError(NULL) == NULL &&
        TDR_NewKVStoreIterator(NULL, 0) == NULL);
  CHECK(TDR_GetKVStoreIDList(NULL, NULL) == 0);
  SizedBuf out;
  CHECK(TDR_GetLocalDoc(NULL, 0, "k", 1, &out) == -1);
  TDRItr_SeekFirst(NULL);
  TDRItr_Next(NULL);
  CHECK(!TDRItr_EOF(NULL) && !TDRItr_HasError(NULL) && TDRItr_GetError(NULL) == NULL);
  DestroyLarchDBRecovery(NULL);
  TDR_DestroyKVStoreIterator(NULL);
}

/* More stores than the host's 1024-entry list holds: the count is -1 and
 * the handle says why. */
static void test_recovery_many_stores(void) {
  CConfig c;
  TKV_DefaultConfig(&c);
  c.MaxKVStores = 1100;
  LarchKVStore* kvs = open_engine("recovery-many", &c);
  for (int vbid = 0; vbid < 1025; ++vbid) CHECK_OK(TKV_CreateKVStore(kvs, vbid, 1));
  write_docs(kvs, 1024, 0, 3);
  CHECK_OK(TKV_Sync(kvs));
  DestroyLarchKVStore(kvs);

  DataRecovery* dr = NewLarchDBRecovery(engine_path("recovery-many"), true);
  CHECK(dr != NULL && !TDR_HasError(dr));
  static int32_t ids[1025];
  ids[1024] = -7;
  CHECK(TDR_GetKVStoreIDList(dr, ids) == -1);
  CHECK(ids[1024] == -7); /* nothing written past the host's array */
  CHECK(TDR_HasError(dr));
  CHECK(strcmp(TDR_GetError(dr), "InternalError: Larch shard contains more than 1024 kvstores.") ==
        0);
  DataRecoveryIterator* it = TDR_NewKVStoreIterator(dr, 1024);
  TDRItr_SeekFirst(it);
  int n = 0;
  for (; !TDRItr_EOF(it); TDRItr_Next(it)) ++n;
  CHECK(n == 3);
  TDR_DestroyKVStoreIterator(it);
  DestroyLarchDBRecovery(dr);
}

/* ---- threads ---- */

typedef struct Worker {
  LarchKVStore* kvs;
  int vbid;
} Worker;

static void* run_worker(void* arg) {
  Worker* w = (Worker*)arg;
  write_docs(w->kvs, w->vbid, 0, 500);
  for (int n = 0; n < 500; n += 5) check_doc(w->kvs, w->vbid, n);
  LarchSnapshot* snap = TKV_GetSnapshot(w->kvs, w->vbid, 0);
  LarchKeyIterator* it = TKV_NewKeyIterator(w->kvs, snap);
  int count = 0;
  CHECK_OK(TKVItr_SeekFirst(it));
  for (; TKVItr_Valid(it); TKVItr_Next(it)) ++count;
  CHECK(count == 500);
  TKV_DestroyKeyIterator(it);
  TKV_PutSnapshot(snap);
  return NULL;
}

static void test_threads(void) {
  LarchKVStore* kvs = open_engine("threads", NULL);
  Worker workers[4];
  pthread_t threads[4];
  for (int i = 0; i < 4; ++i) {
    workers[i] = (Worker){kvs, 10 + i};
    CHECK_OK(TKV_CreateKVStore(kvs, 10 + i, 1));
  }
  for (int i = 0; i < 4; ++i)
    CHECK(pthread_create(&threads[i], NULL, run_worker, &workers[i]) == 0);
  for (int i = 0; i < 4; ++i) pthread_join(threads[i], NULL);
  CLarchStats es;
  TKV_GetStats(kvs, &es);
  CHECK(es.NSets == 2000);
  DestroyLarchKVStore(kvs);
}

/* Before the host installs the execution environment, a call that needs it
 * gives its quiet answer and one line on standard error, and the engine
 * object installs the default switch itself; run in a child, since
 * installation is once per process. */
static void test_without_environment(void) {
  pid_t pid = fork();
  CHECK(pid >= 0);
  if (pid == 0) {
    capture_begin();
    LarchSSTableReader* r = NewLarchSSTableReader(engine_path("no-env"), 1);
    const char* err = capture_end();
    if (r != NULL || count_lines_starting(err, "CAPI::NewLarchSSTableReader:") != 1 ||
        strstr(err, "'initialized'") == NULL) {
      _exit(2);
    }
    LarchKVStore* kvs = NewLarchKVStore(engine_path("no-env"), NULL);
    if (kvs == NULL) _exit(3);
    CStatus st = TKV_Open(kvs);
    if (st.code != 0) _exit(4);
    st = TKV_CreateKVStore(kvs, 70000, 1);
    int ok = st.code == 3;
    TKV_Free((void*)st.msg, st.len);
    DestroyLarchKVStore(kvs);
    _exit(ok ? 0 : 5);
  }
  int status = 0;
  CHECK(waitpid(pid, &status, 0) == pid);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "without environment: child status %d\n", status);
    exit(1);
  }
}

/* ---- exhausted memory ---- */

/* A sanitizer runtime reserves far more address space than any RLIMIT_AS
 * this test could set. */
static int sanitizer_runtime(void) {
  return dlsym(RTLD_DEFAULT, "__asan_init") != NULL || dlsym(RTLD_DEFAULT, "__tsan_init") != NULL;
}

static uint64_t address_space_bytes(void) {
  long pages = 0;
  FILE* f = fopen("/proc/self/statm", "r");
  if (f == NULL) return 0;
  if (fscanf(f, "%ld", &pages) != 1) pages = 0;
  fclose(f);
  return (uint64_t)pages * (uint64_t)sysconf(_SC_PAGESIZE);
}

enum { kBigBatch = 500, kBigValue = 20 << 10, kHealthyValue = 4096 };

/* The child's answer: 0, or which rule the engine broke. A write refused
 * for want of memory answers 12, never Corruption, nor "Zstd compression
 * failed". */
static int exhausted_memory_child(void) {
  LarchKVStore* kvs = NewLarchKVStore(engine_path("exhausted-memory"), NULL);
  if (kvs == NULL) return 2;
  CStatus st = TKV_Open(kvs);
  if (st.code != 0) return 3;
  st = TKV_CreateKVStore(kvs, 0, 1);
  if (st.code != 0) return 4;
  /* One healthy document, in a table of zstd-compressed blocks. */
  static char healthy[kHealthyValue];
  for (size_t i = 0; i < sizeof(healthy); ++i) healthy[i] = "healthy document "[i % 17];
  char meta[kMetaLen];
  make_meta(meta, 1);
  CRecord rec = {TKV_OP_SET, 0, "healthy", 7, healthy, sizeof(healthy), meta, kMetaLen};
  if (TKV_Write(kvs, 0, 1, &rec, 1).code != 0) return 5;
  if (TKV_SyncKVStore(kvs, 0).code != 0) return 6;

  static char keys[kBigBatch][32];
  static char metas[kBigBatch][kMetaLen];
  static CRecord batch[kBigBatch];
  char* big = malloc(kBigValue);
  if (big == NULL) return 7;
  memset(big, 'x', kBigValue);
  const uint64_t size = address_space_bytes();
  const struct rlimit limit = {size + (48u << 20), size + (48u << 20)};
  if (size == 0 || setrlimit(RLIMIT_AS, &limit) != 0) return 8;

  uint64_t seqno = 2;
  int failures = 0;
  /* Each refusal halves the values, so that memory runs out ever more
   * finely, down to the small blocks that error paths need. */
  uint64_t value_size = kBigValue;
  for (int round = 0; round < 200 && failures < 40; ++round) {
    for (int i = 0; i < kBigBatch; ++i) {
      snprintf(keys[i], sizeof(keys[i]), "big-%03d-%03d", round, i);
      make_meta(metas[i], seqno++);
      CRecord r = {TKV_OP_SET, 0, keys[i], strlen(keys[i]), big, value_size, metas[i], kMetaLen};
      batch[i] = r;
    }
    st = TKV_Write(kvs, 0, 1, batch, kBigBatch);
    if (st.code != 0) {
      ++failures;
      if (value_size > 16) value_size /= 2;
      if (st.code == 5) return 10;
      if (st.code != 12) {
        fprintf(stderr, "exhausted memory: write {%d, \"%.*s\"}\n", st.code, (int)st.len,
                st.msg ? st.msg : "");
        return 11;
      }
    }
    TKV_Free((void*)st.msg, st.len);
    /* The healthy document reads back or answers exhausted memory, never
     * damage. */
    static char value[kHealthyValue];
    char got_meta[64];
    CRecord get = {0, 0, "healthy", 7, value, 0, got_meta, 0};
    st = TKV_Get(kvs, 0, NULL, &get, 1);
    if (st.code != 0 && st.code != 12) return 12;
    if (st.code == 0 &&
        (get.valueLen != sizeof(healthy) || memcmp(value, healthy, sizeof(healthy)) != 0)) {
      return 13;
    }
    TKV_Free((void*)st.msg, st.len);
  }
  DestroyLarchKVStore(kvs);
  /* Without a failed write the limit proved nothing. */
  return failures > 0 ? 0 : 14;
}

/* Exhausted memory is an answer, not an abort: no C call ends the host, and
 * a healthy document never reads as Corruption. */
static void test_exhausted_memory(void) {
  if (sanitizer_runtime()) {
    puts(
        "capi_host_test: exhausted memory skipped: a sanitizer runtime cannot run under RLIMIT_AS");
    return;
  }
  fflush(NULL);
  pid_t pid = fork();
  CHECK(pid >= 0);
  if (pid == 0) {
    /* A hang is a failure too: bounded. */
    alarm(240);
    _exit(exhausted_memory_child());
  }
  int status = 0;
  CHECK(waitpid(pid, &status, 0) == pid);
  if (WIFSIGNALED(status)) {
    fprintf(stderr, "exhausted memory: child ended by signal %d\n", WTERMSIG(status));
    exit(1);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "exhausted memory: child answered %d\n", WEXITSTATUS(status));
    exit(1);
  }
}

int main(void) {
  make_temp_dir(root);
  test_without_environment();
  InitLarchExecutionEnv();
  /* First, while no engine has made the process's thread pool: the child
   * makes its own. */
  test_exhausted_memory();
  test_allocator_and_null_handles();
  test_default_config();
  test_management();
  test_write_validation();
  test_reads();
  test_prefix_scan();
  test_key_iterator();
  test_checkpoints();
  test_maintenance_and_clone();
  test_statistics();
  test_table_reader();
  test_reopen();
  test_damaged_directory();
  test_recovery();
  test_recovery_many_stores();
  test_threads();
  remove_tree(root);
  puts("capi_host_test: ok");
  return 0;
}
