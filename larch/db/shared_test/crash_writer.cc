// Opens the engine at argv[1], writes 300 documents to each of 4 stores,
// syncs and kills itself: a fresh process, so the crash does not depend on
// the state of a forked test process's threads.

#include <signal.h>
#include <unistd.h>

#include "db/shared_test/host_docs.h"

int main(int argc, char** argv) {
  if (argc != 2) return 64;
  larch::Larch::Config config = larch_host::HostConfig(argv[1]);
  larch::Larch db(config);
  if (!db.Open().ok()) return 1;
  if (!larch_host::WriteHostDocs(db, 4, 300).ok()) return 2;
  if (!db.Sync(false).ok()) return 3;
  kill(getpid(), SIGKILL);
  return 4;
}
