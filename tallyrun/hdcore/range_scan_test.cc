#include "hdcore/range_scan.h"

#include <gtest/gtest.h>
#include <snappy.h>

#include <map>

#include "base/channel.h"
#include "hdcore/errors.h"
#include "hdcore/kv_ops_cluster_testutil.h"
#include "hdcore/memd/codes.h"
#include "hdcore/memd/wire.h"

namespace hdcore {
namespace {

using Clock = std::chrono::steady_clock;

RangeScanCreateRangeScanConfig Range(std::string start, std::string end) {
  RangeScanCreateRangeScanConfig r;
  r.Start = memd::Bytes(start);
  r.End = memd::Bytes(end);
  return r;
}

TEST(RangeScanRequest, CreateBodies) {
  const auto now = Clock::now();
  struct Case {
    std::string name;
    RangeScanCreateOptions opts;
    std::string body_or_error;
    bool ok;
  };
  std::vector<Case> cases;
  auto add = [&](std::string name, auto edit, std::string want, bool ok) {
    RangeScanCreateOptions o;
    edit(o);
    cases.push_back({std::move(name), o, std::move(want), ok});
  };
  add(
      "range a to b", [](auto& o) { o.Range = Range("a", "b"); },
      R"({"range":{"start":"YQ==","end":"Yg=="}})", true);
  add(
      "exclusive bounds, keys only, collection",
      [](auto& o) {
        o.CollectionID = 0x1f;
        o.KeysOnly = true;
        RangeScanCreateRangeScanConfig r;
        r.ExclusiveStart = memd::Bytes("ab");
        r.ExclusiveEnd = memd::Bytes("abc");
        o.Range = r;
      },
      R"({"collection":"1f","key_only":true,"range":{"excl_start":"YWI=","excl_end":"YWJj"}})",
      true);
  add(
      "sampling without a seed",
      [](auto& o) {
        o.Sampling = RangeScanCreateRandomSamplingConfig{0, 10};
      },
      R"({"sampling":{"samples":10}})", true);
  add(
      "sampling with a seed",
      [](auto& o) {
        o.Sampling = RangeScanCreateRandomSamplingConfig{42, 3};
      },
      R"({"sampling":{"seed":42,"samples":3}})", true);
  add(
      "snapshot with a deadline",
      [now](auto& o) {
        o.Range = Range("a", "b");
        o.Snapshot = RangeScanCreateSnapshotRequirements{5, 7, true};
        o.Deadline = now + std::chrono::milliseconds(1500);
      },
      R"({"range":{"start":"YQ==","end":"Yg=="},"snapshot_requirements":)"
      R"({"vb_uuid":"5","seqno":7,"seqno_exists":true,"timeout_ms":1500}})",
      true);
  add(
      "snapshot without a deadline",
      [](auto& o) {
        o.Range = Range("a", "b");
        o.Snapshot = RangeScanCreateSnapshotRequirements{5, 7, false};
      },
      R"({"range":{"start":"YQ==","end":"Yg=="},"snapshot_requirements":{"vb_uuid":"5","seqno":7}})",
      true);
  add(
      "range and sampling",
      [](auto& o) {
        o.Range = Range("a", "b");
        o.Sampling = RangeScanCreateRandomSamplingConfig{0, 1};
      },
      "only one of range and sampling can be set", false);
  add(
      "neither", [](auto&) {}, "one of range and sampling must set", false);
  add(
      "two starts",
      [](auto& o) {
        o.Range = Range("a", "b");
        o.Range->ExclusiveStart = memd::Bytes("a");
      },
      "only one of start and exclusive start within range can be set", false);
  add(
      "two ends",
      [](auto& o) {
        o.Range = Range("a", "b");
        o.Range->ExclusiveEnd = memd::Bytes("b");
      },
      "only one of end and exclusive end within range can be set", false);
  add(
      "no start", [](auto& o) { o.Range = Range("", "b"); },
      "one of start and exclusive start within range must both be set", false);
  add(
      "no end", [](auto& o) { o.Range = Range("a", ""); },
      "one of end and exclusive end within range must both be set", false);
  add(
      "no samples",
      [](auto& o) {
        o.Sampling = RangeScanCreateRandomSamplingConfig{1, 0};
      },
      "samples within sampling must be set", false);
  add(
      "no vbuuid",
      [](auto& o) {
        o.Range = Range("a", "b");
        o.Snapshot = RangeScanCreateSnapshotRequirements{0, 7, false};
      },
      "vbuuid within snapshot must be set", false);
  add(
      "no seqno",
      [](auto& o) {
        o.Range = Range("a", "b");
        o.Snapshot = RangeScanCreateSnapshotRequirements{5, 0, false};
      },
      "seqno within snapshot must be set", false);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = toRequest(c.opts, now);
    if (c.ok) {
      ASSERT_TRUE(req.ok()) << req.error().Message();
      EXPECT_EQ(req.value().Json(), c.body_or_error);
    } else {
      ASSERT_FALSE(req.ok());
      EXPECT_TRUE(base::Is(req.error(), ErrInvalidArgument));
      EXPECT_NE(req.error().Message().find(c.body_or_error), std::string::npos)
          << req.error().Message();
    }
  }
}

// One document item: the 25-byte header, then the key and the value, each
// with a one-byte length.
std::string DocItem(const std::string& key, const std::string& value, uint8_t datatype = 0) {
  std::string h(25, '\0');
  auto* p = reinterpret_cast<uint8_t*>(h.data());
  memd::StoreBE32(p, 7);           // flags
  memd::StoreBE32(p + 4, 100);     // expiry
  memd::StoreBE64(p + 8, 12);      // seqno
  memd::StoreBE64(p + 16, 0xCA5);  // cas
  p[24] = datatype;
  return h + char(key.size()) + key + char(value.size()) + value;
}

TEST(RangeScanItems, KeysAndDocuments) {
  auto keys = parseRangeScanData(memd::Bytes(std::string("\x01"
                                                         "a"
                                                         "\x02"
                                                         "bc")),
                                 true, false);
  ASSERT_TRUE(keys.ok()) << keys.error().Message();
  ASSERT_EQ(keys.value().size(), 2u);
  EXPECT_EQ(keys.value()[0].Key.view(), "a");
  EXPECT_EQ(keys.value()[1].Key.view(), "bc");

  // A key of 200 bytes needs a two-byte length.
  const std::string long_key(200, 'k');
  auto two = parseRangeScanKeys(memd::Bytes(std::string("\xc8\x01") + long_key));
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two.value()[0].Key.view(), long_key);

