#include "hdsdk/query_index_manager.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/json_encode.h"
#include "hdsdk/bucket.h"
#include "hdsdk/collection.h"
#include "hdsdk/connection_manager.h"
#include "hdsdk/error_records.h"
#include "hdsdk/logging.h"
#include "hdsdk/query.h"
#include "hdsdk/service_common.h"

namespace hdsdk {

namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// A SQL++ quoted identifier; a name that could end the quoting is refused.
base::Result<std::string> Quote(const std::string& name) {
  if (name.find_first_of("`\\") != std::string::npos) {
    return MakeInvalidArgumentsError("a name may not contain a backtick or a backslash: " + name);
  }
  return "`" + name + "`";
}

base::Result<std::string> QuoteAll(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    base::Result<std::string> q = Quote(n);
    if (!q.ok()) return q.error();
    if (!out.empty()) out += ", ";
    out += *q;
  }
  return out;
}

const std::string& OrDefaultName(const std::string& name) {
  static const std::string kDefault = "_default";
  return name.empty() ? kDefault : name;
}

// The bucket, scope and collection a statement names.
struct Names {
  std::string bucket, scope, collection;
  bool scoped = false;  // scope and collection are given
};

Names NamesFor(const Collection* c, const std::string& bucket, const std::string& scope,
               const std::string& collection) {
  if (c) return {c->bucketName(), OrDefaultName(c->ScopeName()), OrDefaultName(c->Name()), true};
  if (!scope.empty() && !collection.empty()) return {bucket, scope, collection, true};
  return {bucket, scope, collection, false};
}

base::Result<std::string> KeyspaceOf(const Names& n) {
  base::Result<std::string> b = Quote(n.bucket);
  if (!b.ok() || !n.scoped) return b;
  base::Result<std::string> s = Quote(n.scope);
  if (!s.ok()) return s;
  base::Result<std::string> c = Quote(n.collection);
  if (!c.ok()) return c;
  return *b + "." + *s + "." + *c;
}

// Named parameters of a listing statement, each a JSON text. The first
// name that does not encode is kept, so the statement is refused unsent.
struct ListingParams {
  std::map<std::string, std::string>* params;
  base::Error err;

  void Set(const char* key, const std::string& value) {
    base::Result<std::string> text = base::EncodeJSONString(value);
    if (!text.ok()) {
      if (!err) err = base::Wrap(text.error(), "failed to encode index listing parameter");
      return;
    }
    (*params)[key] = std::move(*text);
  }
};

// The condition and parameters that pick a collection's indexes; those of
// the bucket itself too for the default collection.
std::string CollectionCondition(const Names& n, ListingParams* params) {
  params->Set("bucketName", n.bucket);
  params->Set("scopeName", n.scope);
  params->Set("collectionName", n.collection);
  if (n.scope == "_default" && n.collection == "_default") {
    return "((bucket_id=$bucketName AND scope_id=$scopeName AND keyspace_id=$collectionName) OR "
           "(bucket_id IS MISSING and keyspace_id=$bucketName)) ";
  }
  return "(bucket_id=$bucketName AND scope_id=$scopeName AND keyspace_id=$collectionName)";
}

base::Result<QueryIndex> DecodeIndexRow(const std::string& row) {
  json j = json::parse(row, nullptr, false);
  if (!j.is_object()) return base::New("failed to decode index row: not a JSON object");
  QueryIndex idx;
  std::string scope_id, bucket_id;
  try {
    auto text = [&j](const char* key, std::string* out) {
      auto it = j.find(key);
      if (it != j.end() && !it->is_null()) *out = it->get<std::string>();
    };
    text("name", &idx.Name);
    if (auto it = j.find("is_primary"); it != j.end() && !it->is_null()) {
      idx.IsPrimary = it->get<bool>();
    }
    text("using", &idx.Type);
    text("state", &idx.State);
    text("keyspace_id", &idx.Keyspace);
    text("namespace_id", &idx.Namespace);
    if (auto it = j.find("index_key"); it != j.end() && !it->is_null()) {
      idx.IndexKey = it->get<std::vector<std::string>>();
    }
    text("condition", &idx.Condition);
    text("partition", &idx.Partition);
    text("scope_id", &scope_id);
    text("bucket_id", &bucket_id);
  } catch (const json::exception& e) {
    return base::Errorf("failed to decode index row: {}", e.what());
  }
  idx.ScopeName = scope_id;
  idx.BucketName = bucket_id.empty() ? idx.Keyspace : bucket_id;
  idx.CollectionName = scope_id.empty() ? std::string() : idx.Keyspace;
  return idx;
}

