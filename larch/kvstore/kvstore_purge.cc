// Expiry purging of a KV store's key index, and the garbage-collection
// contexts through which the key index reports the versions it drops.

#include <memory>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "kvstore/kvstore.h"
#include "kvstore/purger_stats.h"
#include "util/utils.h"

namespace larch {

void KVStore::installPurger(LSMTreeConfig& key) {
  const Larch::Config& c = *config.config;
  if (c.SpareFlag1 && c.TreeHookA && c.TreeHookB) {
    key.AuxHook2 = [expiry = c.TreeHookA](int64_t creationTimeNanos) {
      return std::make_unique<PurgerStats::Builder>(expiry, creationTimeNanos);
    };
  }
  key.AuxHook3 = ExpiryPurgePredicate(expiryFragThreshold, c.SpareCallback1);
  key.AuxHook1 = makeGCContext(*config.compactionCallbackFactory);
}

std::function<std::unique_ptr<GCContext>(bool)> KVStore::makeGCContext(
    const CompactionCallbackFactory& factory) {
  return [this, factory](bool forFlush) -> std::unique_ptr<GCContext> {
    std::unique_ptr<CompactionCallback> callback;
    if (!forFlush) {
      if (state.load() == State::ShutDown) {
        throw std::runtime_error(fmt::format(
            "Compaction invoked for a stopped kvstore kvID:{} revision:{}", vbid, revision));
      }
      if (factory) callback = factory(vbid);
    }
    return std::make_unique<DocSeqGCContext>(&docSeqCollector, *config.seqnoFromMetaHook,
                                             !config.config->EnableUpdateStatusForSet,
                                             std::move(callback));
  };
}

Status KVStore::RunPurger(std::function<void()> onDone, bool force,
                          const std::vector<std::string>& dropEncryptionKeys) {
  std::lock_guard<std::mutex> g(stateMutex);
  if (!dropEncryptionKeys.empty()) {
    Status s;
    for (LSMTree* t : {keyTree.get(), seqTree.get(), localTree.get()}) {
      s = t->RunPurger(nullptr, force, dropEncryptionKeys);
      if (!s.ok()) break;
    }
    return s;
  }
  lastPurgeTime.store(SteadyNowNanos());
  // The tree also ends a run it could not queue, or a forced run that
  // failed, before answering; callers undo their count of runs in flight on
  // a failed Status, so such an end must not call onDone as well. An end
  // seen before the answer waits for it.
  struct End {
    std::mutex mu;
    bool answered = false;
    bool endedEarly = false;
    std::function<void()> onDone;
  };
  auto end = std::make_shared<End>();
  end->onDone = std::move(onDone);
  auto done = [this, end] {
    const int64_t now = SteadyNowNanos();
    {
      std::lock_guard<std::mutex> l(end->mu);
      if (!end->answered) {
        end->endedEarly = true;
        return;
      }
    }
    if (end->onDone) end->onDone();
    lastPurgeTime.store(now);
  };
  const Status s = keyTree->RunPurger(std::move(done), force, {});
  bool ended;
  {
    std::lock_guard<std::mutex> l(end->mu);
    end->answered = true;
    ended = end->endedEarly;
  }
  if (ended && s.ok()) {
    if (end->onDone) end->onDone();
    lastPurgeTime.store(SteadyNowNanos());
  }
  return s;
}

bool KVStore::IsPurgerDue() const {
  if (!config.config->SpareFlag1) return false;
  const int64_t interval = config.getExpiryPurgerInterval ? config.getExpiryPurgerInterval()
                                                          : config.config->KVStorePurgerInterval;
  return interval * 1000000000 < SteadyNowNanos() - lastPurgeTime.load();
}

}  // namespace larch
