#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/stream.h"

#include "hdcore/capture_logger_testutil.h"
#include "hdcore/error_records.h"
#include "hdcore/errors.h"
#include "hdcore/transaction_atr.h"
#include "hdcore/transaction_errors.h"
#include "hdcore/transaction_forward_compat.h"
#include "hdcore/transaction_logging.h"
#include "hdcore/transaction_txn_xattr.h"
#include "hdcore/transaction_types.h"

namespace hdcore {
namespace {

using C = TransactionErrorClass;

TEST(TransactionErrorsTest, ClassificationFollowsItsOrder) {
  struct Case {
    base::Error err;
    C want;
  } cases[] = {
      {WrapError(ErrWriteWriteConflict, "x"), C::ErrorClassWriteWriteConflict},
      {base::Make<AggregateError>(
           std::vector<base::Error>{ErrDocumentNotFound, ErrDocAlreadyInTransaction}),
       C::ErrorClassWriteWriteConflict},
      {base::Make<AggregateError>(std::vector<base::Error>{ErrHard, ErrAttemptExpired}),
       C::ErrorClassHard},
      {ErrAttemptExpired, C::ErrorClassExpiry},
      {ErrTransient, C::ErrorClassTransient},
      {Twin(ErrDocumentNotFound), C::ErrorClassDocNotFound},
      {ErrAmbiguous, C::ErrorClassAmbiguous},
      {ErrCasMismatch, C::ErrorClassCasMismatch},
      {ErrDocumentExists, C::ErrorClassDocExists},
      {ErrPathExists, C::ErrorClassPathExists},
      {ErrPathNotFound, C::ErrorClassPathNotFound},
      {ErrUnambiguousTimeout, C::ErrorClassTransient},
      {ErrAmbiguousTimeout, C::ErrorClassAmbiguous},
      {ErrDurabilityAmbiguous, C::ErrorClassAmbiguous},
      {ErrRequestCanceled, C::ErrorClassAmbiguous},
      {KvStatusError(0x03), C::ErrorClassValueTooLarge},
      {ErrValueTooLarge, C::ErrorClassValueTooLarge},
      {WrapError(ErrIllegalState, "own"), C::ErrorClassOther},
      {ErrPreviousOperationFailed, C::ErrorClassOther},
  };
  for (const auto& c : cases) {
    const auto got = classifyError(c.err);
    EXPECT_EQ(got.Class, c.want) << c.err.Message();
    EXPECT_EQ(got.Source, c.err);
  }
}

// A connection that ends between the write of a request and its reply
// leaves the outcome open; one that ends before the request went out, or a
// stream end of any other kind, does not.
TEST(TransactionErrorsTest, AConnectionLostAfterTheWriteIsAmbiguous) {
  auto kv_error = [](base::Error inner, std::string dispatched_to) {
    auto kv = std::make_shared<KeyValueError>();
    kv->InnerError = std::move(inner);
    kv->DocumentKey = "_txn:atr-0-#14";
    kv->LastDispatchedTo = std::move(dispatched_to);
    return base::Error(std::move(kv));
  };
  struct Case {
    base::Error err;
    C want;
  } cases[] = {
      {kv_error(base::ErrEOF(), "127.0.0.1:11210"), C::ErrorClassAmbiguous},
      {kv_error(WrapError(base::ErrEOF(), "peer broke the stream"), "127.0.0.1:11210"),
       C::ErrorClassAmbiguous},
      {kv_error(base::ErrEOF(), ""), C::ErrorClassOther},
      {base::ErrEOF(), C::ErrorClassOther},
      {kv_error(base::New("connection refused"), "127.0.0.1:11210"), C::ErrorClassOther},
      {kv_error(ErrDocumentNotFound, "127.0.0.1:11210"), C::ErrorClassDocNotFound},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classifyError(c.err).Class, c.want) << c.err.Message();
  }
}

TEST(TransactionErrorsTest, MergeRaisesTheHighestReasonAndForbidsWhatAnyForbids) {
  auto failed = [](bool no_retry, bool no_rollback, TransactionErrorReason r) {
    return newOperationFailedError({ErrTransient, C::ErrorClassTransient}, no_retry, no_rollback,
                                   r);
  };
  EXPECT_FALSE(mergeOperationFailedErrors({}));
  const auto one = failed(false, false, TransactionErrorReason::ReasonNone);
  EXPECT_EQ(mergeOperationFailedErrors({one}), one);
  const auto zeros =
      mergeOperationFailedErrors({one, failed(false, false, TransactionErrorReason::ReasonNone)});
  EXPECT_EQ(AsOperationFailed(zeros)->ToRaise(), 1);
  const auto merged = mergeOperationFailedErrors(
      {failed(true, false, TransactionErrorReason::ReasonFailed),
       failed(false, true, TransactionErrorReason::ReasonCommitAmbiguous)});
  const auto* m = AsOperationFailed(merged);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->ToRaise(), 3);
  EXPECT_FALSE(m->Retry());
  EXPECT_FALSE(m->Rollback());
  EXPECT_EQ(m->ErrorClass(), 0);
  EXPECT_EQ(m->InternalUnwrap().Message().front(), '[');
}

