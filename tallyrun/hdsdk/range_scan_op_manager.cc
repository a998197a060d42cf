#include "hdsdk/range_scan_op_manager.h"

#include <fmt/format.h>

#include <random>
#include <thread>

#include "base/deadline.h"
#include "base/stream.h"
#include "hdcore/errors.h"
#include "hdsdk/async_op.h"
#include "hdsdk/cluster.h"
#include "hdsdk/collection.h"
#include "hdsdk/error_records.h"
#include "hdsdk/error_translation.h"
#include "hdsdk/kv_op_run.h"
#include "hdsdk/kv_provider_core.h"
#include "hdsdk/logging.h"

namespace hdsdk {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kResultQueueSize = 1024;
constexpr uint32_t kDefaultItemLimit = 50;
constexpr uint32_t kDefaultByteLimit = 15000;
// Above every valid UTF-8 key: no valid key holds the byte 0xFF, so every
// key sorts below it (a lower default end leaves keys of high characters
// out of a whole-collection scan).
const char kDefaultTo[] = "\xFF";
const char kDefaultFrom[] = {'\0'};
constexpr auto kFirstBusyBackoff = std::chrono::milliseconds(1);
constexpr auto kMaxBusyBackoff = std::chrono::milliseconds(100);

uint64_t RandomSeed() {
  std::random_device rd;
  return (static_cast<uint64_t>(rd()) << 32) | rd();
}

std::string Hex(const hdcore::memd::Bytes& b) {
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) out += fmt::format("{:02x}", b.data()[i]);
  return out;
}

// A connection that went away under a continue.
bool IsEOF(const base::Error& err) {
  return base::Is(err, base::ErrEOF()) || base::Is(err, hdcore::ErrMemdClientClosed);
}

// A child of `ctx` that also ends when `stop` ends; the link goes with it.
class EitherContext {
 public:
  EitherContext(const base::Context& ctx, const base::Context& stop) : stop_(stop) {
    auto [child, cancel] = base::WithCancel(ctx);
    ctx_ = child;
    cancel_ = cancel;
    handle_ = stop_.OnDone(cancel);
  }
  ~EitherContext() {
    stop_.RemoveOnDone(handle_);
    cancel_();
  }
  const base::Context& get() const { return ctx_; }

 private:
  base::Context stop_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  uint64_t handle_ = 0;
};

}  // namespace

