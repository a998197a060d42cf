#include "hdcore/transactions_cleaner.h"

#include <fmt/format.h>

#include <future>

#include "base/deadline.h"
#include "hdcore/agent.h"
#include "hdcore/error_records.h"
#include "hdcore/errors.h"
#include "hdcore/logging.h"
#include "hdcore/memd/codes.h"
#include "hdcore/transaction_attempt.h"
#include "hdcore/transaction_records.h"
#include "hdcore/transaction_txn_xattr.h"
#include "hdcore/transaction_write_options.h"
#include "hdcore/transactions_await.h"
#include "hdcore/transactions_manager.h"

namespace hdcore {
namespace {

using txn_await::Await;
using txn_await::AwaitHook;
using txn_await::FirstOpError;

constexpr auto kAgeWarning = std::chrono::hours(2);

std::string Compact(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d < microseconds(1)) return fmt::format("{}ns", d.count());
  if (d < milliseconds(1)) return fmt::format("{}us", duration<double, std::micro>(d).count());
  if (d < seconds(1)) return fmt::format("{}ms", duration<double, std::milli>(d).count());
  return fmt::format("{}s", duration<double>(d).count());
}

std::string Md(const std::string& s) {
  const RedactionLevel level = LogRedactionLevel();
  return level == RedactPartial || level == RedactFull ? "<md>" + s + "</md>" : s;
}

}  // namespace

std::string TransactionsCleanupRequest::String() const {
  return fmt::format(
      "bucket: {}, collection: {}, scope: {}, atr: {}, attempt: {}, state: {}, age: {}",
      Md(AtrBucketName), Md(AtrCollectionName), Md(AtrScopeName), AtrID, AttemptID,
      TransactionAttemptStateName(State), Compact(Age));
}

std::string TransactionsCleanupAttempt::String() const {
  return fmt::format("bucket: {}, collection: {}, scope: {}, atr: {}, attempt: {}", AtrBucketName,
                     AtrCollectionName, AtrScopeName, AtrID, AttemptID);
}

// One of the four document passes.
struct stdTransactionsCleaner::docPass {
  enum Kind { kCommitInsRep, kCommitRem, kRollbackIns, kRollbackRepRem } kind;
  bool checksum;
  void (TransactionCleanUpHooks::*hook)(const std::string&, HookCallback);
  const char* verb;  // of the failure log
};

stdTransactionsCleaner::stdTransactionsCleaner(stdTransactionsCleanerConfig cfg)
    : cfg_(std::move(cfg)) {}

stdTransactionsCleaner::~stdTransactionsCleaner() { Close(); }

void stdTransactionsCleaner::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (worker_.joinable() || stop_) return;
  worker_ = std::thread([this] { processQ(); });
}

bool stdTransactionsCleaner::AddRequest(TransactionsCleanupRequest req) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (q_.size() < cfg_.queueSize) {
      q_.push_back(std::move(req));
      cv_.notify_all();
      return true;
    }
  }
  // A full queue answers false rather than waiting: the committing attempt
  // that hands the request over must not block on the cleaner.
  LogDebugf("Not queueing request for: {}, limit size reached", req.String());
  return false;
}

std::optional<TransactionsCleanupRequest> stdTransactionsCleaner::PopRequest() {
  std::lock_guard<std::mutex> lock(mu_);
  if (q_.empty()) return std::nullopt;
  auto req = std::move(q_.front());
  q_.pop_front();
  return req;
}

int32_t stdTransactionsCleaner::QueueLength() {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int32_t>(q_.size());
}

void stdTransactionsCleaner::Close() {
  std::thread worker;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    cv_.notify_all();
    worker = std::move(worker_);
  }
  if (worker.joinable()) worker.join();
}

