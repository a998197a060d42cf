#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "base/deadline.h"
#include "hdcore/agent.h"
#include "hdcore/error_records.h"
#include "hdcore/errors.h"
#include "hdcore/transaction_attempt.h"

// The transactional read of several documents: fetch passes, then a check
// for read skew against the one other transaction the documents may show.
namespace hdcore {

// A named namespace: the manager, a class the header declares, holds these.
namespace getmulti {
enum class Mode { LatencyFirst, NoSkewCheck, SkewCheckFirst };
enum class Phase { NotStarted, FirstRead, RereadAfterCommit, RereadAfterMissingEntry };
enum class Signal { Continue, Retry, Completed, BoundExceeded, Reset };
}  // namespace getmulti
using getmulti::Mode;
using getmulti::Phase;
using getmulti::Signal;

namespace {

using C = TransactionErrorClass;
using R = TransactionErrorReason;
constexpr size_t kMaxFetchesInFlight = 100;
constexpr auto kLatencyBound = std::chrono::milliseconds(100);

Mode InternalMode(TransactionGetMultiMode m) {
  switch (m) {
    case TransactionGetMultiMode::GetMultiNoSkewCheck:
      return Mode::NoSkewCheck;
    case TransactionGetMultiMode::GetMultiSkewCheckFirst:
      return Mode::SkewCheckFirst;
    default:
      return Mode::LatencyFirst;
  }
}

std::chrono::milliseconds Backoff(int attempts) {
  return std::chrono::milliseconds(std::min<int64_t>(int64_t{1} << std::min(attempts, 9), 500));
}

}  // namespace

struct transactionAttempt::getMultiSpecResult {
  TransactionGetMultiSpec spec;
  size_t originalIdx = 0;
  std::shared_ptr<transactionGetDoc> doc;  // none: the document does not exist
  bool applyStaged = false;                // its staging belongs to a committed other attempt
};

// One GetMulti call. Steps run one after another, each on the task that
// finished the step before; only a fetch pass runs several fetches at once,
// and those meet only under passMu.
class transactionAttempt::getMultiManager
    : public std::enable_shared_from_this<transactionAttempt::getMultiManager> {
 public:
  using SpecResult = getMultiSpecResult;
  using StepCallback = std::function<void(Signal, const base::Error&)>;

  getMultiManager(std::shared_ptr<transactionAttempt> attempt, TransactionGetMultiOptions opts,
                  TransactionGetMultiCallback cb)
      : a_(std::move(attempt)),
        oboUser_(std::move(opts.OboUser)),
        serverGroup_(std::move(opts.ServerGroup)),
        mode_(InternalMode(opts.Mode)),
        flag_(a_->cfg_.enableNonFatalGets),
        deadline_(base::DeadlineAfter(a_->cfg_.keyValueTimeout)),
        cb_(std::move(cb)) {
    for (size_t i = 0; i < opts.Specs.size(); ++i) {
      specs_.push_back({opts.Specs[i], i, nullptr, false});
    }
    toFetch_ = specs_;
  }

  void start() {
    auto self = shared_from_this();
    a_->checkExpiredAtomic("getMulti", "", false, [self](const classifiedError* expired) {
      if (expired) {
        return self->cb_(self->a_->operationFailed(*expired, true, false, false, R::ReasonExpired));
      }
      self->fetchPass();
    });
  }

 private:
  // C: fetches every spec of toFetch_, at most 100 at once.
  void fetchPass() {
    a_->cfg_.logger.logInfof(a_->id_, "GetMulti - fetching multiple docs, toFetch: {} documents",
                             toFetch_.size());
    auto self = shared_from_this();
    auto pass = std::make_shared<passState>();
    pass->todo = std::move(toFetch_);
    toFetch_.clear();
    if (pass->todo.empty()) return passDone(pass);
    std::unique_lock<std::mutex> lock(pass->mu);
    while (pass->next < pass->todo.size() && pass->inFlight < kMaxFetchesInFlight) {
      startFetch(pass, lock);
    }
  }

  struct passState {
    std::mutex mu;
    std::vector<SpecResult> todo;
    size_t next = 0, inFlight = 0;
    bool stopped = false, reported = false;
    Signal signal = Signal::Continue;
    base::Error err;
    std::vector<SpecResult> fetched;
  };

  // REQUIRES: `lock` holds pass->mu; it is released while the fetch starts.
  void startFetch(const std::shared_ptr<passState>& pass, std::unique_lock<std::mutex>& lock) {
    SpecResult spec = pass->todo[pass->next++];
    ++pass->inFlight;
    lock.unlock();
    auto self = shared_from_this();
    fetchIndividualDoc(spec, [self, pass](Signal sig, SpecResult res, const base::Error& err) {
      std::unique_lock<std::mutex> l(pass->mu);
      --pass->inFlight;
      if (err || sig == Signal::BoundExceeded) {
        if (!pass->stopped) {
          pass->err = err;
          pass->signal = sig;
        }
        pass->stopped = true;
      } else {
        pass->fetched.push_back(std::move(res));
      }
      while (!pass->stopped && pass->next < pass->todo.size() &&
             pass->inFlight < kMaxFetchesInFlight) {
        self->startFetch(pass, l);
      }
      const bool all_started = pass->stopped || pass->next == pass->todo.size();
      if (!all_started || pass->inFlight != 0 || pass->reported) return;
      pass->reported = true;
      l.unlock();
      self->passDone(pass);
    });
    lock.lock();
  }

  void passDone(const std::shared_ptr<passState>& pass) {
    for (auto& r : pass->fetched) alreadyFetched_.push_back(std::move(r));
    if (pass->err) return finish(pass->err);
    if (pass->signal == Signal::BoundExceeded)
      return handleSignal(Signal::BoundExceeded, Step::Fetch);
    if (mode_ == Mode::NoSkewCheck) return handleSignal(Signal::Completed, Step::Fetch);
    deadline_ = mode_ == Mode::SkewCheckFirst ? a_->cfg_.expiryTime
                                              : std::chrono::steady_clock::now() + kLatencyBound;
    if (phase_ == Phase::NotStarted) phase_ = Phase::FirstRead;
    handleSignal(Signal::Continue, Step::Fetch);
  }

  // D and E.
  void fetchIndividualDoc(SpecResult spec,
                          std::function<void(Signal, SpecResult, const base::Error&)> done) {
    auto self = shared_from_this();
    a_->checkExpiredAtomic(
        "getMultiIndividualDocument", spec.spec.Key, false,
        [self, spec, done](const classifiedError* expired) mutable {
          if (expired) {
            return done(
                Signal::Continue, spec,
                self->a_->operationFailed(*expired, false, true, self->flag_, R::ReasonExpired));
          }
          mavReadArgs args{spec.spec.Agent,
                           self->oboUser_,
                           spec.spec.ScopeName,
                           spec.spec.CollectionName,
                           false,
                           spec.spec.Key,
                           "",
                           self->flag_,
                           self->serverGroup_};
          self->a_->fetchDocWithMeta(
              args, true, self->deadline_,
              [self, spec, args, done](base::Result<transactionGetDoc> doc) mutable {
                if (!doc.ok()) {
                  const auto& err = doc.error();
                  if (AsOperationFailed(err) != nullptr) return done(Signal::Continue, spec, err);
                  // Missing or unretrievable: absent from the result.
                  return done(Signal::Continue, spec, base::Error());
                }
                spec.doc = std::make_shared<transactionGetDoc>(std::move(*doc));
                if (!spec.doc->TxnMeta) return done(Signal::Continue, spec, base::Error());
                const auto& fc = spec.doc->TxnMeta->ForwardCompat;
                const auto* fcp = fc.empty() ? nullptr : &fc;
                const std::string bucket = args.agent->BucketName();
                self->a_->checkForwardCompatability(
                    args.key, bucket, args.scope, fcp, args.collection, "GM_G", self->flag_,
                    [self, spec, args, fcp, bucket, done](const base::Error& e1) {
                      if (e1) return done(Signal::Continue, spec, e1);
                      self->a_->checkForwardCompatability(args.key, bucket, args.scope, fcp,
                                                          args.collection, "G", self->flag_,
                                                          [spec, done](const base::Error& e2) {
                                                            done(Signal::Continue, spec, e2);
                                                          });
                    });
              });
        });
  }

  enum class Step { Fetch, Disambiguation, ReadSkew };

  // G.
  void handleSignal(Signal sig, Step after) {
    switch (sig) {
      case Signal::Continue:
        if (after == Step::Fetch) return disambiguate();
        if (after == Step::Disambiguation) return readSkewResolution();
        return finish(
            fail(WrapError(ErrIllegalState, "unexpected continue signal from read skew resolution"),
                 R::ReasonNone));
      case Signal::Completed:
        return complete();
      case Signal::BoundExceeded:
        if (alreadyFetched_.size() == specs_.size()) return complete();
        return finish(fail(base::New("bound for operation exceeded"), R::ReasonFailed));
      case Signal::Reset:
        toFetch_ = specs_;
        alreadyFetched_.clear();
        if (phase_ != Phase::NotStarted) phase_ = Phase::FirstRead;
        [[fallthrough]];
      case Signal::Retry: {
        auto self = shared_from_this();
        const auto wait = Backoff(retryAttempts_++);
        return a_->after(wait, [self] { self->start(); });
      }
    }
  }

  base::Error fail(const base::Error& err, R reason) {
    return a_->operationFailed(classifyError(err), false, false, flag_, reason);
  }

  // The other transactions (or attempts) the fetched documents show.
  std::vector<std::string> others(bool by_attempt) const {
    std::vector<std::string> out;
    for (const auto& r : alreadyFetched_) {
      if (!r.doc || !r.doc->TxnMeta) continue;
      const auto& id = r.doc->TxnMeta->ID;
      const std::string& v = by_attempt ? id.Attempt : id.Transaction;
      const std::string& own = by_attempt ? a_->id_ : a_->cfg_.transactionID;
      if (!v.empty() && v != own && std::find(out.begin(), out.end(), v) == out.end()) {
        out.push_back(v);
      }
    }
    return out;
  }

  // F.
  void disambiguate() {
    auto self = shared_from_this();
    if (alreadyFetched_.size() == 1) {
      a_->cfg_.logger.logExf(
          a_->id_, LogDebug,
          "GetMulti - only one document fetched, performing standard MAV read logic.");
      auto& only = alreadyFetched_[0];
      if (!only.doc) return handleSignal(Signal::Completed, Step::Disambiguation);
      mavReadArgs args{only.spec.Agent,
                       oboUser_,
                       only.spec.ScopeName,
                       only.spec.CollectionName,
                       false,
                       only.spec.Key,
                       "",
                       flag_,
                       serverGroup_};
      return a_->performMavLogic(args, *only.doc, [self](base::Result<transactionGetDoc> doc) {
        if (!doc.ok()) return self->finish(doc.error());
        // The decided version, already resolved: read it as it stands.
        doc->TxnMeta.reset();
        doc->Deleted = false;
        self->alreadyFetched_[0].doc = std::make_shared<transactionGetDoc>(std::move(*doc));
        self->handleSignal(Signal::Completed, Step::Disambiguation);
      });
    }
    const auto txns = others(false);
    if (txns.empty()) return handleSignal(Signal::Completed, Step::Disambiguation);
    if (txns.size() == 1) return handleSignal(Signal::Continue, Step::Disambiguation);
    a_->cfg_.logger.logExf(a_->id_, LogDebug,
                           "Documents known to be involved in {} other transactions. Too "
                           "complex to detect read skew. Resetting & retrying.",
                           txns.size());
    handleSignal(Signal::Reset, Step::Disambiguation);
  }

  // H.
  void readSkewResolution() {
    a_->cfg_.logger.logExf(a_->id_, LogDebug,
                           "GetMulti - read skew resolution, alreadyFetched: {} documents",
                           alreadyFetched_.size());
    if (alreadyFetched_.size() < 2) {
      a_->cfg_.logger.logExf(
          a_->id_, LogWarn,
          "Unexpected number of documents for read skew resolution: {}. At least 2 expected.",
          alreadyFetched_.size());
      return handleSignal(Signal::Reset, Step::ReadSkew);
    }
    const auto attempts = others(true);
    if (attempts.size() != 1) {
      a_->cfg_.logger.logExf(a_->id_, LogWarn, "{}",
                             attempts.empty()
                                 ? "No other transaction found during read skew resolution. "
                                   "This should not be the case."
                                 : "Documents involved in more than one other transaction "
                                   "during read skew resolution. This should not be the case.");
      return handleSignal(Signal::Reset, Step::ReadSkew);
    }
    const std::string x = attempts[0];
    const jsonTxnXattr* rec = nullptr;
    for (const auto& r : alreadyFetched_) {
      if (r.doc && r.doc->TxnMeta && r.doc->TxnMeta->ID.Attempt == x) {
        rec = r.doc->TxnMeta.get();
        break;
      }
    }
    auto self = shared_from_this();
    a_->getTxnState(
        rec->ATR.BucketName, rec->ATR.ScopeName, rec->ATR.CollectionName, rec->ATR.DocID, x,
        [self, x](std::optional<jsonAtrAttempt> entry,
                  std::optional<std::chrono::steady_clock::time_point>,
                  const classifiedError* err) {
          if (err) {
            if (base::Is(err->Source, ErrTimeout)) {
              return self->handleSignal(
                  self->mode_ == Mode::SkewCheckFirst ? Signal::Retry : Signal::BoundExceeded,
                  Step::ReadSkew);
            }
            return self->finish(
                self->a_->operationFailed(*err, false, false, self->flag_, R::ReasonNone));
          }
          self->resolve(x, entry);
        });
  }

  void resolve(const std::string& x, const std::optional<jsonAtrAttempt>& entry) {
    std::vector<SpecResult*> in_x;
    std::vector<SpecResult> rest;
    for (auto& r : alreadyFetched_) {
      if (!r.doc) continue;
      if (r.doc->TxnMeta && r.doc->TxnMeta->ID.Attempt == x) {
        in_x.push_back(&r);
      } else {
        rest.push_back(r);
      }
    }
    auto apply_in_x = [&] {
      for (auto* r : in_x) r->applyStaged = true;
      handleSignal(Signal::Completed, Step::ReadSkew);
    };
    if (!entry) {
      if (phase_ == Phase::RereadAfterMissingEntry) {
        return handleSignal(in_x.empty() ? Signal::Reset : Signal::Completed, Step::ReadSkew);
      }
      toFetch_.clear();
      for (auto* r : in_x) toFetch_.push_back({r->spec, r->originalIdx, nullptr, false});
      alreadyFetched_ = std::move(rest);
      phase_ = Phase::RereadAfterMissingEntry;
      return handleSignal(Signal::Retry, Step::ReadSkew);
    }
    if (entry->State == "PENDING" || entry->State == "ABORTED") {
      return handleSignal(Signal::Completed, Step::ReadSkew);
    }
    if (entry->State != "COMMITTED") return handleSignal(Signal::Reset, Step::ReadSkew);
    if (phase_ == Phase::RereadAfterCommit) return apply_in_x();
    if (phase_ != Phase::FirstRead) return handleSignal(Signal::Reset, Step::ReadSkew);
    // Documents the entry lists but that showed no staging were read after
    // the other transaction unstaged them: read the set again.
    auto listed = [&](const SpecResult& r) {
      for (const auto* list : {&entry->Inserts, &entry->Replaces, &entry->Removes}) {
        for (const auto& m : *list) {
          if (m.BucketName == r.spec.Agent->BucketName() && m.ScopeName == r.spec.ScopeName &&
              m.CollectionName == r.spec.CollectionName && m.DocID == r.spec.Key) {
            return true;
          }
        }
      }
      return false;
    };
    std::vector<SpecResult> reread, keep;
    for (auto& r : alreadyFetched_) {
      if (!r.doc) continue;
      (!r.doc->TxnMeta && listed(r) ? reread : keep).push_back(r);
    }
    if (reread.empty()) return apply_in_x();
    phase_ = Phase::RereadAfterCommit;
    toFetch_.clear();
    for (auto& r : reread) toFetch_.push_back({r.spec, r.originalIdx, nullptr, false});
    alreadyFetched_ = std::move(keep);
    handleSignal(Signal::Retry, Step::ReadSkew);
  }

  // I: documents as a read of each alone would show them: this attempt's own
  // writes, and the staging of a committed other attempt where resolution
  // said so, each by its type (a staged remove reads as absent); otherwise
  // a multi-get would miss writes a plain get shows.
  void complete() {
    TransactionGetMultiResult out;
    for (const auto& r : alreadyFetched_) {
      if (!r.doc) continue;
      const auto& d = *r.doc;
      std::optional<transactionGetDoc> view;
      const bool own = d.TxnMeta && d.TxnMeta->ID.Attempt == a_->id_;
      if (own || (r.applyStaged && d.TxnMeta)) {
        if (d.TxnMeta->Operation.Type == "remove") continue;
        view = stagedContent(d);
      } else if (d.Deleted) {
        continue;
      } else {
        view = d;
      }
      out.Values[r.originalIdx] = view->Body;
      out.Flags[r.originalIdx] = view->Flags;
    }
    finish(std::move(out));
  }

  void finish(base::Result<TransactionGetMultiResult> res) {
    auto cb = std::move(cb_);
    cb(std::move(res));
  }

  const std::shared_ptr<transactionAttempt> a_;
  const std::string oboUser_;
  const std::string serverGroup_;
  const Mode mode_;
  const bool flag_;
  std::chrono::steady_clock::time_point deadline_;
  TransactionGetMultiCallback cb_;
  std::vector<SpecResult> specs_;
  std::vector<SpecResult> toFetch_;
  std::vector<SpecResult> alreadyFetched_;
  Phase phase_ = Phase::NotStarted;
  int retryAttempts_ = 0;
};

void transactionAttempt::GetMulti(TransactionGetMultiOptions opts, TransactionGetMultiCallback cb) {
  cfg_.logger.logInfof(id_, "Performing getMulti for {} documents. non fatal enabled: {}",
                       opts.Specs.size(), cfg_.enableNonFatalGets);
  auto self = shared_from_this();
  auto done = [self, cb = std::move(cb)](base::Result<TransactionGetMultiResult> res) {
    if (!res.ok() && !self->ShouldRollback()) {
      return self->ensureCleanUpRequest(
          [cb, res = std::move(res)]() mutable { cb(std::move(res)); });
    }
    cb(std::move(res));
  };
  beginOpAndLock(
      [self, opts = std::move(opts), done](Unlock unlock, std::function<void()> end_op) mutable {
        auto finish = [end_op, done](base::Result<TransactionGetMultiResult> res) {
          end_op();
          done(std::move(res));
        };
        if (auto err = self->checkCanPerformOpLocked()) {
          unlock();
          return finish(err);
        }
        unlock();
        std::make_shared<getMultiManager>(self, std::move(opts), finish)->start();
      });
}

transactionAttempt::transactionGetDoc transactionAttempt::stagedContent(
    const transactionGetDoc& d) {
  const auto& op = d.TxnMeta->Operation;
  transactionGetDoc out;
  if (!op.Bin.empty()) {
    out.Body = op.Bin;
    out.Flags = d.TxnMeta->Aux.UserFlags;
  } else {
    out.Body = op.Staged;
    out.Flags = kJSONCommonFlags;
  }
  out.Cas = d.Cas;
  out.Deleted = d.Deleted;
  out.DocMeta = d.DocMeta;
  return out;
}

}  // namespace hdcore