base::Result<std::shared_ptr<RangeScanOpManager>> RangeScanOpManager::New(
    const Collection& c, const ScanType* scan_type, const KvProviderCore& kv,
    const std::shared_ptr<RequestSpan>& parent_span,
    const std::optional<MutationState>& consistent_with, bool ids_only) {
  std::shared_ptr<RangeScanOpManager> m(new RangeScanOpManager());
  m->tracer_ = kv.tracerWrapper();
  m->agent_ = kv.agent();
  m->span_ = m->tracer_->CreateSpan(parent_span, "range_scan", "kv_scan");
  m->span_->SetAttribute("db.name", c.bucketName());
  m->span_->SetAttribute("db.halden.collection", c.Name());
  m->span_->SetAttribute("db.halden.scope", c.ScopeName());
  m->span_->SetAttribute("db.operation", std::string("range_scan"));
  m->span_->SetAttribute("without_content", ids_only ? std::string("true") : std::string("false"));

  if (const auto* range = dynamic_cast<const RangeScan*>(scan_type)) {
    ScanTerm from = range->From.value_or(ScanTerm{std::string(kDefaultFrom, 1), false});
    ScanTerm to = range->To.value_or(ScanTerm{kDefaultTo, false});
    m->span_->SetAttribute("scan_type", std::string("range"));
    m->span_->SetAttribute("from_term", from.Term);
    m->span_->SetAttribute("to_term", to.Term);
    hdcore::RangeScanCreateRangeScanConfig cfg;
    (from.Exclusive ? cfg.ExclusiveStart : cfg.Start) = hdcore::memd::Bytes(from.Term);
    (to.Exclusive ? cfg.ExclusiveEnd : cfg.End) = hdcore::memd::Bytes(to.Term);
    m->rangeOptions_ = std::move(cfg);
  } else if (const auto* sampling = dynamic_cast<const SamplingScan*>(scan_type)) {
    const uint64_t seed = sampling->Seed != 0 ? sampling->Seed : RandomSeed();
    m->span_->SetAttribute("scan_type", std::string("sampling"));
    m->span_->SetAttribute("limit", static_cast<int64_t>(sampling->Limit));
    m->span_->SetAttribute("seed", static_cast<int64_t>(seed));
    if (sampling->Limit == 0) {
      m->span_->End();
      return MakeInvalidArgumentsError("sampling scan limit must be greater than 0");
    }
    m->samplingOptions_ = hdcore::RangeScanCreateRandomSamplingConfig{seed, sampling->Limit};
  } else {
    m->err_ =
        MakeInvalidArgumentsError("only RangeScan and SamplingScan are supported for ScanType");
  }

  if (consistent_with) {
    for (const MutationToken& t : consistent_with->Tokens()) {
      const auto vb = static_cast<uint16_t>(t.PartitionID());
      auto it = m->vBucketToSnapshotOpts_.find(vb);
      if (it == m->vBucketToSnapshotOpts_.end()) {
        m->vBucketToSnapshotOpts_[vb] = {t.PartitionUUID(), t.SequenceNumber(), false};
        continue;
      }
      if (it->second.VbUUID != t.PartitionUUID()) {
        m->span_->End();
        return MakeInvalidArgumentsError(
            "mutation state contained two token with same partition id but different partition "
            "uuids");
      }
      it->second.SeqNo = std::max(it->second.SeqNo, t.SequenceNumber());
    }
  }

  auto [cancel_ctx, raise] = base::WithCancel(base::Context::Background());
  m->cancelCh_ = cancel_ctx;
  m->raiseCancel_ = raise;
  m->keysOnly_ = ids_only;
  m->bucketName_ = c.bucketName();
  m->scopeName_ = c.ScopeName();
  m->collectionName_ = c.Name();
  m->timeout_ = c.timeoutsConfig().KVScanTimeout;
  m->transcoder_ = c.transcoder();
  return m;
}

void RangeScanOpManager::SetOptions(const ScanOptions& o, const Collection& c) {
  transcoder_ = o.Transcoder ? o.Transcoder : c.transcoder();
  impersonate_ = o.Internal.User;
  timeout_ = o.Timeout;
  itemLimit_ = o.BatchItemLimit.value_or(kDefaultItemLimit);
  byteLimit_ = o.BatchByteLimit.value_or(kDefaultByteLimit);
  maxConcurrency_ = o.Concurrency != 0 ? o.Concurrency : 1;
}

base::Error RangeScanOpManager::CheckReadyForOp() {
  if (err_) return err_;
  if (timeout_.count() <= 0) return base::New("range scan op manager had no timeout specified");
  if (numVbuckets_ == 0) {
    return base::New("range scan op manager had no number of partitions specified");
  }
  return base::Error();
}

void RangeScanOpManager::Cancel(const base::Error& err) {
  uint32_t expected = 0;
  if (!cancelled_.compare_exchange_strong(expected, 1)) return;
  if (err && result_ != nullptr) result_->setErr(err);
  raiseCancel_();
}

void RangeScanOpManager::waitForRunners() {
  std::unique_lock<std::mutex> lock(runnersLock_);
  runnersDone_.wait(lock, [this] { return runnersFinished_ >= maxConcurrency_; });
}

