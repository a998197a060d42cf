#include "hdsdk/bucket.h"
#include "hdsdk/bulk_ops.h"
#include "hdsdk/cluster.h"
#include "hdsdk/collection.h"
#include "hdsdk/connection_manager.h"
#include "hdsdk/data_structures.h"
#include "hdsdk/scan_options.h"

// The collection's batch, scan and data-structure entry points.
namespace hdsdk {

base::Error Collection::Do(const std::vector<BulkOp*>& ops, const BulkOpOptions* opts) const {
  // No meter, keyspace or service: each entry records its own value.
  ProviderController<std::shared_ptr<KvBulkProvider>> ctl;
  const hdsdk::Bucket* bucket = bucket_.get();
  ctl.get = [bucket]() -> base::Result<std::shared_ptr<KvBulkProvider>> {
    if (bucket->bootstrapError()) return bucket->bootstrapError();
    return bucket->connectionManager().getKvBulkProvider(bucket->Name());
  };
  ctl.opController = &bucket_->connectionManager();
  const BulkOpOptions defaults{};
  const BulkOpOptions& o = opts ? *opts : defaults;
  return AutoOpControlErrorOnly(
      ctl, "", [&](std::shared_ptr<KvBulkProvider>& p) { return p->Do(*this, ops, o); });
}

base::Result<std::unique_ptr<ScanResult>> Collection::Scan(const ScanType* scan_type,
                                                           const ScanOptions* opts) const {
  ScanOptions o = opts ? *opts : ScanOptions{};
  if (o.Timeout.count() == 0) o.Timeout = timeoutsConfig().KVScanTimeout;
  using Out = std::pair<std::unique_ptr<ScanResult>, base::Error>;
  auto [res, err] = AutoOpControl<std::unique_ptr<ScanResult>>(
      kvController(), "range_scan", [&](std::shared_ptr<KvProvider>& p) {
        auto r = p->Scan(*this, scan_type, o);
        if (!r.ok()) return Out{nullptr, r.error()};
        return Out{std::move(*r), base::Error()};
      });
  if (err) return err;
  return std::move(res);
}

HaldenList Collection::List(const std::string& id) const {
  return HaldenList(std::make_shared<const Collection>(*this), id);
}
HaldenQueue Collection::Queue(const std::string& id) const {
  return HaldenQueue(std::make_shared<const Collection>(*this), id);
}
HaldenMap Collection::Map(const std::string& id) const {
  return HaldenMap(std::make_shared<const Collection>(*this), id);
}
HaldenSet Collection::Set(const std::string& id) const {
  return HaldenSet(std::make_shared<const Collection>(*this), id);
}

}  // namespace hdsdk
