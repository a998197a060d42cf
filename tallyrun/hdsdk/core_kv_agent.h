#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/result.h"
#include "hdcore/agent.h"
#include "hdcore/config_snapshot.h"
#include "hdcore/crud_types.h"
#include "hdcore/kv_mux_state.h"
#include "hdcore/observe_component.h"
#include "hdcore/pending_op.h"
#include "hdcore/range_scan.h"
#include "hdcore/subdoc_types.h"

// What the SDK's key-value provider needs of the core agent. Each command
// either fails at once (its callback never runs) or calls back exactly once.
namespace hdsdk {

using PendingOpResult = base::Result<std::shared_ptr<hdcore::PendingOp>>;

class KvProviderCoreProvider {
 public:
  virtual ~KvProviderCoreProvider() = default;
  virtual PendingOpResult Add(const hdcore::AddOptions& o, hdcore::StoreCallback cb) = 0;
  virtual PendingOpResult Append(const hdcore::AdjoinOptions& o, hdcore::AdjoinCallback cb) = 0;
  virtual PendingOpResult Decrement(const hdcore::CounterOptions& o,
                                    hdcore::CounterCallback cb) = 0;
  virtual PendingOpResult Delete(const hdcore::DeleteOptions& o, hdcore::DeleteCallback cb) = 0;
  virtual PendingOpResult Get(const hdcore::GetOptions& o, hdcore::GetCallback cb) = 0;
  virtual PendingOpResult GetCollectionID(const std::string& scope_name,
                                          const std::string& collection_name,
                                          const hdcore::GetCollectionIDOptions& o,
                                          hdcore::GetCollectionIDCallback cb) = 0;
  virtual PendingOpResult GetAndLock(const hdcore::GetAndLockOptions& o,
                                     hdcore::GetAndLockCallback cb) = 0;
  virtual PendingOpResult GetAndTouch(const hdcore::GetAndTouchOptions& o,
                                      hdcore::GetAndTouchCallback cb) = 0;
  virtual PendingOpResult GetMeta(const hdcore::GetMetaOptions& o, hdcore::GetMetaCallback cb) = 0;
  virtual PendingOpResult GetOneReplica(const hdcore::GetOneReplicaOptions& o,
                                        hdcore::GetReplicaCallback cb) = 0;
  virtual PendingOpResult Increment(const hdcore::CounterOptions& o,
                                    hdcore::CounterCallback cb) = 0;
  virtual PendingOpResult LookupIn(const hdcore::LookupInOptions& o,
                                   hdcore::LookupInCallback cb) = 0;
  virtual PendingOpResult MutateIn(const hdcore::MutateInOptions& o,
                                   hdcore::MutateInCallback cb) = 0;
  virtual PendingOpResult ObserveVb(const hdcore::ObserveVbOptions& o,
                                    hdcore::ObserveVbCallback cb) = 0;
  virtual PendingOpResult Prepend(const hdcore::AdjoinOptions& o, hdcore::AdjoinCallback cb) = 0;
  virtual PendingOpResult RangeScanCreate(uint16_t vb_id, const hdcore::RangeScanCreateOptions& o,
                                          hdcore::RangeScanCreateCallback cb) = 0;
  virtual PendingOpResult Replace(const hdcore::ReplaceOptions& o, hdcore::StoreCallback cb) = 0;
  virtual PendingOpResult Set(const hdcore::SetOptions& o, hdcore::StoreCallback cb) = 0;
  virtual PendingOpResult Touch(const hdcore::TouchOptions& o, hdcore::TouchCallback cb) = 0;
  virtual PendingOpResult Unlock(const hdcore::UnlockOptions& o, hdcore::UnlockCallback cb) = 0;
  virtual PendingOpResult WaitForConfigSnapshot(
      std::chrono::steady_clock::time_point deadline,
      std::function<void(base::Result<hdcore::ConfigSnapshot>)> cb) = 0;
  virtual hdcore::CapabilityStatus BucketCapabilityStatus(hdcore::BucketCapability cap) const = 0;
  // The last failure to connect to the cluster, or none.
  virtual base::Error LastConnectionFailure() const { return base::Error(); }
};

// The provider over one bucket's agent, which it keeps alive.
class CoreKvAgent : public KvProviderCoreProvider {
 public:
  explicit CoreKvAgent(std::shared_ptr<hdcore::Agent> agent) : agent_(std::move(agent)) {}
  PendingOpResult Add(const hdcore::AddOptions& o, hdcore::StoreCallback cb) override {
    return agent_->Add(o, std::move(cb));
  }
  PendingOpResult Append(const hdcore::AdjoinOptions& o, hdcore::AdjoinCallback cb) override {
    return agent_->Append(o, std::move(cb));
  }
  PendingOpResult Decrement(const hdcore::CounterOptions& o, hdcore::CounterCallback cb) override {
    return agent_->Decrement(o, std::move(cb));
  }
  PendingOpResult Delete(const hdcore::DeleteOptions& o, hdcore::DeleteCallback cb) override {
    return agent_->Delete(o, std::move(cb));
  }
  PendingOpResult Get(const hdcore::GetOptions& o, hdcore::GetCallback cb) override {
    return agent_->Get(o, std::move(cb));
  }
  PendingOpResult GetCollectionID(const std::string& scope_name, const std::string& collection_name,
                                  const hdcore::GetCollectionIDOptions& o,
                                  hdcore::GetCollectionIDCallback cb) override {
    return agent_->GetCollectionID(scope_name, collection_name, o, std::move(cb));
  }
  PendingOpResult GetAndLock(const hdcore::GetAndLockOptions& o,
                             hdcore::GetAndLockCallback cb) override {
    return agent_->GetAndLock(o, std::move(cb));
  }
  PendingOpResult GetAndTouch(const hdcore::GetAndTouchOptions& o,
                              hdcore::GetAndTouchCallback cb) override {
    return agent_->GetAndTouch(o, std::move(cb));
  }
  PendingOpResult GetMeta(const hdcore::GetMetaOptions& o, hdcore::GetMetaCallback cb) override {
    return agent_->GetMeta(o, std::move(cb));
  }
  PendingOpResult GetOneReplica(const hdcore::GetOneReplicaOptions& o,
                                hdcore::GetReplicaCallback cb) override {
    return agent_->GetOneReplica(o, std::move(cb));
  }
  PendingOpResult Increment(const hdcore::CounterOptions& o, hdcore::CounterCallback cb) override {
    return agent_->Increment(o, std::move(cb));
  }
  PendingOpResult LookupIn(const hdcore::LookupInOptions& o, hdcore::LookupInCallback cb) override {
    return agent_->LookupIn(o, std::move(cb));
  }
  PendingOpResult MutateIn(const hdcore::MutateInOptions& o, hdcore::MutateInCallback cb) override {
    return agent_->MutateIn(o, std::move(cb));
  }
  PendingOpResult ObserveVb(const hdcore::ObserveVbOptions& o,
                            hdcore::ObserveVbCallback cb) override {
    return agent_->ObserveVb(o, std::move(cb));
  }
  PendingOpResult Prepend(const hdcore::AdjoinOptions& o, hdcore::AdjoinCallback cb) override {
    return agent_->Prepend(o, std::move(cb));
  }
  PendingOpResult RangeScanCreate(uint16_t vb_id, const hdcore::RangeScanCreateOptions& o,
                                  hdcore::RangeScanCreateCallback cb) override {
    return agent_->RangeScanCreate(vb_id, o, std::move(cb));
  }
  PendingOpResult Replace(const hdcore::ReplaceOptions& o, hdcore::StoreCallback cb) override {
    return agent_->Replace(o, std::move(cb));
  }
  PendingOpResult Set(const hdcore::SetOptions& o, hdcore::StoreCallback cb) override {
    return agent_->Set(o, std::move(cb));
  }
  PendingOpResult Touch(const hdcore::TouchOptions& o, hdcore::TouchCallback cb) override {
    return agent_->Touch(o, std::move(cb));
  }
  PendingOpResult Unlock(const hdcore::UnlockOptions& o, hdcore::UnlockCallback cb) override {
    return agent_->Unlock(o, std::move(cb));
  }
  PendingOpResult WaitForConfigSnapshot(
      std::chrono::steady_clock::time_point deadline,
      std::function<void(base::Result<hdcore::ConfigSnapshot>)> cb) override {
    return agent_->WaitForConfigSnapshot(deadline, std::move(cb));
  }
  base::Error LastConnectionFailure() const override { return agent_->LastConnectionFailure(); }
  hdcore::CapabilityStatus BucketCapabilityStatus(hdcore::BucketCapability cap) const override {
    return agent_->BucketCapabilityStatus(cap);
  }

 private:
  std::shared_ptr<hdcore::Agent> agent_;
};

}  // namespace hdsdk