base::Result<std::unique_ptr<ScanResult>> RangeScanOpManager::Scan(const base::Context& ctx) {
  resultChan_ = std::make_shared<base::Channel<ScanResultItem>>(kResultQueueSize);
  std::shared_ptr<RangeScanOpManager> self = shared_from_this();
  auto result = std::make_unique<ScanResult>(
      resultChan_,
      [self](base::Error err) {
        self->Cancel(err);
        self->waitForRunners();
      },
      samplingOptions_ ? samplingOptions_->Samples : 0);
  result_ = result.get();
  // Dropping the result ends the scan before its memory goes.
  result->setOnDestroy([self] {
    self->Cancel(ErrRequestCanceled);
    self->waitForRunners();
  });

  const uint64_t seed =
      samplingOptions_
          ? samplingOptions_->Seed
          : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count());
  auto lb = std::make_shared<RangeScanLoadBalancer>(serverToVbucketMap_, seed);
  lastProgress_ = Clock::now().time_since_epoch().count();
  runnersRemaining_ = maxConcurrency_;
  for (uint16_t i = 0; i < maxConcurrency_; ++i) {
    std::thread([self, lb, ctx] { self->runner(lb, ctx); }).detach();
  }

  std::optional<ScanResultItem> first = resultChan_->Recv(cancelCh_);
  if (!first && cancelled()) {
    base::Error err = result->Err();
    if (!err) err = ErrRequestCanceled;
    return err;  // the result's destructor waits for the runners
  }
  if (first) result->setPeeked(std::move(*first));
  return result;
}

void RangeScanOpManager::runner(const std::shared_ptr<RangeScanLoadBalancer>& lb,
                                const base::Context& ctx) {
  int busy_attempt = 0;
  while (!cancelled()) {
    std::optional<RangeScanLoadBalancer::Selection> sel = lb->selectVbucket();
    if (!sel) break;
    if (cancelled()) {
      lb->scanEnded(sel->vbucket, sel->server);
      break;
    }
    PartitionError perr = scanPartition(sel->vbucket, ctx);
    lb->scanEnded(sel->vbucket, sel->server);
    if (!perr.err) {
      busy_attempt = 0;
      continue;
    }
    const base::Error& err = perr.err;
    base::Error fail;
    if (perr.phase == Phase::kCreate) {
      if (base::Is(err, ErrDocumentNotFound)) {
        LogExf(LogDebug, 0, "Ignoring vbid {} as no documents exist for that vbucket",
               sel->vbucket);
        continue;
      }
      const bool busy = base::Is(err, hdcore::ErrBusy);
      if (busy || base::Is(err, ErrTemporaryFailure)) {
        lb->giveBack(sel->vbucket, sel->server);
        if (busy) {
          const int remaining = --runnersRemaining_;
          if (remaining > 0) {
            LogExf(LogDebug, 0, "Shutting down scan runner, remaining {}", remaining);
            break;
          }
        }
        if (!backOffBusy(&busy_attempt)) break;
        continue;
      }
      if (samplingOptions_) continue;
      fail = err;
    } else {
      const bool ignorable = base::Is(err, ErrDocumentNotFound) ||
                             base::Is(err, ErrAuthenticationFailure) ||
                             base::Is(err, ErrCollectionNotFound);
      if (base::Is(err, hdcore::ErrRangeScanCancelled)) {
        if (samplingOptions_) continue;
        fail = internal::ReplaceKvInner(err, ErrRequestCanceled);
        if (fail == err) fail = ErrRequestCanceled;
      } else if (ignorable && samplingOptions_) {
        continue;
      } else {
        fail = err;
      }
    }
    Cancel(MaybeEnhanceCoreErr(fail));
    break;
  }
  runnerStopped(lb);
}

// Bounded by the scan's timeout: a server that stays busy would otherwise
// hold the scan for ever.
bool RangeScanOpManager::backOffBusy(int* attempt) {
  const Clock::time_point last = Clock::time_point(Clock::duration(lastProgress_.load()));
  if (Clock::now() - last >= timeout_) {
    Cancel(base::Wrap(ErrUnambiguousTimeout, "range scan creates kept failing as busy"));
    return false;
  }
  auto wait = kFirstBusyBackoff * (1 << std::min(*attempt, 7));
  if (wait > kMaxBusyBackoff) wait = kMaxBusyBackoff;
  ++*attempt;
  cancelCh_.WaitFor(wait);
  return !cancelled();
}