TEST(TransactionTypesTest, NamesAndDurabilityBytes) {
  EXPECT_EQ(TransactionAttemptStateName(TransactionAttemptState::RolledBack), "rolled_back");
  EXPECT_EQ(TransactionAttemptStateName(static_cast<TransactionAttemptState>(0)), "unknown");
  EXPECT_EQ(TransactionErrorReasonName(TransactionErrorReason::ReasonNone), "unknown:0");
  EXPECT_EQ(TransactionErrorReasonName(TransactionErrorReason::ReasonFailedPostCommit),
            "failed_post_commit");
  // Unset sends no durability requirement rather than an undefined byte.
  const std::pair<TransactionDurabilityLevel, uint8_t> bytes[] = {
      {TransactionDurabilityLevel::Unset, 0},
      {TransactionDurabilityLevel::None, 0},
      {TransactionDurabilityLevel::Majority, 1},
      {TransactionDurabilityLevel::MajorityAndPersistToActive, 2},
      {TransactionDurabilityLevel::PersistToMajority, 3},
  };
  for (const auto& [level, want] : bytes) {
    EXPECT_EQ(transactionsDurabilityLevelToMemd(level), want) << static_cast<int>(level);
  }
  EXPECT_EQ(atrDurabilityCode(TransactionDurabilityLevel::PersistToMajority), "pm");
  EXPECT_EQ(atrDurabilityCode(TransactionDurabilityLevel::Unset), "m");
}

TEST(TransactionAtrTest, IdsHashToTheirOwnIndex) {
  EXPECT_EQ(atrIndexForKey("key"), 656u);
  EXPECT_EQ(atrIndexForKey(""), 0u);
  const std::pair<size_t, const char*> rows[] = {
      {0, "_txn:atr-0-#14"},       {1, "_txn:atr-1-#10b6"},    {2, "_txn:atr-2-#cc8"},
      {3, "_txn:atr-3-#f08"},      {4, "_txn:atr-4-#c7"},      {100, "_txn:atr-100-#bc0"},
      {454, "_txn:atr-454-#79a8"}, {656, "_txn:atr-656-#828"}, {1023, "_txn:atr-1023-#10c2"},
  };
  for (const auto& [i, id] : rows) EXPECT_EQ(atrIDForIndex(i), id);
  for (size_t i = 0; i < kNumATRIDs; ++i) ASSERT_EQ(atrIndexForKey(atrIDForIndex(i)), i);
}

TEST(TransactionAtrTest, EntryDecodesAndListsEncode) {
  auto e = decodeAtrAttempt(
      R"({"tid":"t","exp":15000,"st":"PENDING","tst":"0x0000f0e1d2c3b4a5","d":"m","p":0,)"
      R"("ins":[{"bkt":"b","scp":"s","col":"c","id":"k"}],"fc":{"G_A":[{"p":"2.1","e":"XX","b":"r","ra":50}]}})");
  ASSERT_TRUE(e.ok()) << e.error().Message();
  EXPECT_EQ(e->TransactionID, "t");
  EXPECT_EQ(e->ExpiryTime, 15000);
  EXPECT_EQ(e->State, "PENDING");
  ASSERT_EQ(e->Inserts.size(), 1u);
  EXPECT_EQ(e->Inserts[0].CollectionName, "c");
  EXPECT_EQ(e->ForwardCompat.at("G_A")[0].RetryInterval, 50);
  EXPECT_TRUE(e->Removes.empty());
  EXPECT_FALSE(decodeAtrAttempt("[").ok());
  EXPECT_EQ(encodeAtrMutations({}), "[]");
  EXPECT_EQ(encodeAtrMutations({{"b", "", "c", "k"}}), R"([{"bkt":"b","col":"c","id":"k"}])");
}

