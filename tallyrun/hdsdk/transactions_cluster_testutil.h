#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "hdsdk/kv_cluster_testutil.h"
#include "hdsdk/transaction_attempt_context.h"

namespace hdsdk {

// A cluster of the fake for transaction tests, with helpers on JSON
// documents of the form {"n": N}.
class TxnClusterTest : public KvClusterTest {
 public:
  // Adds 1 to "n" of `id` inside the attempt.
  static base::Error Increment(TransactionAttemptContext& ctx, const Collection& c,
                               const std::string& id) {
    auto doc = ctx.Get(c, id);
    if (!doc.ok()) return doc.error();
    nlohmann::json v;
    if (base::Error err = doc->Content(&v)) return err;
    v["n"] = v["n"].get<int>() + 1;
    auto r = ctx.Replace(*doc, v);
    return r.ok() ? base::Error() : r.error();
  }

 protected:
  // The document's JSON, or its read error's text.
  nlohmann::json Read(const std::string& id) {
    auto r = coll_->Get(id);
    if (!r.ok()) return nlohmann::json(r.error().Message());
    nlohmann::json v;
    EXPECT_FALSE(r->Content(&v));
    return v;
  }
};

}  // namespace hdsdk
