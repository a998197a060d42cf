// Calls a Halden cluster through the SDK: connect, document, sub-document
// and bulk operations on a collection, a SQL++ query, a transaction and a
// management call.
//
// Usage: sdk_example CONNECTION_STRING USERNAME PASSWORD BUCKET
//   e.g. sdk_example halden://127.0.0.1:11210 Administrator password default
//
// Exits 1 at the first failure or mismatch.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "hdsdk/bucket.h"
#include "hdsdk/bucket_manager.h"
#include "hdsdk/bulk_ops.h"
#include "hdsdk/cluster.h"
#include "hdsdk/collection.h"
#include "hdsdk/errors.h"
#include "hdsdk/query.h"
#include "hdsdk/transaction_attempt_context.h"
#include "hdsdk/transactions.h"

namespace {

using nlohmann::json;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "sdk_example: %s\n", what.c_str());
  std::exit(1);
}

// Every SDK call answers a base::Error (true when it failed) or a
// base::Result (ok() or error()).
void Must(const base::Error& err, const std::string& what) {
  if (err) Fail(what + ": " + err.Message());
}
template <typename T>
T Must(base::Result<T> result, const std::string& what) {
  if (!result.ok()) Fail(what + ": " + result.error().Message());
  return std::move(*result);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s CONNECTION_STRING USERNAME PASSWORD BUCKET\n", argv[0]);
    return 2;
  }
  hdsdk::ClusterOptions opts;
  opts.Username = argv[2];
  opts.Password = argv[3];
  std::unique_ptr<hdsdk::Cluster> cluster = Must(hdsdk::Connect(argv[1], opts), "Connect");
  std::unique_ptr<hdsdk::Bucket> bucket = cluster->Bucket(argv[4]);
  std::unique_ptr<hdsdk::Collection> coll = bucket->DefaultCollection();

  // Documents: JSON values in, JSON values out.
  const json alice = {{"name", "Alice"}, {"visits", 1}, {"tags", {"new"}}};
  auto first = coll->Upsert("user::alice", alice);
  // The first call waits for the connections. A port that speaks another
  // protocol without answering (an HTTP server waits for its request line)
  // shows only as a timeout, so say what to check.
  if (!first.ok() && base::Is(first.error(), hdsdk::ErrTimeout)) {
    Fail("Upsert: " + first.error().Message() + "\nno key-value reply from " + argv[1] +
         " in time: is that the key-value port (11210 when none is given)? A cluster "
         "manager's REST port, such as 8091, speaks HTTP and never answers");
  }
  hdsdk::MutationResult written = Must(std::move(first), "Upsert");
  hdsdk::GetResult got = Must(coll->Get("user::alice"), "Get");
  json content;
  Must(got.Content(&content), "Content");
  if (content != alice) Fail("Get answered " + content.dump());
  if (got.Cas() != written.Cas()) Fail("the CAS of Get differs from the Upsert's");

  // Sub-document: change and read single paths of the document.
  const json visits = 2, tag = "returning";
  Must(coll->MutateIn("user::alice", {hdsdk::ReplaceSpec("visits", &visits),
                                      hdsdk::ArrayAppendSpec("tags", &tag)}),
       "MutateIn");
  hdsdk::LookupInResult paths =
      Must(coll->LookupIn("user::alice", {hdsdk::GetSpec("visits"), hdsdk::ExistsSpec("email")}),
           "LookupIn");
  json v;
  Must(paths.ContentAt(0, &v), "ContentAt");
  if (v != 2 || paths.Exists(1)) Fail("LookupIn answered visits " + v.dump());

  // Bulk: one batch of many operations; each entry keeps its own outcome.
  std::vector<hdsdk::UpsertOp> upserts(10);
  std::vector<hdsdk::BulkOp*> batch;
  for (int i = 0; i < 10; ++i) {
    upserts[i].ID = "item::" + std::to_string(i);
    upserts[i].Value = json{{"n", i}};
    batch.push_back(&upserts[i]);
  }
  Must(coll->Do(batch), "Do");
  for (const hdsdk::UpsertOp& op : upserts) Must(op.Err, "bulk upsert of " + op.ID);
  std::vector<hdsdk::GetOp> gets(10);
  batch.clear();
  for (int i = 0; i < 10; ++i) {
    gets[i].ID = "item::" + std::to_string(i);
    batch.push_back(&gets[i]);
  }
  Must(coll->Do(batch), "Do");
  for (int i = 0; i < 10; ++i) {
    Must(gets[i].Err, "bulk get of " + gets[i].ID);
    json item;
    Must(gets[i].Result->Content(&item), "Content");
    if (item != json{{"n", i}}) Fail(gets[i].ID + " is " + item.dump());
  }

  // SQL++: rows stream through the result; close it when done.
  hdsdk::QueryOptions q;
  q.PositionalParameters = std::vector<std::string>{"\"Alice\""};
  std::unique_ptr<hdsdk::QueryResult> rows = Must(
      cluster->Query("SELECT d.* FROM `" + bucket->Name() + "` d WHERE d.name = $1", &q), "Query");
  int count = 0;
  while (rows->Next()) {
    json row;
    Must(rows->Row(&row), "Row");
    ++count;
  }
  Must(rows->Err(), "query rows");
  Must(rows->Close(), "query close");
  std::printf("query: %d rows\n", count);

  // A transaction: the function may run more than once; its writes commit
  // together or not at all.
  Must(coll->Upsert("account::a", json{{"balance", 100}}), "Upsert");
  Must(coll->Upsert("account::b", json{{"balance", 0}}), "Upsert");
  auto transfer = [&](hdsdk::TransactionAttemptContext& ctx) -> base::Error {
    auto a = ctx.Get(*coll, "account::a");
    if (!a.ok()) return a.error();
    auto b = ctx.Get(*coll, "account::b");
    if (!b.ok()) return b.error();
    json av, bv;
    if (base::Error err = a->Content(&av)) return err;
    if (base::Error err = b->Content(&bv)) return err;
    av["balance"] = av["balance"].get<int>() - 30;
    bv["balance"] = bv["balance"].get<int>() + 30;
    if (auto r = ctx.Replace(*a, av); !r.ok()) return r.error();
    if (auto r = ctx.Replace(*b, bv); !r.ok()) return r.error();
    return base::Error();
  };
  Must(cluster->Transactions()->Run(transfer, nullptr), "transaction");
  json b;
  Must(Must(coll->Get("account::b"), "Get").Content(&b), "Content");
  if (b["balance"] != 30) Fail("account::b after the transfer: " + b.dump());

  // Management: the bucket's settings from the cluster manager.
  hdsdk::BucketSettings settings = Must(cluster->Buckets().GetBucket(bucket->Name()), "GetBucket");
  std::printf("bucket %s: %u vbuckets, %llu MiB\n", settings.Name.c_str(),
              static_cast<unsigned>(settings.NumVBuckets),
              static_cast<unsigned long long>(settings.RAMQuotaMB));

  Must(coll->Remove("user::alice"), "Remove");
  auto gone = coll->Get("user::alice");
  if (gone.ok() || !base::Is(gone.error(), hdsdk::ErrDocumentNotFound)) {
    Fail("user::alice is still readable after Remove");
  }
  coll.reset();
  Must(cluster->Close(), "Close");
  std::printf("sdk_example: all calls succeeded\n");
  return 0;
}