void stdTransactionsCleaner::processQ() {
  LogDebugf("Starting cleanup for {}", fmt::ptr(this));
  for (;;) {
    TransactionsCleanupRequest req;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return stop_ || !q_.empty(); });
      if (stop_) return;
      req = std::move(q_.front());
      q_.pop_front();
    }
    // An unresolvable bucket fails only its own request (ending the worker
    // would leave every later request uncleaned).
    auto agent = cfg_.bucketAgentProvider(req.AtrBucketName);
    if (!agent.ok()) {
      LogDebugf("Failed to get agent for request: {}, err: {}", req.String(),
                agent.error().Message());
      continue;
    }
    LogExf(LogSched, 0, "Running cleanup for request: {}", req.String());
    auto p = std::make_shared<std::promise<TransactionsCleanupAttempt>>();
    auto f = p->get_future();
    CleanupAttempt(agent->agent, agent->oboUser, req, true,
                   [p](TransactionsCleanupAttempt out) { p->set_value(std::move(out)); });
    const auto out = f.get();
    if (!out.Success) LogDebugf("Cleanup attempt failed for entry: {}", out.String());
  }
}

void stdTransactionsCleaner::ForceCleanupQueue(
    std::function<void(std::vector<TransactionsCleanupAttempt>)> cb) {
  std::vector<TransactionsCleanupRequest> reqs;
  while (auto r = PopRequest()) reqs.push_back(std::move(*r));
  std::vector<TransactionsCleanupAttempt> outcomes;
  for (const auto& req : reqs) {
    auto agent = cfg_.bucketAgentProvider(req.AtrBucketName);
    if (!agent.ok()) {
      TransactionsCleanupAttempt out;
      out.AttemptID = req.AttemptID;
      out.AtrID = req.AtrID;
      out.AtrCollectionName = req.AtrCollectionName;
      out.AtrScopeName = req.AtrScopeName;
      out.AtrBucketName = req.AtrBucketName;
      out.Request = req;
      outcomes.push_back(std::move(out));
      continue;
    }
    auto p = std::make_shared<std::promise<TransactionsCleanupAttempt>>();
    auto f = p->get_future();
    CleanupAttempt(agent->agent, agent->oboUser, req, true,
                   [p](TransactionsCleanupAttempt out) { p->set_value(std::move(out)); });
    outcomes.push_back(f.get());
  }
  cb(std::move(outcomes));
}

std::optional<TransactionResourceUnitResult> stdTransactionsCleaner::GetAndResetResourceUnits() {
  return units_.Take();
}

std::optional<TransactionResourceUnitResult> cleanupResourceUnits::Take() {
  const uint32_t ops = numOps_.exchange(0);
  const uint32_t reads = readUnits_.exchange(0);
  const uint32_t writes = writeUnits_.exchange(0);
  if (ops == 0) return std::nullopt;
  return TransactionResourceUnitResult{ops, reads, writes};
}

void cleanupResourceUnits::Add(const std::optional<ResourceUnitResult>& units) {
  if (!units) return;
  numOps_.fetch_add(1);
  readUnits_.fetch_add(units->ReadUnits);
  writeUnits_.fetch_add(units->WriteUnits);
}

void cleanupResourceUnits::AddError(const base::Error& err) {
  if (const auto* kv = base::As<KeyValueError>(err); kv && kv->Internal.resource_units) {
    Add(ResourceUnitResult{static_cast<uint16_t>(kv->Internal.resource_units->ReadUnits),
                           static_cast<uint16_t>(kv->Internal.resource_units->WriteUnits)});
  }
}

