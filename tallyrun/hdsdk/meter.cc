#include "hdsdk/meter.h"

#include <fmt/format.h>

#include "hdsdk/errors.h"
#include "hdsdk/logging.h"

namespace hdsdk {
namespace {

struct OutcomeName {
  const base::Error* value;
  const char* name;
};

// In this order: the two derived timeouts before the plain one.
const OutcomeName kOutcomes[] = {
    {&ErrUnambiguousTimeout, "UnambiguousTimeout"},
    {&ErrAmbiguousTimeout, "AmbiguousTimeout"},
    {&ErrTimeout, "Timeout"},
    {&ErrRequestCanceled, "RequestCanceled"},
    {&ErrInvalidArgument, "InvalidArgument"},
    {&ErrServiceNotAvailable, "ServiceNotAvailable"},
    {&ErrInternalServerFailure, "InternalServerFailure"},
    {&ErrAuthenticationFailure, "AuthenticationFailure"},
    {&ErrTemporaryFailure, "TemporaryFailure"},
    {&ErrParsingFailure, "ParsingFailure"},
    {&ErrCasMismatch, "CasMismatch"},
    {&ErrBucketNotFound, "BucketNotFound"},
    {&ErrCollectionNotFound, "CollectionNotFound"},
    {&ErrUnsupportedOperation, "UnsupportedOperation"},
    {&ErrFeatureNotAvailable, "FeatureNotAvailable"},
    {&ErrScopeNotFound, "ScopeNotFound"},
    {&ErrIndexNotFound, "IndexNotFound"},
    {&ErrIndexExists, "IndexExists"},
    {&ErrEncodingFailure, "EncodingFailure"},
    {&ErrDecodingFailure, "DecodingFailure"},
    {&ErrRateLimitedFailure, "RateLimited"},
    {&ErrQuotaLimitedFailure, "QuotaLimited"},
    {&ErrDocumentNotFound, "DocumentNotFound"},
    {&ErrDocumentUnretrievable, "DocumentUnretrievable"},
    {&ErrDocumentLocked, "DocumentLocked"},
    {&ErrValueTooLarge, "ValueTooLarge"},
    {&ErrDocumentExists, "DocumentExists"},
    {&ErrDurabilityLevelNotAvailable, "DurabilityLevelNotAvailable"},
    {&ErrDurabilityImpossible, "DurabilityImpossible"},
    {&ErrDurabilityAmbiguous, "DurabilityAmbiguous"},
    {&ErrDurableWriteInProgress, "DurableWriteInProgress"},
    {&ErrDurableWriteRecommitInProgress, "DurableWriteReCommitInProgress"},
    {&ErrPathNotFound, "PathNotFound"},
    {&ErrPathMismatch, "PathMismatch"},
    {&ErrPathInvalid, "PathInvalid"},
    {&ErrPathTooBig, "PathTooBig"},
    {&ErrPathTooDeep, "PathTooDeep"},
    {&ErrDocumentTooDeep, "DocumentTooDeep"},
    {&ErrValueTooDeep, "ValueTooDeep"},
    {&ErrValueInvalid, "ValueInvalid"},
    {&ErrDocumentNotJSON, "DocumentNotJson"},
    {&ErrNumberTooBig, "NumberTooBig"},
    {&ErrDeltaInvalid, "DeltaInvalid"},
    {&ErrPathExists, "PathExists"},
    {&ErrXattrUnknownMacro, "XattrUnknownMacro"},
    {&ErrXattrInvalidKeyCombination, "XattrInvalidKeyCombo"},
    {&ErrXattrUnknownVirtualAttribute, "XattrUnknownVirtualAttribute"},
    {&ErrXattrCannotModifyVirtualAttribute, "XattrCannotModifyVirtualAttribute"},
    {&ErrPlanningFailure, "PlanningFailure"},
    {&ErrIndexFailure, "IndexFailure"},
    {&ErrPreparedStatementFailure, "PreparedStatementFailure"},
    {&ErrCompilationFailure, "CompilationFailure"},
    {&ErrJobQueueFull, "JobQueueFull"},
    {&ErrDatasetNotFound, "DatasetNotFound"},
    {&ErrDataverseNotFound, "DataverseNotFound"},
    {&ErrDatasetExists, "DatasetExists"},
    {&ErrDataverseExists, "DataverseExists"},
    {&ErrLinkNotFound, "LinkNotFound"},
    {&ErrViewNotFound, "ViewNotFound"},
    {&ErrDesignDocumentNotFound, "DesignDocumentNotFound"},
    {&ErrCollectionExists, "CollectionExists"},
    {&ErrScopeExists, "ScopeExists"},
    {&ErrUserNotFound, "UserNotFound"},
    {&ErrGroupNotFound, "GroupNotFound"},
    {&ErrBucketExists, "BucketExists"},
    {&ErrUserExists, "UserExists"},
    {&ErrBucketNotFlushable, "BucketNotFlushable"},
};

}  // namespace

base::Result<std::shared_ptr<hdcore::Counter>> NoopMeter::Counter(const std::string&,
                                                                  const MetricAttributes&) {
  return std::shared_ptr<hdcore::Counter>(std::make_shared<NoopCounter>());
}

base::Result<std::shared_ptr<hdcore::ValueRecorder>> NoopMeter::ValueRecorder(
    const std::string&, const MetricAttributes&) {
  return std::shared_ptr<hdcore::ValueRecorder>(std::make_shared<NoopValueRecorder>());
}

std::string GetStandardizedOutcome(const base::Error& err) {
  if (!err) return "Success";
  for (const auto& o : kOutcomes) {
    if (base::Is(err, *o.value)) return o.name;
  }
  return "HaldenError";
}

MeterWrapper::MeterWrapper(std::shared_ptr<Meter> meter, std::function<ClusterLabels()> labels)
    : meter_(std::move(meter)),
      isNoopMeter_(dynamic_cast<const NoopMeter*>(meter_.get()) != nullptr),
      labels_(std::move(labels)) {}

void MeterWrapper::SetClusterLabelsProvider(std::function<ClusterLabels()> labels) {
  std::lock_guard<std::mutex> lock(mu_);
  labels_ = std::move(labels);
}

base::Result<std::shared_ptr<hdsdk::ValueRecorder>> MeterWrapper::ValueRecorder(
    const std::string& service, const std::string& operation, const Keyspace& keyspace,
    const base::Error& err) {
  if (isNoopMeter_) {
    return std::shared_ptr<hdsdk::ValueRecorder>(std::make_shared<NoopValueRecorder>());
  }
  std::function<ClusterLabels()> labels_fn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    labels_fn = labels_;
  }
  const ClusterLabels labels = labels_fn ? labels_fn() : ClusterLabels{};
  const std::string outcome = GetStandardizedOutcome(err);
  const std::string key = fmt::format(
      "{}.{}.{}.{}.{}.{}.{}.{}", service, operation, labels.ClusterUUID, labels.ClusterName,
      outcome, keyspace.bucketName, keyspace.scopeName, keyspace.collectionName);
  MetricAttributes attribs;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = attribsCache_.find(key);
    if (it == attribsCache_.end()) {
      MetricAttributes built{
          {"db.halden.service", service}, {"db.operation", operation}, {"outcome", outcome}};
      auto add = [&built](const char* name, const std::string& value) {
        if (!value.empty()) built[name] = value;
      };
      add("db.halden.cluster_name", labels.ClusterName);
      add("db.halden.cluster_uuid", labels.ClusterUUID);
      add("db.name", keyspace.bucketName);
      add("db.halden.scope", keyspace.scopeName);
      add("db.halden.collection", keyspace.collectionName);
      it = attribsCache_.emplace(key, std::move(built)).first;
    }
    attribs = it->second;
  }
  return meter_->ValueRecorder("db.halden.operations", attribs);
}

void MeterWrapper::ValueRecord(const std::string& service, const std::string& operation,
                               std::chrono::steady_clock::time_point start,
                               const Keyspace& keyspace, const base::Error& err) {
  auto recorder = ValueRecorder(service, operation, keyspace, err);
  if (!recorder.ok()) {
    LogExf(LogDebug, 1, "Failed to create value recorder: {}", recorder.error().Message());
    return;
  }
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
  (*recorder)->RecordValue(micros <= 0 ? 1000 : static_cast<uint64_t>(micros));
}

}  // namespace hdsdk
