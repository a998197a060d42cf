/* Embeds the storage engine through its C interface (larch_capi.h), C11.
 *
 * Usage: engine_c SCRATCH_DIR
 *
 * Opens an engine directory under SCRATCH_DIR, writes a batch to one KV
 * store, reads it back by key and by key iterator, takes a checkpoint,
 * closes, reopens and checks that what was written is still there. Exits 1
 * at the first mismatch. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "capi/larch_capi.h"

enum { kVbid = 0, kRevision = 1, kDocs = 100, kMetaLen = 24 };

static void fail(const char* what) {
  fprintf(stderr, "mismatch: %s\n", what);
  exit(1);
}

/* A failed call carries a message the host releases with TKV_Free. */
static void check_ok(CStatus st, const char* what) {
  if (st.code == 0) return;
  fprintf(stderr, "%s: status %d: %.*s\n", what, (int)st.code, (int)st.len, st.msg ? st.msg : "");
  TKV_Free((void*)st.msg, st.len);
  exit(1);
}

/* The C interface reads a document's seqno from the data service's
 * metadata record: 24 bytes, the seqno in bytes 1 to 6, least significant
 * first. */
static void make_meta(char* out, uint64_t seqno) {
  memset(out, 0, kMetaLen);
  for (int i = 0; i < 6; ++i) out[1 + i] = (char)((seqno >> (8 * i)) & 0xff);
  out[21] = 1; /* revision seqno 1 */
}

static void key_of(char* out, size_t size, int n) { snprintf(out, size, "doc-%03d", n); }
static void value_of(char* out, size_t size, int n) {
  snprintf(out, size, "{\"n\":%d,\"from\":\"c\"}", n);
}

static LarchKVStore* open_engine(const char* path) {
  CConfig config;
  TKV_DefaultConfig(&config);
  config.MemoryQuota = 256u << 20;
  LarchKVStore* kvs = NewLarchKVStore(path, &config);
  if (kvs == NULL) fail("NewLarchKVStore");
  check_ok(TKV_Open(kvs), "TKV_Open");
  return kvs;
}

static void write_all(LarchKVStore* kvs) {
  static char keys[kDocs][16], values[kDocs][48], metas[kDocs][kMetaLen];
  CRecord records[kDocs];
  for (int n = 0; n < kDocs; ++n) {
    key_of(keys[n], sizeof keys[n], n);
    value_of(values[n], sizeof values[n], n);
    make_meta(metas[n], (uint64_t)n + 1);
    CRecord r = {TKV_OP_SET,        0,        keys[n], strlen(keys[n]), values[n],
                 strlen(values[n]), metas[n], kMetaLen};
    records[n] = r;
  }
  check_ok(TKV_Write(kvs, kVbid, kRevision, records, kDocs), "TKV_Write");
}

static void check_all(LarchKVStore* kvs) {
  for (int n = 0; n < kDocs; ++n) {
    char key[16], want[48], value[64] = {0}, meta[64] = {0};
    key_of(key, sizeof key, n);
    value_of(want, sizeof want, n);
    /* The buffers must hold the stored bytes in full; the lengths come back. */
    CRecord r = {0, 0, key, strlen(key), value, 0, meta, 0};
    check_ok(TKV_Get(kvs, kVbid, NULL, &r, 1), "TKV_Get");
    if (r.valueLen != strlen(want) || memcmp(value, want, r.valueLen) != 0) fail(key);
    if (r.metaLen != kMetaLen) fail("metadata length");
  }
  uint64_t seqno = 0;
  check_ok(TKV_GetMaxSeqNo(kvs, kVbid, &seqno), "TKV_GetMaxSeqNo");
  if (seqno != kDocs) fail("max seqno");
}

static void check_iterator(LarchKVStore* kvs) {
  LarchSnapshot* snapshot = TKV_GetSnapshot(kvs, kVbid, 0);
  if (snapshot == NULL) fail("TKV_GetSnapshot");
  LarchKeyIterator* it = TKV_NewKeyIterator(kvs, snapshot);
  if (it == NULL) fail("TKV_NewKeyIterator");
  int seen = 0;
  check_ok(TKVItr_SeekFirst(it), "TKVItr_SeekFirst");
  for (; TKVItr_Valid(it); TKVItr_Next(it)) {
    SizedBuf key, value;
    char want[16];
    if (TKVItr_GetRecord(it, &key, &value, 0) != 0) fail("TKVItr_GetRecord");
    key_of(want, sizeof want, seen);
    if (key.size != strlen(want) || memcmp(key.data, want, key.size) != 0) fail("iterator key");
    ++seen;
  }
  if (TKVItr_HasError(it)) fail(TKVItr_GetError(it));
  if (seen != kDocs) fail("iterator count");
  /* Release iterators and snapshots before the engine. */
  TKV_DestroyKeyIterator(it);
  TKV_PutSnapshot(snapshot);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s SCRATCH_DIR\n", argv[0]);
    return 2;
  }
  char path[4096];
  snprintf(path, sizeof path, "%s/engine-c", argv[1]);

  /* Once per process, before any other call. */
  InitLarchExecutionEnv();

  LarchKVStore* kvs = open_engine(path);
  write_all(kvs);
  check_all(kvs);
  check_iterator(kvs);

  uint64_t high = 0;
  check_ok(TKV_NewCheckpoint(kvs, kVbid, &high), "TKV_NewCheckpoint");
  if (high != kDocs) fail("checkpoint seqno");
  check_ok(TKV_Sync(kvs), "TKV_Sync");

  SizedBuf stats = TKV_GetStatsDump(kvs, -1);
  if (stats.data == NULL || stats.size == 0) fail("TKV_GetStatsDump");
  printf("statistics: %llu bytes of JSON\n", (unsigned long long)stats.size);
  TKV_Free(stats.data, stats.size);
  DestroyLarchKVStore(kvs); /* closes the engine */

  kvs = open_engine(path);
  if (!TKV_KVStoreExists(kvs, kVbid)) fail("the store after the reopen");
  check_all(kvs);
  check_iterator(kvs);
  DestroyLarchKVStore(kvs);
  printf("engine_c: all checks passed\n");
  return 0;
}