void stdTransactionsCleaner::CleanupAttempt(std::shared_ptr<Agent> agent,
                                            const std::string& obo_user,
                                            const TransactionsCleanupRequest& request, bool regular,
                                            std::function<void(TransactionsCleanupAttempt)> cb) {
  LogExf(LogSched, 0, "Cleaning up attempt {} with {}", request.AttemptID, fmt::ptr(this));
  TransactionsCleanupRequest req = request;
  const char* stage = nullptr;
  auto fc = checkForwardCompatability("CL_E", &req.ForwardCompat);
  if (!fc.ok() || !fc->compatible) {
    stage = "forward compatability";
  } else if (cleanupDocs(req, obo_user)) {
    stage = "cleanup docs";
  } else if (cleanupATR(agent, obo_user, req)) {
    stage = "cleanup atr";
  }
  TransactionsCleanupAttempt out;
  out.Success = stage == nullptr;
  out.IsReqular = regular;
  out.AttemptID = req.AttemptID;
  out.AtrID = req.AtrID;
  out.AtrCollectionName = req.AtrCollectionName;
  out.AtrScopeName = req.AtrScopeName;
  out.AtrBucketName = req.AtrBucketName;
  out.Request = req;
  if (stage != nullptr) {
    LogExf(LogWarn, 0, "Cleanup attempt {} with {} failed at {} check", req.String(),
           fmt::ptr(this), stage);
    if (req.Age > kAgeWarning) {
      LogExf(LogWarn, 0,
             "Cleanup request is {} old which could indicate a serious error - please raise "
             "with support.",
             Compact(req.Age));
    }
  }
  cb(std::move(out));
}

base::Error stdTransactionsCleaner::cleanupDocs(const TransactionsCleanupRequest& req,
                                                const std::string& obo_user) {
  const uint8_t durability = transactionsDurabilityLevelToMemd(req.DurabilityLevel);
  const auto t = transactionsMutationTimeouts(cfg_.keyValueTimeout, req.DurabilityLevel);
  using H = TransactionCleanUpHooks;
  static const docPass kCommitInsRep{docPass::kCommitInsRep, true, &H::BeforeCommitDoc, "commit"};
  static const docPass kCommitRem{docPass::kCommitRem, true, &H::BeforeRemoveDocStagedForRemoval,
                                  "commit"};
  static const docPass kRollbackIns{docPass::kRollbackIns, false, &H::BeforeRemoveDoc, "rollback"};
  static const docPass kRollbackRepRem{docPass::kRollbackRepRem, false, &H::BeforeRemoveLinks,
                                       "rollback"};
  std::vector<std::pair<const docPass*, const std::vector<TransactionsDocRecord>*>> passes;
  if (req.State == TransactionAttemptState::Committed) {
    passes = {{&kCommitInsRep, &req.Inserts},
              {&kCommitInsRep, &req.Replaces},
              {&kCommitRem, &req.Removes}};
  } else if (req.State == TransactionAttemptState::Aborted) {
    passes = {{&kRollbackIns, &req.Inserts},
              {&kRollbackRepRem, &req.Replaces},
              {&kRollbackRepRem, &req.Removes}};
  }
  for (const auto& [pass, docs] : passes) {
    if (auto err =
            runPass(*pass, req, *docs, obo_user, t.deadline, durability, t.durabilityTimeout)) {
      return err;
    }
  }
  return base::Error();
}