base::Error ScopeCollectionPair(const std::string& scope, const std::string& collection) {
  if (!scope.empty() && collection.empty()) {
    return MakeInvalidArgumentsError("if scope is set then collection must be set");
  }
  if (!collection.empty() && scope.empty()) {
    return MakeInvalidArgumentsError("if collection is set then scope must be set");
  }
  return base::Error();
}

base::Error NoScopeOrCollection(const std::string& scope, const std::string& collection) {
  if (!scope.empty() || !collection.empty()) {
    return MakeInvalidArgumentsError(
        "cannot use scope or collection with collection query index manager");
  }
  return base::Error();
}

base::Error IndexName(const std::string& name) {
  if (name.empty()) return MakeInvalidArgumentsError("an invalid index name was specified");
  return base::Error();
}

base::Error IndexKeys(const std::vector<std::string>& keys) {
  if (keys.empty())
    return MakeInvalidArgumentsError("you must specify at least one index-key to index");
  return base::Error();
}

CreateQueryIndexOptions FromPrimary(const CreatePrimaryQueryIndexOptions& p) {
  CreateQueryIndexOptions o;
  static_cast<QueryIndexCommonOptions&>(o) = p;
  o.IgnoreIfExists = p.IgnoreIfExists;
  o.Deferred = p.Deferred;
  o.NumReplicas = p.NumReplicas;
  return o;
}

DropQueryIndexOptions FromPrimary(const DropPrimaryQueryIndexOptions& p) {
  DropQueryIndexOptions o;
  static_cast<QueryIndexCommonOptions&>(o) = p;
  o.IgnoreIfNotExists = p.IgnoreIfNotExists;
  return o;
}

}  // namespace

struct QueryIndexProviderCore::Statement {
  std::string text;
  std::map<std::string, std::string> params;  // JSON texts
  bool readonly = false;
  nanoseconds timeout{0};
  std::shared_ptr<const hdsdk::RetryStrategy> retry;
  base::Context context;
  std::shared_ptr<RequestSpan> parent;

  template <typename O>
  Statement(std::string text, const O& opts, const SpanScope& span)
      : text(std::move(text)),
        timeout(opts.Timeout),
        retry(opts.RetryStrategy),
        context(opts.Context),
        parent(span.span()) {}
};

QueryIndexProviderCore::QueryIndexProviderCore(std::shared_ptr<QueryProvider> query,
                                               nanoseconds management_timeout,
                                               std::shared_ptr<TracerWrapper> tracer,
                                               IndexWatchClock clock)
    : query_(std::move(query)),
      management_timeout_(management_timeout),
      tracer_(std::move(tracer)),
      clock_(std::move(clock)) {
  if (!clock_.now) clock_.now = [] { return std::chrono::steady_clock::now(); };
  if (!clock_.sleep) clock_.sleep = [](nanoseconds d) { std::this_thread::sleep_for(d); };
}