void RangeScanOpManager::runnerStopped(const std::shared_ptr<RangeScanLoadBalancer>& lb) {
  std::lock_guard<std::mutex> lock(runnersLock_);
  if (++runnersFinished_ == maxConcurrency_) {
    span_->End();
    lb->closeQueues();
    resultChan_->Close();
  }
  runnersDone_.notify_all();
}

RangeScanOpManager::PartitionError RangeScanOpManager::scanPartition(
    uint16_t vb, const base::Context& first_ctx) {
  auto span = tracer_->CreateSpan(span_, "range_scan_partition", "");
  span->SetAttribute("partition_id", static_cast<int64_t>(vb));
  internal::ScopeExit end([&span] { span->End(); });
  std::optional<std::string> last_key;
  base::Context ctx = first_ctx;
  const auto deadline = base::DeadlineAfter(timeout_);
  int gone_attempt = 0;
  while (true) {
    auto created = createStream(vb, deadline, last_key, ctx, span);
    if (!created.ok()) {
      if (cancelled()) return {};
      // The create carries no retry strategy, so one handed to a connection
      // that is going away would fail the whole scan: it is sent again, as a
      // continue that meets one resumes, until the partition's deadline.
      if (IsEOF(created.error()) && Clock::now() < deadline) {
        LogExf(LogInfo, 0, "Received EOF creating the scan of vbid {}, will retry", vb);
        auto wait = kFirstBusyBackoff * (1 << std::min(gone_attempt++, 7));
        cancelCh_.WaitFor(std::min<Clock::duration>(wait, kMaxBusyBackoff));
        continue;
      }
      return {Phase::kCreate, MaybeEnhanceCoreErr(created.error())};
    }
    hdcore::RangeScanCreateResult& scan = **created;
    bool resume = false;
    while (!resume) {
      Batch batch = continueStream(scan, span);
      if (batch.err) {
        if (cancelled()) {
          cancelStream(scan, deadline, span);
          return {};
        }
        // A continue that does not find the connection its scan was created
        // on resumes as one whose connection dropped, so a scan beside a
        // moved partition does not fail the whole scan with "connection id
        // unknown".
        if (base::Is(batch.err, hdcore::ErrNotMyVBucket) || IsEOF(batch.err) ||
            base::Is(batch.err, hdcore::ErrConnectionIDUnknown)) {
          LogExf(LogInfo, 0, "Received NotMyVbucket or EOF, will retry");
          resume = true;
          ctx = base::Context::Background();
          break;
        }
        return {Phase::kContinue, batch.err};
      }
      for (hdcore::RangeScanItem& item : batch.items) {
        std::string key = item.Key.str();
        const auto expiry =
            item.Expiry == 0 ? ExpiryTime{} : ExpiryTime{} + std::chrono::seconds(item.Expiry);
        ScanResultItem out(item.Cas, transcoder_, key, item.Flags,
                           keysOnly_ ? std::string() : item.Value.str(), expiry, keysOnly_);
        if (resultChan_->Send(std::move(out), cancelCh_)) {
          if (!batch.complete) cancelStream(scan, deadline, span);
          return {};
        }
        last_key = std::move(key);
      }
      if (batch.complete) return {};
      if (cancelled()) {
        cancelStream(scan, deadline, span);
        return {};
      }
    }
  }
}