  auto docs =
      parseRangeScanData(memd::Bytes(DocItem("k1", "{}") + DocItem("k2", "[1]", 1)), false, false);
  ASSERT_TRUE(docs.ok()) << docs.error().Message();
  ASSERT_EQ(docs.value().size(), 2u);
  const RangeScanItem& d = docs.value()[1];
  EXPECT_EQ(d.Key.view(), "k2");
  EXPECT_EQ(d.Value.view(), "[1]");
  EXPECT_EQ(d.Flags, 7u);
  EXPECT_EQ(d.Expiry, 100u);
  EXPECT_EQ(d.SeqNo, 12u);
  EXPECT_EQ(d.Cas, 0xCA5u);
  EXPECT_EQ(d.Datatype, 1);
}

TEST(RangeScanItems, SnappyValues) {
  std::string packed;
  snappy::Compress("a value", 7, &packed);
  const memd::Bytes item(DocItem("k", packed, 0x03));
  auto plain = parseRangeScanDocs(item, false);
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
  EXPECT_EQ(plain.value()[0].Value.view(), "a value");
  EXPECT_EQ(plain.value()[0].Datatype, 0x01);
  auto raw = parseRangeScanDocs(item, true);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw.value()[0].Value.view(), packed);
  EXPECT_EQ(raw.value()[0].Datatype, 0x03);

  auto bad = parseRangeScanDocs(memd::Bytes(DocItem("k", "\xff\xff\xff", 0x02)), false);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(base::Is(bad.error(), ErrDecodingFailure)) << bad.error().Message();
}