base::Error stdTransactionsCleaner::runPass(const docPass& pass,
                                            const TransactionsCleanupRequest& req,
                                            const std::vector<TransactionsDocRecord>& docs,
                                            const std::string& obo_user,
                                            std::chrono::steady_clock::time_point deadline,
                                            uint8_t durability,
                                            std::chrono::nanoseconds durability_timeout) {
  for (const auto& rec : docs) {
    auto resolved = cfg_.bucketAgentProvider(rec.BucketName);
    if (!resolved.ok()) return resolved.error();
    auto agent = resolved->agent;
    // Re-read the document: touch it only while it carries this attempt.
    if (auto err = AwaitHook([&](HookCallback cb) { cfg_.hooks->BeforeDocGet(rec.ID, cb); })) {
      return err;
    }
    const auto lookup_deadline = cfg_.keyValueTimeout > std::chrono::nanoseconds(0)
                                     ? base::DeadlineAfter(cfg_.keyValueTimeout)
                                     : std::chrono::steady_clock::time_point{};
    auto binary = agentSupportsBucketCapBlocking(*agent, BucketCapability::BinaryXattr,
                                                 "commitInsRepDocs", lookup_deadline);
    if (!binary.ok()) return binary.error();
    LookupInOptions lo;
    lo.Key = memd::Bytes(rec.ID);
    lo.ScopeName = rec.ScopeName;
    lo.CollectionName = rec.CollectionName;
    lo.Deadline = lookup_deadline;
    lo.User = obo_user;
    lo.Flags = kSubdocDocFlagAccessDeleted;
    lo.Ops = {makeSubDocOp(memd::CmdSubDocGet, kSubdocFlagXattrPath, "$document"),
              makeSubDocOp(memd::CmdSubDocGet, kSubdocFlagXattrPath, "txn")};
    if (*binary) {
      lo.Ops.push_back(makeSubDocOp(memd::CmdSubDocGet,
                                    kSubdocFlagXattrPath | kSubdocFlagBinaryXattr, "txn.op.bin"));
    }
    auto got = Await<LookupInResult>([&](auto cb) { return agent->LookupIn(lo, cb); });
    if (got.err) {
      units_.AddError(got.err);
      if (base::Is(got.err, ErrDocumentNotFound)) continue;
      LogDebugf("Failed to lookup doc for bucket: {}, collection: {}, scope: {}, id: {}, err: {}",
                rec.BucketName, rec.CollectionName, rec.ScopeName, rec.ID, got.err.Message());
      return got.err;
    }
    units_.Add(got.res->Internal.ResourceUnits);
    const auto& ops = got.res->Ops;
    if (ops.size() < 2) return base::New("short reply reading a document for cleanup");
    if (ops[0].Err) return ops[0].Err;
    auto staged = stagedByAttempt(ops[1], req.AttemptID);
    if (!staged.ok()) return staged.error();
    if (!*staged) continue;
    const auto& txn = *staged;
    auto meta = decodeDocMeta(ops[0].Value.view());
    if (!meta.ok()) return meta.error();
    if (pass.checksum && meta->CRC32 != txn->Operation.CRC32) {
      LogExf(LogWarn, 0,
             "Skipping cleanup of {}.{}.{}.{}: its body changed since it was staged (checksum {} "
             "against {})",
             rec.BucketName, rec.ScopeName, rec.CollectionName, rec.ID, meta->CRC32,
             txn->Operation.CRC32);
      continue;
    }
    const std::string body =
        ops.size() > 2 && !ops[2].Err ? ops[2].Value.str() : txn->Operation.Staged;
    const uint64_t cas = got.res->Cas;
    const bool deleted = got.res->Internal.IsDeleted;

    if (auto err = AwaitHook([&](HookCallback cb) { ((*cfg_.hooks).*pass.hook)(rec.ID, cb); })) {
      return err;
    }
    if (pass.kind == docPass::kCommitRem && txn->Operation.Type != "remove") continue;

    base::Error write_err;
    std::optional<ResourceUnitResult> units;
    auto options = [&](auto* tag) {
      using O = std::remove_pointer_t<decltype(tag)>;
      return txnWriteOptions<O>(rec.ID, rec.ScopeName, rec.CollectionName, durability,
                                durability_timeout, deadline, obo_user);
    };
    auto mutate = [&](uint8_t doc_flags, std::vector<SubDocOp> specs, uint32_t user_flags) {
      auto o = options(static_cast<MutateInOptions*>(nullptr));
      o.Flags = doc_flags;
      o.Cas = cas;
      o.Ops = std::move(specs);
      o.userFlags = user_flags;
      auto r = Await<MutateInResult>([&](auto cb) { return agent->MutateIn(o, cb); });
      if (r.res) units = r.res->Internal.ResourceUnits;
      write_err = FirstOpError(r);
    };
    auto remove = [&] {
      auto d = options(static_cast<DeleteOptions*>(nullptr));
      d.Cas = cas;
      auto r = Await<DeleteResult>([&](auto cb) { return agent->Delete(d, cb); });
      if (r.res) units = r.res->Internal.ResourceUnits;
      write_err = r.err;
    };
    const auto strip = makeSubDocOp(memd::CmdSubDocDelete, kSubdocFlagXattrPath, "txn");
    switch (pass.kind) {
      case docPass::kCommitInsRep: {
        auto capable = agentSupportsBucketCapBlocking(*agent, BucketCapability::BinaryXattr,
                                                      "createClientRecord", deadline);
        if (!capable.ok()) return capable.error();
        const uint32_t flags =
            *capable ? (txn->Aux.UserFlags != 0 ? txn->Aux.UserFlags : kJSONCommonFlags) : 0;
        if (deleted) {
          // An insert, not an upsert: a document written since wins.
          auto a = options(static_cast<AddOptions*>(nullptr));
          a.Value = memd::Bytes(body);
          a.Flags = flags;
          auto r = Await<StoreResult>([&](auto cb) { return agent->Add(a, cb); });
          if (r.res) units = r.res->Internal.ResourceUnits;
          write_err = r.err;
        } else {
          mutate(0, {strip, makeSubDocOp(memd::CmdSet, 0, "", body)}, flags);
        }
        break;
      }
      case docPass::kCommitRem:
        remove();
        break;
      case docPass::kRollbackIns:
        if (deleted) {
          mutate(kSubdocDocFlagAccessDeleted, {strip}, 0);
        } else {
          remove();
        }
        break;
      case docPass::kRollbackRepRem:
        mutate(kSubdocDocFlagAccessDeleted, {strip}, 0);
        break;
    }
    if (write_err) {
      units_.AddError(write_err);
      LogDebugf("Failed to {} for bucket: {}, collection: {}, scope: {}, id: {}, err: {}",
                pass.verb, rec.BucketName, rec.CollectionName, rec.ScopeName, rec.ID,
                write_err.Message());
      return write_err;
    }
    units_.Add(units);
  }
  return base::Error();
}

