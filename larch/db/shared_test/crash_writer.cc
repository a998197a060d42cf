// Opens the engine at argv[1], writes 300 documents to each of 4 stores,
// syncs and kills itself: a fresh process, so the crash does not depend on
// the state of a forked test process's threads.
//
// With "hold <first doc>" after the path it holds the engine open instead:
// it writes rounds of 100 documents to each of 4 stores from that document
// on, syncs the log after each round and prints "acked <n>" once every
// document below n is acknowledged, until SIGTERM makes it close the engine
// and print "closed" (or the test kills it). An open that fails prints
// "refused <status>".
//
// With "synckv" after the path it opens the engine without the log, writes
// the next 5 seqnos of store 0 (document n has seqno n) while a second
// thread lists the store's checkpoints, makes the store durable with
// SyncKVStore and kills itself as soon as that answers OK.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "db/shared_test/host_docs.h"

namespace {

int Hold(const char* path, int firstDoc) {
  // Blocked before the engine starts its threads, so only sigwait sees it.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
  larch::Larch::Config config = larch_host::HostConfig(path);
  larch::Larch db(config);
  const larch::Status s = db.Open();
  if (!s.ok()) {
    std::printf("refused %s\n", s.String().c_str());
    return 1;
  }
  const timespec none = {0, 0};
  constexpr int kRounds = 200;
  bool stop = false;
  for (int round = 0; round < kRounds && !stop; ++round) {
    const int n = firstDoc + round * 100;
    if (!larch_host::WriteHostDocs(db, 4, 100, n).ok()) return 2;
    if (!db.Sync(false).ok()) return 3;
    std::printf("acked %d\n", n + 100);
    std::fflush(stdout);
    stop = sigtimedwait(&term, nullptr, &none) == SIGTERM;
  }
  int sig = 0;
  if (!stop) sigwait(&term, &sig);
  db.Close();
  std::printf("closed\n");
  return 0;
}

int SyncStoreAndKill(const char* path) {
  larch::Larch::Config config = larch_host::HostConfig(path);
  config.EnableWAL = false;
  larch::Larch db(config);
  if (!db.Open().ok()) return 1;
  uint64_t high = 0;
  if (db.KVStoreExists(0) && !db.GetMaxSeqno(0, high).ok()) return 2;
  std::vector<std::string> keys, metas;
  for (uint64_t n = high + 1; n <= high + 5; ++n) {
    keys.push_back(larch_host::Key(0, static_cast<int>(n)));
    metas.push_back(std::to_string(n));
  }
  const std::string value(40, 'v');
  std::vector<larch::Larch::WriteOperation> ops(keys.size());
  for (size_t i = 0; i < ops.size(); ++i) {
    ops[i].key = keys[i];
    ops[i].meta = metas[i];
    ops[i].value = value;
  }
  if (!db.WriteDocs(0, ops, 1).ok()) return 3;
  std::atomic<bool> done{false};
  std::promise<void> listing;
  std::thread lister([&] {
    std::vector<std::shared_ptr<larch::Larch::Checkpoint>> listed;
    (void)db.GetCheckpoints(0, listed);
    listing.set_value();
    while (!done.load()) (void)db.GetCheckpoints(0, listed);
  });
  listing.get_future().wait();
  if (!db.SyncKVStore(0).ok()) {
    done.store(true);
    lister.join();
    return 4;
  }
  kill(getpid(), SIGKILL);
  return 5;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[2]) == "hold") return Hold(argv[1], std::stoi(argv[3]));
  if (argc == 3 && std::string(argv[2]) == "synckv") return SyncStoreAndKill(argv[1]);
  if (argc != 2) return 64;
  larch::Larch::Config config = larch_host::HostConfig(argv[1]);
  larch::Larch db(config);
  if (!db.Open().ok()) return 1;
  if (!larch_host::WriteHostDocs(db, 4, 300).ok()) return 2;
  if (!db.Sync(false).ok()) return 3;
  kill(getpid(), SIGKILL);
  return 4;
}