TEST(RangeScanItems, TruncatedItemsAreRefusedWithoutReadingPast) {
  const std::string item = DocItem("key", "value");
  struct Case {
    std::string name;
    std::string data;
    bool keys_only;
  } cases[] = {
      {"key length past the value",
       "\x05"
       "ab",
       true},
      {"unterminated length",
       "\x01"
       "a"
       "\x80",
       true},
      {"length of eleven bytes", std::string(10, '\x80') + "\x01", true},
      {"tenth length byte too large", std::string(9, '\xff') + "\x02", true},
      {"huge length", std::string(9, '\xff') + "\x01", true},
      {"header under 25 bytes", item.substr(0, 24), false},
      {"header only", item.substr(0, 25), false},
      {"key cut", item.substr(0, 27), false},
      {"no value length", item.substr(0, 29), false},
      {"value cut", item.substr(0, item.size() - 1), false},
      {"second item cut", item + item.substr(0, 30), false},
      {"value length past the value", item.substr(0, 29) + "\x7f" + "value", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy of exactly the case's bytes, so a read past them shows under
    // the address sanitizer.
    auto out =
        parseRangeScanData(memd::Bytes::Copy(c.data.data(), c.data.size()), c.keys_only, false);
    ASSERT_FALSE(out.ok());
    EXPECT_TRUE(base::Is(out.error(), ErrServerResponseParse)) << out.error().Message();
  }
  auto empty = parseRangeScanData(memd::Bytes(), false, false);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value().empty());
}