base::Result<std::vector<std::string>> QueryIndexProviderCore::Run(const Statement& st,
                                                                   const Collection* c) {
  QueryOptions q;
  q.Adhoc = true;
  q.Readonly = st.readonly;
  q.NamedParameters = st.params;
  q.Timeout = st.timeout.count() == 0 ? management_timeout_ : st.timeout;
  q.RetryStrategy = st.retry;
  q.Context = st.context;
  q.ParentSpan = st.parent;
  base::Result<std::unique_ptr<QueryResult>> result = base::New("no query");
  if (c) {
    Scope scope(c->Bucket(), OrDefaultName(c->ScopeName()));
    result = query_->Query(st.text, &scope, q);
  } else {
    result = query_->Query(st.text, nullptr, q);
  }
  if (!result.ok()) return result.error();
  return StatementRows(**result);
}

base::Error QueryIndexProviderCore::CreateIndex(const Collection* c, const std::string& bucket,
                                                const std::string& index_name,
                                                const std::vector<std::string>& keys,
                                                const CreateQueryIndexOptions& opts) {
  base::Result<std::string> keyspace =
      KeyspaceOf(NamesFor(c, bucket, opts.ScopeName, opts.CollectionName));
  if (!keyspace.ok()) return keyspace.error();
  std::string text = keys.empty() ? "CREATE PRIMARY INDEX" : "CREATE INDEX";
  if (!index_name.empty()) {
    base::Result<std::string> q = Quote(index_name);
    if (!q.ok()) return q.error();
    text += " " + *q;
  }
  text += " ON " + *keyspace;
  if (!keys.empty()) {
    base::Result<std::string> quoted = QuoteAll(keys);
    if (!quoted.ok()) return quoted.error();
    text += " (" + *quoted + ")";
  }
  std::vector<std::string> with;
  if (opts.Deferred) with.push_back("\"defer_build\":true");
  if (opts.NumReplicas > 0) with.push_back("\"num_replica\":" + std::to_string(opts.NumReplicas));
  if (!with.empty()) {
    text += " WITH {";
    for (size_t i = 0; i < with.size(); ++i) text += (i ? "," : "") + with[i];
    text += "}";
  }
  SpanScope span(*tracer_, opts.ParentSpan,
                 keys.empty() ? "manager_query_create_primary_index" : "manager_query_create_index",
                 "management");
  base::Result<std::vector<std::string>> rows = Run(Statement(std::move(text), opts, span), c);
  if (rows.ok()) return base::Error();
  if (opts.IgnoreIfExists && base::Is(rows.error(), ErrIndexExists)) return base::Error();
  return rows.error();
}

base::Error QueryIndexProviderCore::CreatePrimaryIndex(const Collection* c,
                                                       const std::string& bucket,
                                                       const CreatePrimaryQueryIndexOptions& opts) {
  return CreateIndex(c, bucket, opts.CustomName, {}, FromPrimary(opts));
}

base::Error QueryIndexProviderCore::DropIndex(const Collection* c, const std::string& bucket,
                                              const std::string& index_name,
                                              const DropQueryIndexOptions& opts) {
  base::Result<std::string> keyspace =
      KeyspaceOf(NamesFor(c, bucket, opts.ScopeName, opts.CollectionName));
  if (!keyspace.ok()) return keyspace.error();
  std::string text;
  if (!index_name.empty()) {
    base::Result<std::string> q = Quote(index_name);
    if (!q.ok()) return q.error();
    if (c || !opts.ScopeName.empty() || !opts.CollectionName.empty()) {
      text = "DROP INDEX " + *q + " ON " + *keyspace;
    } else {
      text = "DROP INDEX " + *keyspace + "." + *q;
    }
  } else {
    text = "DROP PRIMARY INDEX ON " + *keyspace;
  }
  SpanScope span(
      *tracer_, opts.ParentSpan,
      index_name.empty() ? "manager_query_drop_primary_index" : "manager_query_drop_index",
      "management");
  base::Result<std::vector<std::string>> rows = Run(Statement(std::move(text), opts, span), c);
  if (rows.ok()) return base::Error();
  if (opts.IgnoreIfNotExists && base::Is(rows.error(), ErrIndexNotFound)) return base::Error();
  return rows.error();
}

