#include <gtest/gtest.h>

#include "hdcore/crud_component.h"
#include "hdcore/error_records.h"
#include "hdcore/errors.h"
#include "hdcore/kv_ops_cluster_testutil.h"
#include "hdcore/memd/codes.h"

namespace hdcore {
namespace {

SubDocOp Spec(uint8_t op, std::string path, std::string value = "", uint8_t flags = 0) {
  SubDocOp s;
  s.Op = op;
  s.Flags = flags;
  s.Path = std::move(path);
  s.Value = memd::Bytes(value);
  return s;
}

class SubdocTest : public KvOpsClusterTest {
 protected:
  void SetUp() override {
    Start();
    Connect();
  }
  void Store(const std::string& key, const std::string& json) {
    auto o = InUsers<SetOptions>(key);
    o.Value = memd::Bytes(json);
    ASSERT_FALSE(Run<StoreResult>([&](auto cb) { return crud_->Set(o, cb); }).err);
  }
  Outcome<LookupInResult> Lookup(const std::string& key, std::vector<SubDocOp> ops,
                                 uint8_t flags = 0) {
    auto o = InUsers<LookupInOptions>(key);
    o.Ops = std::move(ops);
    o.Flags = flags;
    return Run<LookupInResult>([&](auto cb) { return crud_->LookupIn(o, cb); });
  }
  Outcome<MutateInResult> Mutate(MutateInOptions o) {
    return Run<MutateInResult>([&](auto cb) { return crud_->MutateIn(o, cb); });
  }
  Outcome<MutateInResult> Mutate(const std::string& key, std::vector<SubDocOp> ops,
                                 uint8_t flags = 0) {
    auto o = InUsers<MutateInOptions>(key);
    o.Ops = std::move(ops);
    o.Flags = flags;
    return Mutate(o);
  }
};

const SubDocumentError* SubErr(const base::Error& err) { return base::As<SubDocumentError>(err); }

TEST_F(SubdocTest, ExtendedAttributeSpecsGoFirstAndResultsKeepTheCallersOrder) {
  Store("doc", R"({"a": 1, "c": [1, 2, 3]})");
  auto mut = Mutate("doc", {Spec(memd::CmdSubDocDictSet, "a", "2"),
                            Spec(memd::CmdSubDocDictSet, "txn.id", R"("t1")", kSubdocFlagXattrPath),
                            Spec(memd::CmdSubDocCounter, "n", "5")});
  ASSERT_FALSE(mut.err) << mut.err.Message();
  ASSERT_EQ(mut.res->Ops.size(), 3u);
  for (const auto& r : mut.res->Ops) EXPECT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(mut.res->Ops[2].Value.view(), "5");  // the counter's, at its own position
  EXPECT_TRUE(mut.res->Ops[0].Value.empty());
  EXPECT_NE(mut.res->Cas, 0u);
  EXPECT_NE(mut.res->MutationToken.SeqNo, 0u);
  // Sent as txn.id, a, n.
  const std::string sent = Sent(memd::CmdSubDocMultiMutation).back()["value"];
  EXPECT_LT(sent.find("txn.id"), sent.find('a'));
  EXPECT_EQ(Sent(memd::CmdSubDocMultiMutation).back()["cid"], 8);

  // a, then the xattr b (missing), then c: sent as b, a, c.
  auto got = Lookup("doc", {Spec(memd::CmdSubDocGet, "a"),
                            Spec(memd::CmdSubDocGet, "txn.missing", "", kSubdocFlagXattrPath),
                            Spec(memd::CmdSubDocExists, "c[-1]"),
                            Spec(memd::CmdSubDocGet, "txn.id", "", kSubdocFlagXattrPath),
                            Spec(memd::CmdSubDocGetCount, "c")});
  ASSERT_FALSE(got.err) << got.err.Message();
  const auto& ops = got.res->Ops;
  ASSERT_EQ(ops.size(), 5u);
  EXPECT_EQ(ops[0].Value.view(), "2");
  ASSERT_NE(SubErr(ops[1].Err), nullptr) << ops[1].Err.Message();
  EXPECT_EQ(SubErr(ops[1].Err)->Index, 0);  // its sent position
  EXPECT_TRUE(base::Is(ops[1].Err, ErrPathNotFound));
  auto* kv = base::As<KeyValueError>(ops[1].Err);
  ASSERT_NE(kv, nullptr);
  EXPECT_EQ(kv->StatusCode, memd::StatusSubDocPathNotFound);
  EXPECT_EQ(kv->DocumentKey, "doc");
  EXPECT_FALSE(ops[2].Err) << ops[2].Err.Message();
  EXPECT_EQ(ops[3].Value.view(), R"("t1")");
  EXPECT_EQ(ops[4].Value.view(), "3");
  EXPECT_FALSE(got.res->Internal.IsDeleted);  // answered 0xcc
  EXPECT_EQ(got.res->Cas, mut.res->Cas);
  EXPECT_EQ(Sent(memd::CmdSubDocMultiLookup).back()["cas"], 0);
}

TEST_F(SubdocTest, MutationsOfTheDocumentAndItsMetadata) {
  auto created = Mutate([] {
    auto o = InUsers<MutateInOptions>("new");
    o.Flags = kSubdocDocFlagMkDoc;
    o.Expiry = 60;
    o.userFlags = 0x02000000;
    o.Ops = {Spec(memd::CmdSubDocDictAdd, "list", "[1]"),
             Spec(memd::CmdSubDocArrayPushLast, "list", "2,3"),
             Spec(memd::CmdSubDocArrayPushFirst, "list", "0"),
             Spec(memd::CmdSubDocArrayInsert, "list[1]", R"("x")"),
             Spec(memd::CmdSubDocArrayAddUnique, "tags", R"("t")", kSubdocFlagMkDirP),
             Spec(memd::CmdSubDocDictSet, "deep.er", "true", kSubdocFlagMkDirP)};
    return o;
  }());
  ASSERT_FALSE(created.err) << created.err.Message();
  auto got = Lookup("new", {Spec(memd::CmdGet, ""),
                            Spec(memd::CmdSubDocGet, "$document.exptime", "", kSubdocFlagXattrPath),
                            Spec(memd::CmdSubDocGet, "$document.flags", "", kSubdocFlagXattrPath)});
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(got.res->Ops[0].Value.view(),
            R"({"list":[0,"x",1,2,3],"tags":["t"],"deep":{"er":true}})");
  // The expiry comes back as a point in time, 60 s from when it was set.
  const int64_t expires = std::stoll(std::string(got.res->Ops[1].Value.view()));
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  EXPECT_GE(expires, now + 50);
  EXPECT_LE(expires, now + 60);
  EXPECT_EQ(got.res->Ops[2].Value.view(), std::to_string(0x02000000));

  // A failing spec leaves the document as it was; the whole mutation fails
  // with that spec's error.
  auto failed = Mutate("new", {Spec(memd::CmdSubDocReplace, "list[0]", "9"),
                               Spec(memd::CmdSubDocArrayAddUnique, "tags", R"("t")")});
  auto* sub = SubErr(failed.err);
  ASSERT_NE(sub, nullptr) << failed.err.Message();
  EXPECT_EQ(sub->Index, 1);
  EXPECT_TRUE(base::Is(failed.err, ErrPathExists));
  EXPECT_EQ(Lookup("new", {Spec(memd::CmdSubDocGet, "list[0]")}).res->Ops[0].Value.view(), "0");

  // Header CAS: a stale one is a CAS mismatch.
  auto o = InUsers<MutateInOptions>("new");
  o.Cas = got.res->Cas + 1000;
  o.Ops = {Spec(memd::CmdSubDocDelete, "deep")};
  EXPECT_TRUE(base::Is(Mutate(o).err, ErrCasMismatch));
  EXPECT_EQ(Sent(memd::CmdSubDocMultiMutation).back()["cas"], o.Cas);
  o.Cas = got.res->Cas;
  EXPECT_FALSE(Mutate(o).err);

  // Insert semantics on an existing document.
  auto exists = Mutate("new", {Spec(memd::CmdSubDocDictSet, "a", "1")}, kSubdocDocFlagAddDoc);
  EXPECT_TRUE(base::Is(exists.err, ErrDocumentExists)) << exists.err.Message();
  EXPECT_NE(base::As<KeyValueError>(exists.err), nullptr);
  // No such document, no creation flag.
  EXPECT_TRUE(base::Is(Mutate("absent", {Spec(memd::CmdSubDocDictSet, "a", "1")}).err,
                       ErrDocumentNotFound));
}

TEST_F(SubdocTest, DeletedDocumentsAnswerWithTheirOwnStatuses) {
  Mutate("gone", {Spec(memd::CmdSubDocDictSet, "txn", R"({"s": 1})", kSubdocFlagXattrPath)},
         kSubdocDocFlagMkDoc);
  auto del = InUsers<DeleteOptions>("gone");
  ASSERT_FALSE(Run<DeleteResult>([&](auto cb) { return crud_->Delete(del, cb); }).err);
  // The delete dropped the user attribute; the tombstone gets it back.
  ASSERT_FALSE(Mutate("gone",
                      {Spec(memd::CmdSubDocDictSet, "txn", R"({"s": 1})", kSubdocFlagXattrPath)},
                      kSubdocDocFlagAccessDeleted)
                   .err);

  EXPECT_TRUE(
      base::Is(Lookup("gone", {Spec(memd::CmdSubDocGet, "txn", "", kSubdocFlagXattrPath)}).err,
               ErrDocumentNotFound));
  auto ok = Lookup("gone", {Spec(memd::CmdSubDocGet, "txn.s", "", kSubdocFlagXattrPath)},
                   kSubdocDocFlagAccessDeleted);
  ASSERT_FALSE(ok.err) << ok.err.Message();  // 0xcd
  EXPECT_TRUE(ok.res->Internal.IsDeleted);
  EXPECT_EQ(ok.res->Ops[0].Value.view(), "1");
  EXPECT_EQ(Sent(memd::CmdSubDocMultiLookup).back()["extras"], "04");

  auto partial = Lookup("gone",
                        {Spec(memd::CmdSubDocGet, "txn.s", "", kSubdocFlagXattrPath),
                         Spec(memd::CmdSubDocGet, "txn.none", "", kSubdocFlagXattrPath)},
                        kSubdocDocFlagAccessDeleted);
  ASSERT_FALSE(partial.err) << partial.err.Message();  // 0xd3
  EXPECT_TRUE(partial.res->Internal.IsDeleted);
  EXPECT_FALSE(partial.res->Ops[0].Err);
  EXPECT_TRUE(base::Is(partial.res->Ops[1].Err, ErrPathNotFound));

  auto on_tomb = Mutate("gone", {Spec(memd::CmdSubDocDictSet, "txn.s", "2", kSubdocFlagXattrPath)},
                        kSubdocDocFlagAccessDeleted);
  ASSERT_FALSE(on_tomb.err) << on_tomb.err.Message();  // 0xcd
  EXPECT_NE(on_tomb.res->Cas, 0u);
}

TEST_F(SubdocTest, SynchronousRefusals) {
  FixedCapabilities unsupported(CapabilityStatus::Unsupported);
  auto refusing = NewCrud(&unsupported);
  const std::string long_path(65536, 'p');
  struct Case {
    std::string name;
    std::function<bool()> run;  // true when refused synchronously
    const base::Error* want;
    std::string message;
  };
  auto lookup = [&](std::vector<SubDocOp> ops, uint8_t flags, CrudComponent* crud) {
    auto o = InUsers<LookupInOptions>("x");
    o.Ops = std::move(ops);
    o.Flags = flags;
    return Run<LookupInResult>([&](auto cb) { return crud->LookupIn(o, cb); });
  };
  auto mutate = [&](MutateInOptions o, CrudComponent* crud) {
    return Run<MutateInResult>([&](auto cb) { return crud->MutateIn(o, cb); });
  };
  auto opts = [](std::vector<SubDocOp> ops, uint8_t flags = 0) {
    auto o = InUsers<MutateInOptions>("x");
    o.Ops = std::move(ops);
    o.Flags = flags;
    return o;
  };
  base::Error err;
  auto sync = [&err](auto out) {
    err = out.err;
    return out.sync;
  };
  const SubDocOp set = Spec(memd::CmdSubDocDictSet, "a", "1");
  Case cases[] = {
      {"a lookup spec with a value",
       [&] { return sync(lookup({Spec(memd::CmdSubDocGet, "a", "v")}, 0, crud_.get())); },
       &ErrInvalidArgument, ""},
      {"a mutation opcode in a lookup", [&] { return sync(lookup({set}, 0, crud_.get())); },
       &ErrInvalidArgument, ""},
      {"a lookup path over 65535 bytes",
       [&] { return sync(lookup({Spec(memd::CmdSubDocGet, long_path)}, 0, crud_.get())); },
       &ErrInvalidArgument, "longer than 65535"},
      {"a mutation path over 65535 bytes",
       [&] {
         return sync(mutate(opts({Spec(memd::CmdSubDocDictSet, long_path, "1")}), crud_.get()));
       },
       &ErrInvalidArgument, "longer than 65535"},
      {"a lookup opcode in a mutation",
       [&] { return sync(mutate(opts({Spec(memd::CmdSubDocGet, "a")}), crud_.get())); },
       &ErrInvalidArgument, ""},
      {"no specs", [&] { return sync(mutate(opts({}), crud_.get())); }, &ErrInvalidArgument,
       "at least one op must be present"},
      {"preserve expiry with an expiry and no document flags",
       [&] {
         auto o = opts({set});
         o.PreserveExpiry = true;
         o.Expiry = 60;
         return sync(mutate(o, crud_.get()));
       },
       &ErrInvalidArgument, "cannot use preserve expiry with expiry and no doc flags"},
      {"replica read unsupported",
       [&] {
         return sync(
             lookup({Spec(memd::CmdSubDocGet, "a")}, kSubdocDocFlagReplicaRead, refusing.get()));
       },
       &ErrFeatureNotAvailable, ""},
      {"create as deleted unsupported",
       [&] { return sync(mutate(opts({set}, kSubdocDocFlagCreateAsDeleted), refusing.get())); },
       &ErrFeatureNotAvailable, ""},
      {"revive unsupported",
       [&] { return sync(mutate(opts({set}, kSubdocDocFlagReviveDocument), refusing.get())); },
       &ErrFeatureNotAvailable, ""},
      {"replace body with xattr unsupported",
       [&] {
         return sync(
             mutate(opts({Spec(memd::CmdSubDocReplaceBodyWithXattr, "txn")}), refusing.get()));
       },
       &ErrFeatureNotAvailable, ""},
      {"binary xattr unsupported",
       [&] {
         return sync(mutate(opts({Spec(memd::CmdSubDocDictSet, "bin", "1",
                                       kSubdocFlagXattrPath | kSubdocFlagBinaryXattr)}),
                            refusing.get()));
       },
       &ErrFeatureNotAvailable, "binary xattrs are not supported in this server version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.run());
    EXPECT_TRUE(base::Is(err, *c.want)) << err.Message();
    EXPECT_NE(err.Message().find(c.message), std::string::npos) << err.Message();
  }
  EXPECT_TRUE(Sent(memd::CmdSubDocMultiLookup).empty());
  EXPECT_TRUE(Sent(memd::CmdSubDocMultiMutation).empty());
}

TEST_F(SubdocTest, MutationExtrasAndFrames) {
  struct Case {
    uint32_t expiry, user_flags;
    uint8_t doc_flags;
    bool preserve;
    std::string extras, frames;
  } cases[] = {
      {0, 0, 0, false, "", ""},
      {0, 0, kSubdocDocFlagMkDoc, false, "01", ""},
      {60, 0, 0, false, "0000003c", ""},
      {60, 0, kSubdocDocFlagMkDoc, true, "0000003c01", "50"},
      {60, 7, 0, false, "0000003c00000007", ""},
      {0, 7, kSubdocDocFlagMkDoc, false, "000000000000000701", ""},
  };
  for (const auto& c : cases) {
    auto o = InUsers<MutateInOptions>("ext");
    o.Expiry = c.expiry;
    o.userFlags = c.user_flags;
    o.Flags = c.doc_flags;
    o.PreserveExpiry = c.preserve;
    o.Ops = {Spec(memd::CmdSubDocDictSet, "a", "1")};
    Mutate(o);
    auto sent = Sent(memd::CmdSubDocMultiMutation).back();
    EXPECT_EQ(sent["extras"], c.extras);
    EXPECT_EQ(sent["frames"], c.frames);
  }
}

TEST_F(SubdocTest, RepliesOfTheWrongShape) {
  Store("shape", R"({"a": 1})");
  struct Case {
    std::string name;
    std::string fault;
    bool lookup;
    const base::Error* want;  // null: success
    int index;                // of the SubDocumentError, -1 for none
  } cases[] = {
      {"lookup body short of an entry header",
       R"({"opcode": 208, "action": "status", "status": 0, "valuehex": "00000000"})", true,
       &ErrServerResponseParse, -1},
      {"lookup value past the body",
       R"({"opcode": 208, "action": "status", "status": 0, "valuehex": "00000000000931"})", true,
       &ErrServerResponseParse, -1},
      {"lookup 0xcc answering fewer entries than specs",
       R"({"opcode": 208, "action": "status", "status": 204, "valuehex": "00000000000131"})", true,
       &ErrServerResponseParse, -1},
      {"mutation 0xcc of spec 1", R"({"opcode": 209, "action": "status", "status": 204,
          "valuehex": "0100c0"})",
       false, &ErrPathNotFound, 1},
      {"mutation 0xcc with a body of 4 bytes",
       R"({"opcode": 209, "action": "status", "status": 204, "valuehex": "0100c000"})", false,
       &ErrServerResponseParse, -1},
      {"mutation entry past the specs",
       R"({"opcode": 209, "action": "status", "status": 0, "valuehex": "05000000000000"})", false,
       &ErrServerResponseParse, -1},
      {"mutation value past the body",
       R"({"opcode": 209, "action": "status", "status": 0, "valuehex": "0100000000000a3132"})",
       false, &ErrServerResponseParse, -1},
      {"mutation entry cut in its header",
       R"({"opcode": 209, "action": "status", "status": 0, "valuehex": "0100"})", false,
       &ErrServerResponseParse, -1},
      {"mutation with a counter result",
       R"({"opcode": 209, "action": "status", "status": 0, "valuehex": "010000000000023432"})",
       false, nullptr, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fault(c.fault);
    base::Error err;
    if (c.lookup) {
      err = Lookup("shape", {Spec(memd::CmdSubDocGet, "a"), Spec(memd::CmdSubDocGet, "b")}).err;
    } else {
      auto out = Mutate("shape", {Spec(memd::CmdSubDocDictSet, "a", "2"),
                                  Spec(memd::CmdSubDocCounter, "n", "42")});
      err = out.err;
      if (!c.want && out.res) {
        EXPECT_EQ(out.res->Ops[1].Value.view(), "42");
        for (const auto& r : out.res->Ops) EXPECT_FALSE(r.Err);
      }
    }
    if (c.want == nullptr) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    EXPECT_TRUE(base::Is(err, *c.want)) << err.Message();
    if (c.index >= 0) {
      ASSERT_NE(SubErr(err), nullptr) << err.Message();
      EXPECT_EQ(SubErr(err)->Index, c.index);
      EXPECT_NE(base::As<KeyValueError>(SubErr(err)->InnerError), nullptr);
    }
  }
}

TEST_F(SubdocTest, ADeadlineTimesTheLookupOutUnambiguously) {
  Fault(R"({"opcode": 208, "action": "noreply"})");
  auto o = InUsers<LookupInOptions>("slow");
  o.Ops = {Spec(memd::CmdSubDocGet, "a")};
  o.Deadline = std::chrono::steady_clock::now() + 50ms;
  auto out = Run<LookupInResult>([&](auto cb) { return crud_->LookupIn(o, cb); });
  auto* rec = base::As<TimeoutError>(out.err);
  ASSERT_NE(rec, nullptr) << out.err.Message();
  EXPECT_EQ(rec->OperationID, "LookupIn");
  EXPECT_TRUE(base::Is(rec->InnerError, ErrUnambiguousTimeout));

  Fault(R"({"opcode": 209, "action": "noreply"})");
  auto m = InUsers<MutateInOptions>("slow");
  m.Ops = {Spec(memd::CmdSubDocDictSet, "a", "1")};
  m.Deadline = std::chrono::steady_clock::now() + 50ms;
  auto mout = Mutate(m);
  rec = base::As<TimeoutError>(mout.err);
  ASSERT_NE(rec, nullptr) << mout.err.Message();
  EXPECT_EQ(rec->OperationID, "MutateIn");
  EXPECT_TRUE(base::Is(rec->InnerError, ErrAmbiguousTimeout));
}

}  // namespace
}  // namespace hdcore