std::string Hex(std::string_view b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Scans over the fake cluster.
class RangeScanTest : public KvOpsClusterTest {
 protected:
  void Begin(const std::string& extra = R"(, "rangeScanChunk": 2)") {
    Start(extra);
    Connect();
    // Keys of app.users grouped by vbucket.
    for (int i = 0; i < 128; ++i) {
      const std::string key = "k" + std::to_string(100 + i);
      auto o = InUsers<SetOptions>(key);
      o.Value = memd::Bytes(R"({"n":)" + std::to_string(i) + "}");
      o.Flags = 0x02000000;
      auto out = Run<StoreResult>([&](auto cb) { return crud_->Set(o, cb); });
      ASSERT_FALSE(out.err) << out.err.Message();
      by_vb_[out.res->MutationToken.VbID].push_back(key);
    }
    for (auto& [vb, keys] : by_vb_) {
      std::sort(keys.begin(), keys.end());
      if (keys.size() >= 5 && (vb_keys_.empty() || keys.size() < vb_keys_.size())) {
        vb_ = vb;
        vb_keys_ = keys;
      }
    }
    ASSERT_GE(vb_keys_.size(), 5u);
  }
  RangeScanCreateOptions Users() {
    RangeScanCreateOptions o;
    o.ScopeName = "app";
    o.CollectionName = "users";
    o.Range = Range("k", "l");
    o.Deadline = Clock::now() + 5s;
    return o;
  }
  struct Created {
    bool sync = false;
    base::Error err;
    std::shared_ptr<RangeScanCreateResult> scan;
  };
  Created Create(const RangeScanCreateOptions& o) {
    auto ch = std::make_shared<base::Channel<Created>>(2);
    auto op = crud_->RangeScanCreate(
        vb_, o, [ch](std::shared_ptr<RangeScanCreateResult> scan, const base::Error& err) {
          ch->Send({false, err, std::move(scan)});
        });
    if (!op.ok()) return {true, op.error(), nullptr};
    auto got = ch->RecvFor(10s);
    return got ? *got : Created{false, base::New("no answer"), nullptr};
  }
  struct Batch {
    bool sync = false;
    base::Error err;
    std::vector<std::vector<RangeScanItem>> data;  // one entry per data callback
    RangeScanContinueResult res;
    int actions = 0;
  };
  Batch Continue(RangeScanCreateResult& scan, uint32_t max_count = 0, uint32_t max_bytes = 0) {
    RangeScanContinueOptions o;
    o.MaxCount = max_count;
    o.MaxBytes = max_bytes;
    o.Deadline = Clock::now() + 5s;
    auto batch = std::make_shared<Batch>();
    auto mu = std::make_shared<std::mutex>();
    auto done = std::make_shared<base::Channel<int>>(4);
    auto op = scan.RangeScanContinue(
        o,
        [batch, mu](std::vector<RangeScanItem> items) {
          std::lock_guard<std::mutex> g(*mu);
          batch->data.push_back(std::move(items));
        },
        [batch, mu, done](const RangeScanContinueResult* res, const base::Error& err) {
          {
            std::lock_guard<std::mutex> g(*mu);
            batch->err = err;
            if (res) batch->res = *res;
            ++batch->actions;
          }
          done->Send(1);
        });
    if (!op.ok()) {
      batch->sync = true;
      batch->err = op.error();
      return *batch;
    }
    if (!done->RecvFor(10s)) batch->err = base::New("no answer");
    std::this_thread::sleep_for(20ms);  // room for a second action callback
    std::lock_guard<std::mutex> g(*mu);
    return *batch;
  }
  static std::vector<std::string> Keys(const Batch& b) {
    std::vector<std::string> out;
    for (const auto& items : b.data) {
      for (const auto& i : items) out.push_back(i.Key.str());
    }
    return out;
  }

  std::map<uint16_t, std::vector<std::string>> by_vb_;
  uint16_t vb_ = 0;
  std::vector<std::string> vb_keys_;  // the chosen vbucket's keys, in order
};

// Retries whatever the reason.
class RetryAnything : public RetryStrategy {
 public:
  std::shared_ptr<const RetryAction> RetryAfter(const RetryRequest&,
                                                const RetryReason&) const override {
    return std::make_shared<WithDurationRetryAction>(1ms);
  }
};

TEST_F(RangeScanTest, ACreateCarriesNoRetryStrategy) {
  Begin();
  retry_ = std::make_shared<RetryAnything>();
  crud_ = NewCrud(dispatcher_.get());
  Fault(R"({"opcode": 218, "action": "status", "status": 134})");
  Created failed = Create(Users());
  EXPECT_TRUE(base::Is(failed.err, ErrTemporaryFailure))
      << "not retried by the default strategy: " << failed.err.Message();
  Created again = Create(Users());
  ASSERT_FALSE(again.err) << again.err.Message();
  ASSERT_NE(again.scan, nullptr);
}

TEST_F(RangeScanTest, AContinueOverThreeRepliesEndsComplete) {
  Begin();
  auto created = Create(Users());
  ASSERT_FALSE(created.err) << created.err.Message();
  ASSERT_EQ(created.scan->ScanUUID().size(), 16u);
  EXPECT_FALSE(created.scan->KeysOnly());
  // The names were resolved into the body.
  auto sent = Sent(memd::CmdRangeScanCreate).back();
  EXPECT_EQ(sent["value"], R"({"collection":"8","range":{"start":"aw==","end":"bA=="}})");

  // Five items at two a reply: two success replies, then 0xa7 with the
  // last one.
  std::vector<std::string> want(vb_keys_.begin(), vb_keys_.begin() + 5);
  auto o = Users();
  o.Range = Range(want.front(), want.back());
  auto scan = Create(o).scan;
  ASSERT_NE(scan, nullptr);
  auto batch = Continue(*scan);
  ASSERT_FALSE(batch.err) << batch.err.Message();
  EXPECT_EQ(batch.actions, 1);
  EXPECT_TRUE(batch.res.Complete);
  EXPECT_FALSE(batch.res.More);
  EXPECT_EQ(batch.data.size(), 3u);
  EXPECT_EQ(Keys(batch), want);
  const RangeScanItem& first = batch.data[0][0];
  EXPECT_EQ(first.Flags, 0x02000000u);
  EXPECT_NE(first.Cas, 0u);
  EXPECT_NE(first.SeqNo, 0u);
  EXPECT_EQ(first.Value.view().substr(0, 5), R"({"n":)");
  auto extras = Sent(memd::CmdRangeScanContinue).back()["extras"].get<std::string>();
  EXPECT_EQ(extras.size(), 56u);  // 28 bytes
  EXPECT_EQ(extras.substr(0, 32), Hex(scan->ScanUUID().view()));
  EXPECT_EQ(extras.substr(32, 8), "00000000");  // no item limit
  EXPECT_NE(extras.substr(40, 8), "00000000");  // the time left
}

TEST_F(RangeScanTest, LimitsKeysOnlyCancelAndRefusals) {
  Begin();
  // An item limit leaves the scan open with more to come.
  auto o = Users();
  o.KeysOnly = true;
  auto scan = Create(o).scan;
  ASSERT_NE(scan, nullptr);
  EXPECT_TRUE(scan->KeysOnly());
  auto first = Continue(*scan, 2);
  ASSERT_FALSE(first.err) << first.err.Message();
  EXPECT_TRUE(first.res.More);
  EXPECT_EQ(Keys(first), std::vector<std::string>(vb_keys_.begin(), vb_keys_.begin() + 2));
  EXPECT_TRUE(first.data[0][0].Value.empty());
  auto rest = Continue(*scan);
  ASSERT_FALSE(rest.err) << rest.err.Message();
  EXPECT_TRUE(rest.res.Complete);
  EXPECT_EQ(Keys(rest), std::vector<std::string>(vb_keys_.begin() + 2, vb_keys_.end()));

  // A byte limit of one item's worth.
  auto bytes = Create(Users()).scan;
  auto one = Continue(*bytes, 0, 1);
  EXPECT_TRUE(one.res.More);
  EXPECT_EQ(Keys(one).size(), 1u);
  // Cancelled: the server no longer knows it.
  auto ch = std::make_shared<base::Channel<base::Error>>(2);
  auto cancelled = bytes->RangeScanCancel(
      {}, [ch](const RangeScanCancelResult*, const base::Error& err) { ch->Send(err); });
  ASSERT_TRUE(cancelled.ok());
  auto cancel_err = ch->RecvFor(10s);
  ASSERT_TRUE(cancel_err.has_value());
  EXPECT_FALSE(*cancel_err) << cancel_err->Message();
  EXPECT_EQ(Sent(memd::CmdRangeScanCancel).back()["extras"].get<std::string>().size(), 32u);
  EXPECT_TRUE(base::Is(Continue(*bytes).err, ErrDocumentNotFound));

  // An empty range, a stale vbucket uuid, a bad handle.
  auto empty = Users();
  empty.Range = Range("x", "y");
  EXPECT_TRUE(base::Is(Create(empty).err, ErrDocumentNotFound));
  auto stale = Users();
  stale.Snapshot = RangeScanCreateSnapshotRequirements{1234, 1, false};
  EXPECT_TRUE(base::Is(Create(stale).err, ErrRangeScanVbUUIDMismatch))
      << Create(stale).err.Message();
  auto bad_uuid =
      newRangeScanCreateResult(memd::Bytes(std::string(15, 'u')), false, vb_, "x", crud_);
  auto refused = Continue(*bad_uuid);
  EXPECT_TRUE(refused.sync);
  EXPECT_NE(refused.err.Message().find("scanUUID must be 16 bytes, was 15"), std::string::npos)
      << refused.err.Message();
  auto unknown_conn = newRangeScanCreateResult(memd::Bytes(std::string(16, 'u')), false, vb_,
                                               "no-such-conn", crud_);
  EXPECT_TRUE(Continue(*unknown_conn).sync);
  auto no_opts = Users();
  no_opts.Range.reset();
  auto invalid = Create(no_opts);
  EXPECT_TRUE(invalid.sync);
  EXPECT_TRUE(base::Is(invalid.err, ErrInvalidArgument));
}

TEST_F(RangeScanTest, SnappyItemsAndABucketWithoutScans) {
  Begin(R"(, "rangeScanSnappy": true)");
  auto scan = Create(Users()).scan;
  ASSERT_NE(scan, nullptr);
  auto batch = Continue(*scan);
  ASSERT_FALSE(batch.err) << batch.err.Message();
  ASSERT_FALSE(batch.data.empty());
  EXPECT_EQ(batch.data[0][0].Datatype & 0x02, 0);
  EXPECT_EQ(batch.data[0][0].Value.view().substr(0, 5), R"({"n":)");

  FixedCapabilities unsupported(CapabilityStatus::Unsupported);
  crud_ = NewCrud(&unsupported);
  auto refused = Create(Users());
  EXPECT_TRUE(refused.sync);
  EXPECT_TRUE(base::Is(refused.err, ErrFeatureNotAvailable));
  auto handle = newRangeScanCreateResult(scan->ScanUUID(), false, vb_, "x", crud_);
  EXPECT_TRUE(base::Is(Continue(*handle).err, ErrFeatureNotAvailable));
}

}  // namespace
}  // namespace hdcore