base::Error QueryIndexProviderCore::DropPrimaryIndex(const Collection* c, const std::string& bucket,
                                                     const DropPrimaryQueryIndexOptions& opts) {
  return DropIndex(c, bucket, opts.CustomName, FromPrimary(opts));
}

base::Result<std::vector<QueryIndex>> QueryIndexProviderCore::GetAllIndexes(
    const Collection* c, const std::string& bucket, const GetAllQueryIndexesOptions& opts) {
  std::map<std::string, std::string> params;
  ListingParams listing{&params, base::Error()};
  std::string where;
  if (c) {
    where = CollectionCondition(NamesFor(c, bucket, "", ""), &listing);
  } else {
    listing.Set("bucketName", bucket);
    const std::string bucket_cond = "bucket_id = $bucketName";
    const std::string scope_cond = "(" + bucket_cond + " AND scope_id = $scopeName)";
    const std::string coll_cond = "(" + scope_cond + " AND keyspace_id = $collectionName)";
    if (!opts.CollectionName.empty()) {
      listing.Set("scopeName", opts.ScopeName);
      listing.Set("collectionName", opts.CollectionName);
      where = coll_cond;
    } else if (!opts.ScopeName.empty()) {
      listing.Set("scopeName", opts.ScopeName);
      where = scope_cond;
    } else {
      where = bucket_cond;
    }
    if (opts.CollectionName.empty() || opts.CollectionName == "_default") {
      where = "(" + where + " OR (bucket_id IS MISSING AND keyspace_id = $bucketName))";
    }
  }
  if (listing.err) return listing.err;
  SpanScope span(*tracer_, opts.ParentSpan, "manager_query_get_all_indexes", "management");
  Statement st("SELECT `idx`.* FROM system:indexes AS idx WHERE " + where +
                   " AND `using` = \"gsi\" ORDER BY is_primary DESC, name ASC",
               opts, span);
  st.readonly = true;
  st.params = std::move(params);
  base::Result<std::vector<std::string>> rows = Run(st, c);
  if (!rows.ok()) return rows.error();
  std::vector<QueryIndex> out;
  for (const std::string& row : *rows) {
    base::Result<QueryIndex> idx = DecodeIndexRow(row);
    if (!idx.ok()) return idx.error();
    out.push_back(std::move(*idx));
  }
  return out;
}

base::Result<std::vector<std::string>> QueryIndexProviderCore::BuildDeferredIndexes(
    const Collection* c, const std::string& bucket, const BuildDeferredQueryIndexOptions& opts) {
  const Names names = NamesFor(c, bucket, opts.ScopeName, opts.CollectionName);
  base::Result<std::string> keyspace = KeyspaceOf(names);
  if (!keyspace.ok()) return keyspace.error();
  SpanScope span(*tracer_, opts.ParentSpan, "manager_query_build_deferred_indexes", "management");
  Statement select("", opts, span);
  ListingParams listing{&select.params, base::Error()};
  std::string where;
  if (c) {
    where = CollectionCondition(names, &listing);
  } else if (!opts.CollectionName.empty()) {
    listing.Set("bucketName", bucket);
    listing.Set("scopeName", opts.ScopeName);
    listing.Set("collectionName", opts.CollectionName);
    where = "bucket_id = $bucketName AND scope_id = $scopeName AND keyspace_id = $collectionName";
  } else {
    listing.Set("bucketName", bucket);
    where = "(keyspace_id = $bucketName AND bucket_id IS MISSING)";
  }
  if (listing.err) return listing.err;
  select.text = "SELECT RAW name from system:indexes WHERE " + where + " AND state = \"deferred\"";
  base::Result<std::vector<std::string>> rows = Run(select, c);
  if (!rows.ok()) return rows.error();
  std::vector<std::string> deferred;
  for (const std::string& row : *rows) {
    json name = json::parse(row, nullptr, false);
    if (!name.is_string()) return base::New("failed to decode index name: not a JSON text");
    deferred.push_back(name.get<std::string>());
  }
  if (deferred.empty()) return deferred;
  base::Result<std::string> quoted = QuoteAll(deferred);
  if (!quoted.ok()) return quoted.error();
  Statement build("BUILD INDEX ON " + *keyspace + "(" + *quoted + ")", opts, span);
  base::Result<std::vector<std::string>> built = Run(build, c);
  if (!built.ok()) return built.error();
  return deferred;
}