TEST(TransactionTxnXattrTest, RecordsEncodeInTheirFixedForm) {
  jsonTxnXattr remove;
  remove.ID = {"t", "a", ""};
  remove.ATR = {"_txn:atr-1-#10b6", "b", "_default", "_default"};
  remove.Operation.Type = "remove";
  remove.Restore = jsonTxnXattrRestore{};
  EXPECT_EQ(encodeTxnXattr(remove).value(),
            R"({"id":{"txn":"t","atmpt":"a"},"atr":{"id":"_txn:atr-1-#10b6","bkt":"b",)"
            R"("coll":"_default","scp":"_default"},"op":{"type":"remove"},"aux":{},)"
            R"("restore":{"exptime":0}})");

  jsonTxnXattr insert;
  insert.ID = {"t", "a", "o"};
  insert.Operation.Type = "insert";
  insert.Operation.Staged = "{ \"a\" : \"<b> & \xE2\x80\xA8\" ,\n \"n\": [1, 2] }";
  insert.Aux.UserFlags = 0x02000000;
  EXPECT_EQ(encodeTxnXattr(insert).value(),
            R"({"id":{"txn":"t","atmpt":"a","op":"o"},"atr":{},"op":{"type":"insert",)"
            R"("stgd":{"a":"\u003cb\u003e \u0026 \u2028","n":[1,2]}},"aux":{"uf":33554432}})");
  insert.Operation.Staged = "{not json";
  EXPECT_FALSE(encodeTxnXattr(insert).ok());

  jsonTxnXattr binary = insert;
  binary.Operation.Staged.clear();
  binary.ForwardCompat = BinaryForwardCompat();
  const auto text = encodeTxnXattr(binary).value();
  EXPECT_NE(text.find(R"("fc":{"CL_E":[{"e":"BS","b":"f"}],"G":[{"e":"BS","b":"f"}],)"
                      R"("WW_I":[{"e":"BS","b":"f"}],"WW_IG":[{"e":"BS","b":"f"}]})"),
            std::string::npos)
      << text;
  auto back = decodeTxnXattr(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->ForwardCompat.size(), 4u);
  EXPECT_EQ(back->Aux.UserFlags, 0x02000000u);
  EXPECT_FALSE(back->Restore.has_value());
}

TEST(TransactionTxnXattrTest, WriteSetsAreExact) {
  auto ops = insertWriteSet(false, "{}", std::string("\x01\x02"));
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(ops[0].Op, 0xC7);
  EXPECT_EQ(ops[0].Flags, 0x05);
  EXPECT_EQ(ops[1].Path, "txn.op.crc32");
  EXPECT_EQ(ops[1].Flags, 0x14);
  EXPECT_EQ(ops[1].Value.view(), "\"${Mutation.value_crc32c}\"");
  EXPECT_EQ(ops[1].Value.size(), 26u);
  EXPECT_EQ(ops[2].Flags, 0x24);
  EXPECT_EQ(insertWriteSet(true, "{}", std::nullopt)[0].Op, 0xC8);
  const auto rep = replaceWriteSet("{}", std::string("b"));
  ASSERT_EQ(rep.size(), 6u);
  EXPECT_EQ(rep[4].Path, "txn.restore.revid");
  EXPECT_EQ(rep[5].Path, "txn.op.bin");
  EXPECT_EQ(removeWriteSet("{}").size(), 5u);
}

TEST(TransactionForwardCompatTest, StagesDecide) {
  struct Case {
    std::string p, e, b;
    int64_t ra;
    bool ok, compatible, retry;
  } cases[] = {
      {"1.9", "", "f", 0, true, true, false},    {"2.0", "", "f", 0, true, true, false},
      {"2", "", "f", 0, false, false, false},    {"2.1", "BS", "f", 0, true, true, false},
      {"2.1", "XX", "r", 50, true, false, true}, {"3.0", "", "f", 0, true, false, false},
      {"", "", "r", 0, true, false, true},       {"", "bs", "f", 0, true, false, false},
  };
  for (const auto& c : cases) {
    TransactionForwardCompatibilityMap fc = {{"G", {{c.p, c.e, c.b, c.ra}}}};
    auto got = checkForwardCompatability("G", &fc);
    ASSERT_EQ(got.ok(), c.ok) << c.p;
    if (!c.ok) {
      EXPECT_EQ(got.error().Message(), "invalid protocol string: " + c.p);
      continue;
    }
    EXPECT_EQ(got->compatible, c.compatible) << c.p << c.e;
    EXPECT_EQ(got->shouldRetry, c.retry) << c.p << c.e;
    EXPECT_EQ(got->retryInterval.count(), c.retry ? c.ra : 0);
    EXPECT_TRUE(checkForwardCompatability("WW_I", &fc)->compatible);
  }
  EXPECT_TRUE(checkForwardCompatability("G", nullptr)->compatible);
}

TEST(TransactionLoggingTest, KeysAndLevels) {
  loggableDocKey doc("b", "", "", "k");
  loggableATRKey atr("b", "", "", "");
  EXPECT_EQ(doc.String(), "b._default._default.k");
  EXPECT_EQ(atr.String(), "b._default._default");
  SetLogRedactionLevel(RedactPartial);
  EXPECT_EQ(doc.String(), "<ud>b._default._default.k</ud>");
  EXPECT_EQ(atr.String(), "b._default._default");
  SetLogRedactionLevel(RedactFull);
  EXPECT_EQ(atr.String(), "<md>b._default._default</md>");
  SetLogRedactionLevel(RedactNone);

  CaptureLogger capture;
  internalTransactionLogWrapper log(std::make_shared<NoopTransactionLogger>(LogInfo), "abcde");
  log.logInfof("0f3c2a77-0000", "dropped {}", 1);
  log.logExf("0f3c2a77-0000", LogWarn, "kept {}", 2);
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, LogWarn);
  EXPECT_EQ(lines[0].second, "abcde/0f3c2 kept 2");
}

}  // namespace
}  // namespace hdcore
