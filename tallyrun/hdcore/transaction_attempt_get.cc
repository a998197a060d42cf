#include <fmt/format.h>

#include "hdcore/agent.h"
#include "hdcore/error_records.h"
#include "hdcore/errors.h"
#include "hdcore/memd/codes.h"
#include "hdcore/transaction_attempt.h"

// The transactional get: fetch a document with its metadata, then decide
// which version the attempt may see.
namespace hdcore {
namespace {

using C = TransactionErrorClass;
using R = TransactionErrorReason;

base::Error NotFound(const char* message) { return WrapError(ErrDocumentNotFound, message); }

}  // namespace

std::shared_ptr<const TransactionMutableItemMeta> metaFromTxnXattr(const jsonTxnXattr& x) {
  auto m = std::make_shared<TransactionMutableItemMeta>();
  m->TransactionID = x.ID.Transaction;
  m->AttemptID = x.ID.Attempt;
  m->OperationID = x.ID.Operation;
  m->ATR = {x.ATR.BucketName, x.ATR.ScopeName, x.ATR.CollectionName, x.ATR.DocID};
  m->ForwardCompat = x.ForwardCompat;
  return m;
}

void transactionAttempt::Get(TransactionGetOptions opts, TransactionGetCallback cb) {
  auto self = shared_from_this();
  auto done = [self, cb = std::move(cb)](base::Result<TransactionGetResult> res) {
    if (res.ok()) return cb(std::move(res));
    self->cfg_.logger.logInfof(self->id_, "Get failed {}", res.error().Message());
    if (!self->ShouldRollback()) {
      return self->ensureCleanUpRequest(
          [cb, res = std::move(res)]() mutable { cb(std::move(res)); });
    }
    cb(std::move(res));
  };
  const bool flag = cfg_.enableNonFatalGets;
  cfg_.logger.logInfof(id_, "Performing get for {} non fatal enabled: {}",
                       docKey(opts.Agent, opts.ScopeName, opts.CollectionName, opts.Key), flag);
  beginOpAndLock([self, opts, flag, done](Unlock unlock, std::function<void()> end_op) {
    auto finish = [end_op, done](base::Result<TransactionGetResult> res) {
      end_op();
      done(std::move(res));
    };
    if (auto err = self->checkCanPerformOpLocked()) {
      unlock();
      return finish(err);
    }
    unlock();
    self->checkExpiredAtomic("get", opts.Key, false, [=](const classifiedError* expired) {
      if (expired) {
        return finish(self->operationFailed(*expired, true, false, false, R::ReasonExpired));
      }
      mavReadArgs args{opts.Agent, opts.OboUser, opts.ScopeName, opts.CollectionName, opts.NoRYOW,
                       opts.Key,   "",           flag,           opts.ServerGroup};
      self->mavRead(args, [=](base::Result<transactionGetDoc> doc) {
        if (!doc.ok()) return finish(doc.error());
        self->cfg_.hooks->AfterGetComplete(opts.Key, [=](const base::Error& hook_err) {
          if (hook_err) {
            return finish(
                self->operationFailed(classifyError(hook_err), true, true, flag, R::ReasonFailed));
          }
          TransactionGetResult out;
          out.agent = opts.Agent;
          out.oboUser = opts.OboUser;
          out.scopeName = opts.ScopeName;
          out.collectionName = opts.CollectionName;
          out.key = opts.Key;
          out.Value = doc->Body;
          out.Cas = doc->Cas;
          out.Flags = doc->Flags;
          if (doc->TxnMeta) out.Meta = metaFromTxnXattr(*doc->TxnMeta);
          finish(std::move(out));
        });
      });
    });
  });
}

void transactionAttempt::mavRead(mavReadArgs args, GetDocCallback cb) {
  auto self = shared_from_this();
  fetchDocWithMeta(args, false, {}, [self, args, cb](base::Result<transactionGetDoc> doc) {
    if (!doc.ok()) return cb(doc.error());
    self->performMavLogic(args, std::move(*doc), cb);
  });
}

base::Error transactionAttempt::fetchFailure(const base::Error& err, bool can_still_commit) {
  ReportResourceUnitsError(err);
  auto c = classifyError(err);
  switch (c.Class) {
    case C::ErrorClassTransient:
      return operationFailed(c, false, false, can_still_commit, R::ReasonFailed);
    case C::ErrorClassDocNotFound:
      return NotFound("doc was not found");
    case C::ErrorClassHard:
      return operationFailed(c, true, true, can_still_commit, R::ReasonFailed);
    default:
      if (base::Is(err, ErrDocumentUnretrievable)) return err;
      return operationFailed(c, true, false, can_still_commit, R::ReasonFailed);
  }
}

void transactionAttempt::fetchDocWithMeta(const mavReadArgs& args, bool fallback,
                                          std::chrono::steady_clock::time_point deadline,
                                          GetDocCallback cb) {
  auto self = shared_from_this();
  auto fail = [self, cb, flag = args.canStillCommit](const base::Error& err) {
    cb(self->fetchFailure(err, flag));
  };
  cfg_.hooks->BeforeDocGet(args.key, [=](const base::Error& hook_err) mutable {
    if (hook_err) return fail(hook_err);
    if (deadline == std::chrono::steady_clock::time_point{}) deadline = self->kvDeadline();
    auto sent = self->supportsBucketCap(
        args.agent, BucketCapability::BinaryXattr, "get",
        [=](bool binary, const base::Error& cap_err) {
          if (cap_err) return fail(cap_err);
          LookupInOptions o;
          o.Key = memd::Bytes(args.key);
          o.ScopeName = args.scope;
          o.CollectionName = args.collection;
          o.Deadline = deadline;
          o.User = args.oboUser;
          o.Ops = {makeSubDocOp(memd::CmdSubDocGet, kSubdocFlagXattrPath, "$document"),
                   makeSubDocOp(memd::CmdSubDocGet, kSubdocFlagXattrPath, "txn"),
                   makeSubDocOp(memd::CmdGet, 0, "")};
          if (binary) {
            o.Ops.push_back(makeSubDocOp(
                memd::CmdSubDocGet, kSubdocFlagXattrPath | kSubdocFlagBinaryXattr, "txn.op.bin"));
          }
          auto parse = [=](const LookupInResult* res, const base::Error& err) {
            if (err) return fail(err);
            self->ReportResourceUnits(res->Internal.ResourceUnits);
            if (res->Ops.size() < 3) return fail(base::New("short reply reading a document"));
            if (res->Ops[0].Err) return fail(res->Ops[0].Err);
            auto meta = decodeDocMeta(res->Ops[0].Value.view());
            if (!meta.ok()) return fail(meta.error());
            transactionGetDoc doc;
            doc.DocMeta = std::make_shared<transactionDocMeta>(*meta);
            if (!res->Ops[1].Err) {
              auto txn = decodeTxnXattr(res->Ops[1].Value.view());
              if (!txn.ok()) return fail(txn.error());
              doc.TxnMeta = std::make_shared<jsonTxnXattr>(std::move(*txn));
            }
            // The body and its flags stay those of the committed document
            // (the staged flags would mislabel its format); staged content
            // is taken from the record where it is meant.
            doc.Flags = meta->Flags;
            if (!res->Ops[2].Err) doc.Body = res->Ops[2].Value.str();
            if (res->Ops.size() > 3 && !res->Ops[3].Err && doc.TxnMeta) {
              doc.TxnMeta->Operation.Bin = res->Ops[3].Value.str();
            }
            doc.Cas = res->Cas;
            doc.Deleted = res->Internal.IsDeleted;
            cb(std::move(doc));
          };
          if (args.serverGroup.empty()) {
            o.Flags = kSubdocDocFlagAccessDeleted;
            auto op = args.agent->LookupIn(o, parse);
            if (!op.ok()) fail(op.error());
            return;
          }
          auto sent2 = self->supportsBucketCap(
              args.agent, BucketCapability::AccessDeleted, "get",
              [=](bool access_deleted, const base::Error& err2) mutable {
                if (err2) return fail(err2);
                o.Flags = access_deleted ? kSubdocDocFlagAccessDeleted : 0;
                auto op = args.agent->LookupInAnyReplica(
                    args.serverGroup, o, [=](const LookupInResult* res, const base::Error& err) {
                      if (!err || !base::Is(err, ErrNoReplicasInServerGroup)) {
                        return parse(res, err);
                      }
                      if (!fallback) return fail(ErrDocumentUnretrievable);
                      auto any = args.agent->LookupInAnyReplica("", o, parse);
                      if (!any.ok()) fail(any.error());
                    });
                if (!op.ok()) {
                  if (base::Is(op.error(), ErrNoReplicasInServerGroup) && !fallback) {
                    return fail(ErrDocumentUnretrievable);
                  }
                  fail(op.error());
                }
              });
          if (sent2) fail(sent2);
        });
    if (sent) fail(sent);
  });
}

void transactionAttempt::performMavLogic(mavReadArgs args, transactionGetDoc doc,
                                         GetDocCallback cb) {
  auto self = shared_from_this();
  const bool flag = args.canStillCommit;
  auto staged_content = [](const transactionGetDoc& d, bool keep_record) {
    transactionGetDoc out = stagedContent(d);
    if (keep_record) out.TxnMeta = d.TxnMeta;
    return out;
  };
  if (args.noRYOW && doc.TxnMeta && doc.TxnMeta->ID.Attempt == id_) {
    cfg_.logger.logInfof(id_, "Disable RYOW set and tnx meta is not nil, resetting meta to nil");
    doc.TxnMeta.reset();
  }
  if (!doc.TxnMeta) {
    if (doc.Deleted) return cb(NotFound("doc was a tombstone"));
    cfg_.logger.logInfof(id_, "Txn meta is nil, returning result");
    return cb(std::move(doc));
  }
  const auto& txn = *doc.TxnMeta;
  if (txn.ID.Attempt == id_) {
    if (txn.Operation.Type == "insert" || txn.Operation.Type == "replace") {
      cfg_.logger.logInfof(id_, "Doc already in txn as {}, using staged value", txn.Operation.Type);
      return cb(staged_content(std::move(doc), false));
    }
    if (txn.Operation.Type == "remove") return cb(NotFound("doc was a staged remove"));
    return cb(operationFailed(
        classifyError(WrapError(ErrIllegalState, "unexpected staged mutation type")), false, false,
        flag, R::ReasonFailed));
  }
  if (!args.resolvingID.empty() && txn.ID.Attempt == args.resolvingID) {
    if (doc.Deleted) return cb(NotFound("doc was a staged tombstone during resolution"));
    cfg_.logger.logInfof(id_, "Completed ATR resolution");
    doc.TxnMeta.reset();
    return cb(std::move(doc));
  }
  const std::string bucket = args.agent->BucketName();
  checkForwardCompatability(
      args.key, bucket, args.scope, txn.ForwardCompat.empty() ? nullptr : &txn.ForwardCompat,
      args.collection, "G", flag, [=](const base::Error& fc_err) mutable {
        if (fc_err) return cb(fc_err);
        const auto& t = *doc.TxnMeta;
        self->getTxnState(
            t.ATR.BucketName, t.ATR.ScopeName, t.ATR.CollectionName, t.ATR.DocID, t.ID.Attempt,
            [=](std::optional<jsonAtrAttempt> entry,
                std::optional<std::chrono::steady_clock::time_point>,
                const classifiedError* err) mutable {
              if (err) return cb(self->operationFailed(*err, false, false, flag, R::ReasonFailed));
              if (!entry) {
                self->cfg_.logger.logInfof(self->id_, "ATR entry missing, rerunning mav read");
                args.resolvingID = doc.TxnMeta->ID.Attempt;
                return self->mavRead(args, cb);
              }
              const auto* efc = entry->ForwardCompat.empty() ? nullptr : &entry->ForwardCompat;
              self->checkForwardCompatability(
                  args.key, bucket, args.scope, efc, args.collection, "G_A", flag,
                  [=](const base::Error& fc2_err) mutable {
                    if (fc2_err) return cb(fc2_err);
                    const std::string& type = doc.TxnMeta->Operation.Type;
                    if (entry->State == "COMMITTED" || entry->State == "COMPLETED") {
                      if (type == "insert" || type == "replace") {
                        self->cfg_.logger.logInfof(
                            self->id_, "Doc already in txn as {}, using staged value", type);
                        return cb(staged_content(std::move(doc), true));
                      }
                      if (type == "remove") return cb(NotFound("doc was a staged remove"));
                      return cb(self->operationFailed(
                          classifyError(
                              WrapError(ErrIllegalState, "unexpected staged mutation type")),
                          false, false, false, R::ReasonNone));
                    }
                    if (doc.Deleted) return cb(NotFound("doc was a tombstone"));
                    cb(std::move(doc));
                  });
            });
      });
}

}  // namespace hdcore