base::Error QueryIndexProviderCore::WatchIndexes(const Collection* c, const std::string& bucket,
                                                 const std::vector<std::string>& names,
                                                 nanoseconds timeout,
                                                 const WatchQueryIndexOptions& opts) {
  SpanScope span(*tracer_, opts.ParentSpan, "manager_query_watch_indexes", "management");
  std::vector<std::string> watched = names;
  if (opts.WatchPrimary) watched.push_back("#primary");
  const auto deadline = clock_.now() + timeout;
  nanoseconds interval = milliseconds(50);
  for (auto now = clock_.now(); now < deadline; now = clock_.now()) {
    GetAllQueryIndexesOptions list;
    list.Timeout = deadline - now;
    list.RetryStrategy = opts.RetryStrategy;
    list.ParentSpan = span.span();
    list.ScopeName = opts.ScopeName;
    list.CollectionName = opts.CollectionName;
    list.Context = opts.Context;
    base::Result<std::vector<QueryIndex>> indexes = GetAllIndexes(c, bucket, list);
    if (!indexes.ok()) return indexes.error();
    const QueryIndex* offline = nullptr;
    for (const std::string& name : watched) {
      auto it = std::find_if(indexes->begin(), indexes->end(),
                             [&name](const QueryIndex& i) { return i.Name == name; });
      if (it == indexes->end()) return ErrIndexNotFound;
      if (it->State != "online" && offline == nullptr) offline = &*it;
    }
    if (offline == nullptr) return base::Error();
    LogExf(LogDebug, 1, "Index not online: {} is in state {}", offline->Name, offline->State);
    interval = std::min<nanoseconds>(interval + milliseconds(500), milliseconds(1000));
    clock_.sleep(std::min<nanoseconds>(interval, deadline - clock_.now()));
  }
  return ErrUnambiguousTimeout;
}