base::Result<std::shared_ptr<hdcore::RangeScanCreateResult>> RangeScanOpManager::createStream(
    uint16_t vb, Clock::time_point deadline, const std::optional<std::string>& resume_after,
    const base::Context& ctx, const std::shared_ptr<RequestSpan>& parent) {
  auto span = tracer_->CreateSpan(parent, "range_scan_create", "");
  internal::ScopeExit end([&span] { span->End(); });
  span->SetAttribute("without_content", keysOnly_ ? std::string("true") : std::string("false"));
  hdcore::RangeScanCreateOptions o;
  o.Deadline = deadline;
  o.CollectionID = cid_;
  o.KeysOnly = keysOnly_;
  if (samplingOptions_) {
    span->SetAttribute("scan_type", std::string("sampling"));
    span->SetAttribute("limit", static_cast<int64_t>(samplingOptions_->Samples));
    span->SetAttribute("seed", static_cast<int64_t>(samplingOptions_->Seed));
    o.Sampling = samplingOptions_;
  } else {
    hdcore::RangeScanCreateRangeScanConfig r = *rangeOptions_;
    if (resume_after) {
      // After the last key received: an inclusive start would deliver that
      // key twice, and beside the caller's exclusive start be refused.
      r.Start = hdcore::memd::Bytes();
      r.ExclusiveStart = hdcore::memd::Bytes(*resume_after);
    }
    span->SetAttribute("scan_type", std::string("range"));
    span->SetAttribute("from_term", r.Start.str());
    span->SetAttribute("to_term", r.End.str());
    span->SetAttribute("from_exclusive",
                       r.ExclusiveStart.empty() ? std::string("false") : std::string("true"));
    span->SetAttribute("to_exclusive",
                       r.ExclusiveEnd.empty() ? std::string("false") : std::string("true"));
    o.Range = std::move(r);
  }
  auto snap = vBucketToSnapshotOpts_.find(vb);
  if (snap != vBucketToSnapshotOpts_.end()) o.Snapshot = snap->second;
  o.User = impersonate_;
  o.TraceContext = span->Context();

  EitherContext wait_ctx(ctx, cancelCh_);
  AsyncOpManager waiter(wait_ctx.get());
  struct Slot {
    std::shared_ptr<hdcore::RangeScanCreateResult> scan;
    base::Error err;
  };
  auto slot = std::make_shared<Slot>();
  auto signal = waiter.signal();
  auto op = agent_->RangeScanCreate(
      vb, o,
      [slot, signal](std::shared_ptr<hdcore::RangeScanCreateResult> res, const base::Error& err) {
        slot->scan = std::move(res);
        slot->err = err;
        signal->TrySend(true);
      });
  if (base::Error err = waiter.Wait(op)) return err;
  if (slot->err) return slot->err;
  if (!slot->scan) return base::New("range scan created without a handle");
  lastProgress_ = Clock::now().time_since_epoch().count();
  return slot->scan;
}

RangeScanOpManager::Batch RangeScanOpManager::continueStream(
    hdcore::RangeScanCreateResult& scan, const std::shared_ptr<RequestSpan>& parent) {
  auto span = tracer_->CreateSpan(parent, "range_scan_continue", "");
  internal::ScopeExit end([&span] { span->End(); });
  span->SetAttribute("item_limit", static_cast<int64_t>(itemLimit_));
  span->SetAttribute("byte_limit", static_cast<int64_t>(byteLimit_));
  span->SetAttribute("time_limit", static_cast<int64_t>(0));
  span->SetAttribute("range_scan_id", "0x" + Hex(scan.ScanUUID()));
  hdcore::RangeScanContinueOptions o;
  // A stalled server fails the scan with a timeout instead of holding a
  // runner for ever.
  o.Deadline = base::DeadlineAfter(timeout_);
  o.MaxCount = itemLimit_;
  o.MaxBytes = byteLimit_;
  o.User = impersonate_;
  o.TraceContext = span->Context();

  AsyncOpManager waiter(cancelCh_);
  // A close can fail the request on its own thread while the read loop still
  // hands over items, so both callbacks and the reader share a lock.
  struct GuardedBatch {
    std::mutex mu;
    Batch batch;
  };
  auto guarded = std::make_shared<GuardedBatch>();
  auto signal = waiter.signal();
  auto op = scan.RangeScanContinue(
      o,
      [guarded](std::vector<hdcore::RangeScanItem> items) {
        std::lock_guard<std::mutex> lock(guarded->mu);
        for (auto& i : items) guarded->batch.items.push_back(std::move(i));
      },
      [guarded, signal](const hdcore::RangeScanContinueResult* res, const base::Error& err) {
        {
          std::lock_guard<std::mutex> lock(guarded->mu);
          Batch* batch = &guarded->batch;
          if (err) {
            batch->err = err;
          } else if (res != nullptr) {
            batch->complete = res->Complete;
            if (!res->Complete && !res->More) {
              LogExf(LogInfo, 0, "Received a range scan action that did not meet what we expected");
            }
          }
        }
        signal->TrySend(true);
      });
  if (base::Error err = waiter.Wait(op)) {
    Batch failed;
    failed.err = err;
    return failed;
  }
  std::lock_guard<std::mutex> lock(guarded->mu);
  return std::move(guarded->batch);
}

