/* Checks and helpers of the C hosts that test the engine's C interface. */
#ifndef LARCH_CAPI_SHARED_TEST_CAPI_TEST_UTIL_H_
#define LARCH_CAPI_SHARED_TEST_CAPI_TEST_UTIL_H_

#include <ftw.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "capi/larch_capi.h"

#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      exit(1);                                                                 \
    }                                                                          \
  } while (0)

/* Checks a status's code and message, then releases the message. */
#define CHECK_STATUS(st, want_code, want_msg) \
  check_status((st), (want_code), (want_msg), __FILE__, __LINE__)

static inline void check_status(CStatus st, int32_t code, const char* msg, const char* file,
                                int line) {
  int ok = st.code == code && st.reserved == 0;
  if (ok && msg != NULL) {
    ok = st.len == strlen(msg) && st.msg != NULL && memcmp(st.msg, msg, st.len) == 0;
  }
  if (ok && code == 0) ok = st.msg == NULL && st.len == 0;
  if (!ok) {
    fprintf(stderr, "%s:%d: status {%d, \"%.*s\"}, want {%d, \"%s\"}\n", file, line, st.code,
            (int)st.len, st.msg ? st.msg : "", code, msg ? msg : "(any)");
    exit(1);
  }
  TKV_Free((void*)st.msg, st.len);
}

#define CHECK_OK(st) CHECK_STATUS((st), 0, NULL)

/* The data service's version-0 metadata record of a document written
 * under `seqno`: 24 bytes. */
enum { kMetaLen = 24 };
static inline void make_meta(char* out, uint64_t seqno) {
  memset(out, 0, kMetaLen);
  for (int i = 0; i < 6; ++i) out[1 + i] = (char)((seqno >> (8 * i)) & 0xff);
  out[21] = 1; /* revSeqno 1; exptime and flags 0 */
}

static inline int remove_entry(const char* path, const struct stat* sb, int flag, struct FTW* ftw) {
  (void)sb;
  (void)flag;
  (void)ftw;
  return remove(path);
}

/* A fresh directory under $TMPDIR (or /tmp); `out` holds at least 256 bytes. */
static inline void make_temp_dir(char* out) {
  const char* base = getenv("TMPDIR");
  snprintf(out, 256, "%s/larch-capi-XXXXXX", base && *base ? base : "/tmp");
  CHECK(mkdtemp(out) != NULL);
}

static inline void remove_tree(const char* path) {
  nftw(path, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

#endif /* LARCH_CAPI_SHARED_TEST_CAPI_TEST_UTIL_H_ */