namespace {

using Controller = ProviderController<std::shared_ptr<QueryIndexProvider>>;

// The scope and collection checks of the manager: at the collection level
// the options may name neither; at the cluster level both or neither
// (`pair`: false where the listing takes a scope alone).
base::Error Scoping(const Collection* c, const QueryIndexCommonOptions& o, bool pair = true) {
  if (c) return NoScopeOrCollection(o.ScopeName, o.CollectionName);
  return pair ? ScopeCollectionPair(o.ScopeName, o.CollectionName) : base::Error();
}

base::Error CreateIndexOp(const Controller& ctl, const Collection* c, const std::string& bucket,
                          const std::string& index_name, const std::vector<std::string>& keys,
                          const CreateQueryIndexOptions* opts) {
  return ControlledError(ctl, "manager_query_create_index", [&](QueryIndexProvider& p) {
    const CreateQueryIndexOptions& o = MgmtOptionsOrZero(opts);
    if (base::Error err = IndexName(index_name)) return err;
    if (base::Error err = IndexKeys(keys)) return err;
    if (base::Error err = Scoping(c, o)) return err;
    return p.CreateIndex(c, bucket, index_name, keys, o);
  });
}

base::Error CreatePrimaryIndexOp(const Controller& ctl, const Collection* c,
                                 const std::string& bucket,
                                 const CreatePrimaryQueryIndexOptions* opts) {
  return ControlledError(ctl, "manager_query_create_primary_index", [&](QueryIndexProvider& p) {
    const CreatePrimaryQueryIndexOptions& o = MgmtOptionsOrZero(opts);
    if (base::Error err = Scoping(c, o)) return err;
    return p.CreatePrimaryIndex(c, bucket, o);
  });
}

base::Error DropIndexOp(const Controller& ctl, const Collection* c, const std::string& bucket,
                        const std::string& index_name, const DropQueryIndexOptions* opts) {
  return ControlledError(ctl, "manager_query_drop_index", [&](QueryIndexProvider& p) {
    const DropQueryIndexOptions& o = MgmtOptionsOrZero(opts);
    if (base::Error err = IndexName(index_name)) return err;
    if (base::Error err = Scoping(c, o)) return err;
    return p.DropIndex(c, bucket, index_name, o);
  });
}

base::Error DropPrimaryIndexOp(const Controller& ctl, const Collection* c,
                               const std::string& bucket,
                               const DropPrimaryQueryIndexOptions* opts) {
  return ControlledError(ctl, "manager_query_drop_primary_index", [&](QueryIndexProvider& p) {
    const DropPrimaryQueryIndexOptions& o = MgmtOptionsOrZero(opts);
    if (base::Error err = Scoping(c, o)) return err;
    return p.DropPrimaryIndex(c, bucket, o);
  });
}

base::Result<std::vector<QueryIndex>> GetAllIndexesOp(const Controller& ctl, const Collection* c,
                                                      const std::string& bucket,
                                                      const GetAllQueryIndexesOptions* opts) {
  return ControlledValue<std::vector<QueryIndex>>(
      ctl, "manager_query_get_all_indexes",
      [&](QueryIndexProvider& p) -> base::Result<std::vector<QueryIndex>> {
        const GetAllQueryIndexesOptions& o = MgmtOptionsOrZero(opts);
        if (base::Error err = Scoping(c, o, false)) return err;
        return p.GetAllIndexes(c, bucket, o);
      });
}

base::Result<std::vector<std::string>> BuildDeferredIndexesOp(
    const Controller& ctl, const Collection* c, const std::string& bucket,
    const BuildDeferredQueryIndexOptions* opts) {
  return ControlledValue<std::vector<std::string>>(
      ctl, "manager_query_build_deferred_indexes",
      [&](QueryIndexProvider& p) -> base::Result<std::vector<std::string>> {
        const BuildDeferredQueryIndexOptions& o = MgmtOptionsOrZero(opts);
        if (base::Error err = Scoping(c, o)) return err;
        return p.BuildDeferredIndexes(c, bucket, o);
      });
}

base::Error WatchIndexesOp(const Controller& ctl, const Collection* c, const std::string& bucket,
                           const std::vector<std::string>& names, nanoseconds timeout,
                           const WatchQueryIndexOptions* opts) {
  return ControlledError(ctl, "manager_query_watch_indexes", [&](QueryIndexProvider& p) {
    const WatchQueryIndexOptions& o = MgmtOptionsOrZero(opts);
    if (base::Error err = c ? NoScopeOrCollection(o.ScopeName, o.CollectionName)
                            : ScopeCollectionPair(o.ScopeName, o.CollectionName)) {
      return err;
    }
    return p.WatchIndexes(c, bucket, names, timeout, o);
  });
}

}  // namespace

base::Error QueryIndexManager::CreateIndex(const std::string& bucket, const std::string& index_name,
                                           const std::vector<std::string>& keys,
                                           const CreateQueryIndexOptions* opts) const {
  return CreateIndexOp(controller_, nullptr, bucket, index_name, keys, opts);
}

base::Error QueryIndexManager::CreatePrimaryIndex(
    const std::string& bucket, const CreatePrimaryQueryIndexOptions* opts) const {
  return CreatePrimaryIndexOp(controller_, nullptr, bucket, opts);
}