base::Error stdTransactionsCleaner::cleanupATR(const std::shared_ptr<Agent>& agent,
                                               const std::string& obo_user,
                                               TransactionsCleanupRequest& req) {
  if (auto err = AwaitHook([&](HookCallback cb) { cfg_.hooks->BeforeATRRemove(req.AtrID, cb); })) {
    return base::Is(err, ErrPathNotFound) ? base::Error() : err;
  }
  std::vector<SubDocOp> specs;
  if (req.State == TransactionAttemptState::Pending) {
    // Own attempts that were committing are queued as pending: this add
    // fails the whole write when their COMMITTED write did land ("p" is
    // then there), so an entry that may be committed is never removed.
    specs.push_back(makeSubDocOp(memd::CmdSubDocDictAdd, kSubdocFlagXattrPath,
                                 "attempts." + req.AttemptID + ".p", "null"));
  }
  specs.push_back(
      makeSubDocOp(memd::CmdSubDocDelete, kSubdocFlagXattrPath, "attempts." + req.AttemptID));
  if (req.DurabilityLevel == TransactionDurabilityLevel::Unset) {
    req.DurabilityLevel = cfg_.durabilityLevel;
  }
  const auto t = transactionsMutationTimeouts(cfg_.keyValueTimeout, req.DurabilityLevel);
  auto capable = agentSupportsBucketCapBlocking(*agent, BucketCapability::BinaryXattr,
                                                "createClientRecord", t.deadline);
  if (!capable.ok()) return capable.error();
  auto o = txnWriteOptions<MutateInOptions>(req.AtrID, req.AtrScopeName, req.AtrCollectionName,
                                            transactionsDurabilityLevelToMemd(req.DurabilityLevel),
                                            t.durabilityTimeout, t.deadline, obo_user);
  o.Ops = std::move(specs);
  o.userFlags = *capable ? kBinaryCommonFlags : 0;
  auto r = Await<MutateInResult>([&](auto cb) { return agent->MutateIn(o, cb); });
  const auto err = FirstOpError(r);
  if (!err) {
    units_.Add(r.res->Internal.ResourceUnits);
    return base::Error();
  }
  units_.AddError(err);
  // The entry is gone already.
  if (base::Is(err, ErrPathNotFound)) return base::Error();
  LogDebugf("Failed to cleanup ATR for request: {}, err: {}", req.String(), err.Message());
  return err;
}

}  // namespace hdcore
