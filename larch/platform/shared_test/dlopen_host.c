/* A plain C host that loads the engine with local symbols: the library's
 * replacement operators must stay out of the host's way, and memory from
 * each side must be freed by its own side without trouble. */
#include <dlfcn.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef void* (*malloc_fn)(size_t);
typedef void (*free_fn)(void*);
typedef char* (*strdup_fn)(const char*);
typedef size_t (*usable_fn)(const void*);

static int fail(const char* what) {
  fprintf(stderr, "dlopen_host: %s\n", what);
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 2) return fail("usage: dlopen_host <path to liblarch_shared.so>");
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) return fail(dlerror());
  malloc_fn lib_malloc = (malloc_fn)dlsym(lib, "hd_malloc");
  free_fn lib_free = (free_fn)dlsym(lib, "hd_free");
  strdup_fn lib_strdup = (strdup_fn)dlsym(lib, "hd_strdup");
  usable_fn lib_usable = (usable_fn)dlsym(lib, "hd_malloc_usable_size");
  if (!lib_malloc || !lib_free || !lib_strdup || !lib_usable) return fail("missing symbols");
  if (dlsym(lib, "_Znwm") == NULL) return fail("library does not carry its operator new");

  for (int round = 0; round < 1000; ++round) {
    size_t n = (size_t)(round * 37 % 5000) + 1;
    char* host = malloc(n);
    char* mine = lib_malloc(n);
    if (host == NULL || mine == NULL) return fail("allocation failed");
    memset(host, 'h', n);
    memset(mine, 'l', n);
    if (lib_usable(mine) < n) return fail("library block too small");
    /* The host's malloc_usable_size is still glibc's for glibc blocks. */
    if (malloc_usable_size(host) < n) return fail("host block too small");
    free(host);
    lib_free(mine);
  }
  char* text = lib_strdup("larch");
  if (text == NULL || strcmp(text, "larch") != 0) return fail("strdup");
  lib_free(text);
  puts("dlopen_host: ok");
  return 0;
}