base::Error QueryIndexManager::DropIndex(const std::string& bucket, const std::string& index_name,
                                         const DropQueryIndexOptions* opts) const {
  return DropIndexOp(controller_, nullptr, bucket, index_name, opts);
}

base::Error QueryIndexManager::DropPrimaryIndex(const std::string& bucket,
                                                const DropPrimaryQueryIndexOptions* opts) const {
  return DropPrimaryIndexOp(controller_, nullptr, bucket, opts);
}

base::Result<std::vector<QueryIndex>> QueryIndexManager::GetAllIndexes(
    const std::string& bucket, const GetAllQueryIndexesOptions* opts) const {
  return GetAllIndexesOp(controller_, nullptr, bucket, opts);
}

base::Result<std::vector<std::string>> QueryIndexManager::BuildDeferredIndexes(
    const std::string& bucket, const BuildDeferredQueryIndexOptions* opts) const {
  return BuildDeferredIndexesOp(controller_, nullptr, bucket, opts);
}

base::Error QueryIndexManager::WatchIndexes(const std::string& bucket,
                                            const std::vector<std::string>& names,
                                            nanoseconds timeout,
                                            const WatchQueryIndexOptions* opts) const {
  return WatchIndexesOp(controller_, nullptr, bucket, names, timeout, opts);
}

base::Error CollectionQueryIndexManager::CreateIndex(const std::string& index_name,
                                                     const std::vector<std::string>& keys,
                                                     const CreateQueryIndexOptions* opts) const {
  return CreateIndexOp(controller_, c_.get(), "", index_name, keys, opts);
}

base::Error CollectionQueryIndexManager::CreatePrimaryIndex(
    const CreatePrimaryQueryIndexOptions* opts) const {
  return CreatePrimaryIndexOp(controller_, c_.get(), "", opts);
}

base::Error CollectionQueryIndexManager::DropIndex(const std::string& index_name,
                                                   const DropQueryIndexOptions* opts) const {
  return DropIndexOp(controller_, c_.get(), "", index_name, opts);
}

base::Error CollectionQueryIndexManager::DropPrimaryIndex(
    const DropPrimaryQueryIndexOptions* opts) const {
  return DropPrimaryIndexOp(controller_, c_.get(), "", opts);
}

base::Result<std::vector<QueryIndex>> CollectionQueryIndexManager::GetAllIndexes(
    const GetAllQueryIndexesOptions* opts) const {
  return GetAllIndexesOp(controller_, c_.get(), "", opts);
}

base::Result<std::vector<std::string>> CollectionQueryIndexManager::BuildDeferredIndexes(
    const BuildDeferredQueryIndexOptions* opts) const {
  return BuildDeferredIndexesOp(controller_, c_.get(), "", opts);
}

base::Error CollectionQueryIndexManager::WatchIndexes(const std::vector<std::string>& names,
                                                      nanoseconds timeout,
                                                      const WatchQueryIndexOptions* opts) const {
  return WatchIndexesOp(controller_, c_.get(), "", names, timeout, opts);
}

QueryIndexManager Cluster::QueryIndexes() const {
  return QueryIndexManager(MgmtController<QueryIndexProvider>(
      mgr_, mgr_->getMeter(), keyspace_, [mgr = mgr_] { return mgr->getQueryIndexProvider(); }));
}

CollectionQueryIndexManager Collection::QueryIndexes() const {
  const auto& mgr = bucket_->sharedConnectionManager();
  return CollectionQueryIndexManager(
      MgmtController<QueryIndexProvider>(
          mgr, mgr->getMeter(), keyspace_,
          [bucket = bucket_] { return bucket->getQueryIndexProvider(); }),
      std::make_shared<const Collection>(*this));
}

base::Result<std::shared_ptr<QueryIndexProvider>> Bucket::getQueryIndexProvider() const {
  if (bootstrap_error_) return bootstrap_error_;
  return mgr_->getQueryIndexProvider();
}

}  // namespace hdsdk