void RangeScanOpManager::cancelStream(hdcore::RangeScanCreateResult& scan,
                                      Clock::time_point deadline,
                                      const std::shared_ptr<RequestSpan>& parent) {
  auto span = tracer_->CreateSpan(parent, "range_scan_cancel", "");
  internal::ScopeExit end([&span] { span->End(); });
  const std::string id = Hex(scan.ScanUUID());
  span->SetAttribute("range_scan_id", "0x" + id);
  hdcore::RangeScanCancelOptions o;
  o.Deadline = std::max(deadline, Clock::now() + std::chrono::seconds(1));
  o.User = impersonate_;
  o.TraceContext = span->Context();
  AsyncOpManager waiter;
  auto failed = std::make_shared<base::Error>();
  auto signal = waiter.signal();
  auto op = scan.RangeScanCancel(
      o, [failed, signal](const hdcore::RangeScanCancelResult*, const base::Error& err) {
        *failed = err;
        signal->TrySend(true);
      });
  base::Error err = waiter.Wait(op);
  if (!err) err = *failed;
  if (err) LogExf(LogDebug, 0, "Failed to cancel scan 0x{}: {}", id, err.Message());
}

base::Result<std::unique_ptr<ScanResult>> KvProviderCore::Scan(const Collection& c,
                                                               const ScanType* scan_type,
                                                               const ScanOptions& o) const {
  auto made =
      RangeScanOpManager::New(c, scan_type, *this, o.ParentSpan, o.ConsistentWith, o.IDsOnly);
  if (!made.ok()) return made.error();
  std::shared_ptr<RangeScanOpManager> m = std::move(*made);
  m->SetOptions(o, c);
  const Duration timeout =
      m->timeout().count() > 0 ? m->timeout() : c.timeoutsConfig().KVScanTimeout;
  auto fail = [&m](const base::Error& err) {
    m->EndSpan();
    return err;
  };
  auto snap = WaitForConfigSnapshot(o.Context, base::DeadlineAfter(timeout));
  if (!snap.ok()) return fail(MaybeEnhanceCoreErr(snap.error()));
  auto num_vbuckets = snap->NumVbuckets();
  if (!num_vbuckets.ok() || *num_vbuckets == 0) {
    return fail(MakeInvalidArgumentsError("can only use Scan with halden buckets"));
  }
  m->span()->SetAttribute("num_partitions", static_cast<int64_t>(*num_vbuckets));
  std::map<int, std::vector<uint16_t>> servers;
  for (int i = 0; i < snap->NumServers(); ++i) {
    auto vbs = snap->VbucketsOnServer(i);
    if (!vbs.ok()) return fail(vbs.error());
    servers[i] = std::move(*vbs);
  }
  m->SetLayout(*num_vbuckets, std::move(servers));

  auto cid = getCollectionID(o.Context, c, m->span(), timeout, o.Internal.User);
  if (!cid.ok()) return fail(MaybeEnhanceCoreErr(cid.error()));
  m->SetCollectionID(*cid);
  if (base::Error err = m->CheckReadyForOp()) return fail(err);
  return m->Scan(o.Context);
}

}  // namespace hdsdk
