#include "hdcore/kv_error_map.h"

#include <gtest/gtest.h>

#include "hdcore/errors.h"
#include "hdcore/memd/codes.h"

namespace hdcore {
namespace {

using std::chrono::milliseconds;

std::string MapDoc(int revision, const char* code, const char* desc, const char* attrs) {
  return fmt::format(
      R"({{"Version":1,"REVISION":{},"errors":{{"{}":{{"name":"N{}","desc":"{}","attrs":[{}],)"
      R"("retry":{{"strategy":"constant","interval":5}}}}}}}})",
      revision, code, revision, desc, attrs);
}

TEST(KvErrorMapTest, ParseAndRevisionRule) {
  ErrMapComponent c("bucket");
  c.StoreErrorMap(MapDoc(3, "1f", "stale", R"("auto-retry")"));
  auto m = c.Get();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Revision, 3);
  ASSERT_TRUE(m->Errors.count(0x1f));
  EXPECT_EQ(m->Errors.at(0x1f).Retry.Interval, 5);
  c.StoreErrorMap(MapDoc(2, "86", "older", ""));
  EXPECT_EQ(c.Get(), m) << "a lower revision is ignored";
  c.StoreErrorMap(MapDoc(3, "86", "same", ""));
  EXPECT_NE(c.Get(), m) << "an equal revision replaces";
  c.StoreErrorMap(MapDoc(9, "zz", "bad", ""));
  EXPECT_EQ(c.Get()->Revision, 3) << "a bad member name rejects the whole map";
  c.StoreErrorMap("not json");
  EXPECT_EQ(c.Get()->Revision, 3);
}

TEST(KvErrorMapTest, ShouldRetry) {
  ErrMapComponent c("");
  EXPECT_FALSE(c.ShouldRetry(0x86));
  c.StoreErrorMap(MapDoc(1, "86", "tmp", R"("temp","retry-later")"));
  EXPECT_TRUE(c.ShouldRetry(0x86));
  EXPECT_FALSE(c.ShouldRetry(0x87));
  c.StoreErrorMap(MapDoc(2, "86", "tmp", R"("temp")"));
  EXPECT_FALSE(c.ShouldRetry(0x86));
}

TEST(KvErrorMapTest, RetryDelays) {
  KvErrorMapRetry r{"exponential", 2, 7, 0, 0};
  EXPECT_EQ(r.CalculateRetryDelay(3), milliseconds(8));
  EXPECT_EQ(r.CalculateRetryDelay(0), milliseconds(7));
  r.Ceil = 5;
  EXPECT_EQ(r.CalculateRetryDelay(3), milliseconds(5));
  EXPECT_EQ(r.CalculateRetryDelay(0), milliseconds(5));
  EXPECT_EQ((KvErrorMapRetry{"linear", 10}).CalculateRetryDelay(3), milliseconds(30));
  EXPECT_EQ((KvErrorMapRetry{"constant", 10}).CalculateRetryDelay(4), milliseconds(10));
  EXPECT_EQ((KvErrorMapRetry{"other", 10}).CalculateRetryDelay(4), milliseconds(0));
}

base::Error Translate(uint16_t status, memd::CmdCode cmd, uint64_t cas = 0) {
  KvRequestInfo req;
  req.Command = cmd;
  req.Cas = cas;
  return TranslateMemdError(KvStatusError(status), &req);
}

TEST(KvErrorMapTest, TranslateByCommand) {
  using namespace memd;
  struct Case {
    uint16_t status;
    CmdCode cmd;
    uint64_t cas;
    const base::Error* want;
  } cases[] = {
      {0x02, CmdDelete, 0, &ErrDocumentExists},
      {0x02, CmdDelete, 7, &ErrCasMismatch},
      {0x02, CmdAppend, 0, &ErrCasMismatch},
      {0x02, CmdSet, 0, &ErrDocumentExists},
      {0x05, CmdAdd, 0, &ErrDocumentExists},
      {0x05, CmdSet, 0, &ErrDocumentNotStored},
      {0x85, CmdRangeScanCreate, 0, &ErrBusy},
      {0x85, CmdGet, 0, &ErrTemporaryFailure},
      {0x09, CmdUnlockKey, 0, &ErrCasMismatch},
      {0x09, CmdGet, 0, &ErrDocumentLocked},
      {0x01, CmdGet, 0, &ErrDocumentNotFound},
      {0x24, CmdGet, 0, &ErrAuthenticationFailure},
      {0x33, CmdGet, 0, &ErrRateLimitedFailure},
      {0x34, CmdGet, 0, &ErrQuotaLimitedFailure},
      {0xa4, CmdSet, 0, &ErrDurableWriteReCommitInProgress},
      {0xd6, CmdSet, 0, &ErrDocumentAlreadyAlive},
  };
  for (const auto& c : cases) {
    const base::Error got = Translate(c.status, c.cmd, c.cas);
    EXPECT_TRUE(got == Twin(*c.want)) << std::hex << c.status << " " << got.Message();
  }
  const base::Error macro = KvStatusError(0xd0);
  EXPECT_TRUE(Translate(0xd0, CmdSubDocMultiMutation) == macro) << "passes through unchanged";
  EXPECT_TRUE(TranslateMemdError(ErrXattrUnknownMacro, nullptr) == Twin(ErrXattrUnknownMacro));
  const base::Error other = base::New("other");
  EXPECT_TRUE(TranslateMemdError(other, nullptr) == other);
}

TEST(KvErrorMapTest, EnhanceWithoutReply) {
  ErrMapComponent c("travel");
  KvRequestInfo req;
  req.Key = "doc";
  req.ScopeName = "s";
  req.RetryAttempts = 2;
  const base::Error err = c.EnhanceKvError(Twin(ErrTimeout), nullptr, &req);
  const auto* kv = base::As<KeyValueError>(err);
  ASSERT_NE(kv, nullptr);
  EXPECT_EQ(kv->StatusCode, 0);
  EXPECT_EQ(kv->BucketName, "travel");
  EXPECT_EQ(kv->DocumentKey, "doc");
  EXPECT_TRUE(kv->ErrorName.empty());
  EXPECT_TRUE(base::Is(err, ErrTimeout));
}

TEST(KvErrorMapTest, EnhanceWithReplyAndMap) {
  ErrMapComponent c("");
  c.StoreErrorMap(MapDoc(1, "4a", "D", ""));
  c.StoreErrorMap(
      R"({"revision":2,"errors":{"4a":{"name":"X","desc":"D"},"5":{"name":"NS","desc":"not stored"}}})");
  memd::Packet reply;
  reply.Magic = memd::CmdMagicRes;
  reply.Status = 0x4a;
  reply.Opaque = 9;
  reply.Datatype = 0x01;
  reply.Value = R"({"error":{"context":"ctx","ref":"r1"}})";
  const base::Error unknown = base::Make<UnknownKvStatusCodeError>(uint16_t{0x4a});
  const base::Error enhanced = c.EnhanceKvError(unknown, &reply, nullptr);
  const auto* kv = base::As<KeyValueError>(enhanced);
  ASSERT_NE(kv, nullptr);
  EXPECT_EQ(kv->InnerError.Message(), "D (0x4a)");
  EXPECT_EQ(kv->ErrorName, "X");
  EXPECT_EQ(kv->Context, "ctx");
  EXPECT_EQ(kv->Ref, "r1");
  EXPECT_EQ(kv->Opaque, 9u);

  reply.Status = 0x05;
  reply.Value = "not json";
  const base::Error enhanced2 =
      c.EnhanceKvError(base::Make<UnknownKvStatusCodeError>(uint16_t{5}), &reply, nullptr);
  const auto* kv2 = base::As<KeyValueError>(enhanced2);
  ASSERT_NE(kv2, nullptr);
  EXPECT_EQ(kv2->InnerError.Message(), "not stored (0x05)");
  EXPECT_TRUE(kv2->Context.empty());
  EXPECT_TRUE(kv2->Ref.empty());
}

}  // namespace
}  // namespace hdcore
