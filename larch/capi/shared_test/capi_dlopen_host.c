/* A C host that loads the engine at run time, as the data service does, and
 * drives a write, read and iterate round trip through dlsym alone. */
#include <dlfcn.h>

#include "capi/shared_test/capi_test_util.h"

#define LOAD(lib, name)                                                \
  __typeof__(&name) p_##name = (__typeof__(&name))dlsym((lib), #name); \
  CHECK(p_##name != NULL)

int main(int argc, char** argv) {
  CHECK(argc == 2);
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "capi_dlopen_host: %s\n", dlerror());
    return 1;
  }
  LOAD(lib, InitLarchExecutionEnv);
  LOAD(lib, NewLarchKVStore);
  LOAD(lib, DestroyLarchKVStore);
  LOAD(lib, TKV_DefaultConfig);
  LOAD(lib, TKV_Open);
  LOAD(lib, TKV_CreateKVStore);
  LOAD(lib, TKV_Write);
  LOAD(lib, TKV_Get);
  LOAD(lib, TKV_GetSnapshot);
  LOAD(lib, TKV_PutSnapshot);
  LOAD(lib, TKV_NewKeyIterator);
  LOAD(lib, TKV_DestroyKeyIterator);
  LOAD(lib, TKVItr_SeekFirst);
  LOAD(lib, TKVItr_Valid);
  LOAD(lib, TKVItr_Next);
  LOAD(lib, TKVItr_GetRecord);

  p_InitLarchExecutionEnv();
  char dir[256];
  make_temp_dir(dir);
  CConfig config;
  p_TKV_DefaultConfig(&config);
  config.MaxKVStores = 8;
  LarchKVStore* kvs = p_NewLarchKVStore(dir, &config);
  CHECK(kvs != NULL);
  CStatus st = p_TKV_Open(kvs);
  CHECK(st.code == 0);
  st = p_TKV_CreateKVStore(kvs, 5, 1);
  CHECK(st.code == 0);

  enum { kDocs = 100 };
  char keys[kDocs][16], values[kDocs][32], metas[kDocs][kMetaLen];
  CRecord recs[kDocs];
  for (int i = 0; i < kDocs; ++i) {
    snprintf(keys[i], sizeof(keys[i]), "doc-%03d", i);
    snprintf(values[i], sizeof(values[i]), "body %d", i * i);
    make_meta(metas[i], (uint64_t)i + 1);
    recs[i] = (CRecord){TKV_OP_SET,        0,        keys[i], strlen(keys[i]), values[i],
                        strlen(values[i]), metas[i], kMetaLen};
  }
  st = p_TKV_Write(kvs, 5, 1, recs, kDocs);
  CHECK(st.code == 0);

  char out[32];
  CRecord get = {0, 0, keys[42], strlen(keys[42]), out, 0, NULL, 0};
  st = p_TKV_Get(kvs, 5, NULL, &get, 1);
  CHECK(st.code == 0 && get.valueLen == strlen(values[42]));
  CHECK(memcmp(out, values[42], get.valueLen) == 0);

  LarchSnapshot* snap = p_TKV_GetSnapshot(kvs, 5, 0);
  LarchKeyIterator* it = p_TKV_NewKeyIterator(kvs, snap);
  CHECK(snap != NULL && it != NULL);
  st = p_TKVItr_SeekFirst(it);
  CHECK(st.code == 0);
  int n = 0;
  for (; p_TKVItr_Valid(it); p_TKVItr_Next(it), ++n) {
    SizedBuf key, value;
    CHECK(p_TKVItr_GetRecord(it, &key, &value, 0) == 0);
    CHECK(key.size == strlen(keys[n]) && memcmp(key.data, keys[n], key.size) == 0);
    CHECK(value.size == strlen(values[n]) && memcmp(value.data, values[n], value.size) == 0);
  }
  CHECK(n == kDocs);
  p_TKV_DestroyKeyIterator(it);
  p_TKV_PutSnapshot(snap);
  p_DestroyLarchKVStore(kvs);
  remove_tree(dir);
  puts("capi_dlopen_host: ok");
  return 0;
}
