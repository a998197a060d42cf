#include "hdsdk/data_structures.h"

#include <fmt/format.h>

#include <optional>

#include "hdsdk/collection.h"
#include "hdsdk/errors.h"

namespace hdsdk {

namespace {

using nlohmann::json;

constexpr int kMaxAttempts = 16;

base::Error RetriesExhausted() {
  return base::New(fmt::format("failed to perform operation after {} retries", kMaxAttempts));
}

// The read-modify-write loops start again after these.
bool LostRace(const base::Error& err) {
  return base::Is(err, ErrCasMismatch) || base::Is(err, ErrDocumentExists);
}

// Numbers as the JSON transcoder's callers see them: doubles.
void AsDoubles(json* v) {
  if (v->is_number()) {
    *v = v->get<double>();
  } else if (v->is_structured()) {
    for (auto& child : *v) AsDoubles(&child);
  }
}

std::string Position(int index) { return fmt::format("[{}]", index); }

template <typename O>
O WithParent(const std::shared_ptr<RequestSpan>& span) {
  O o;
  o.ParentSpan = span;
  return o;
}

// One data-structure call: operation control under `op`, one span of that
// name for the body's requests, ended on every path.
template <typename R, typename Body>
base::Result<R> Run(const Collection& c, const std::string& op, Body&& body) {
  using Out = std::pair<std::optional<R>, base::Error>;
  auto [res, err] =
      AutoOpControl<std::optional<R>>(c.kvController(), op, [&](std::shared_ptr<KvProvider>& p) {
        auto span = p->StartKvOpTrace(c, op, nullptr, false);
        internal::ScopeExit end([&span] { span->End(); });
        base::Result<R> r = body(*p, span);
        if (!r.ok()) return Out{std::nullopt, r.error()};
        return Out{std::move(*r), base::Error()};
      });
  if (err) return err;
  return std::move(*res);
}

template <typename Body>
base::Error RunErr(const Collection& c, const std::string& op, Body&& body) {
  return AutoOpControlErrorOnly(c.kvController(), op, [&](std::shared_ptr<KvProvider>& p) {
    auto span = p->StartKvOpTrace(c, op, nullptr, false);
    internal::ScopeExit end([&span] { span->End(); });
    return body(*p, span);
  });
}

base::Result<json> GetWhole(KvProvider& p, const std::shared_ptr<RequestSpan>& span,
                            const Collection& c, const std::string& id, uint64_t* cas = nullptr) {
  auto r = p.Get(c, id, WithParent<GetOptions>(span));
  if (!r.ok()) return r.error();
  json v;
  if (base::Error err = r->Content(&v)) return err;
  if (cas) *cas = r->Cas();
  AsDoubles(&v);
  return v;
}

base::Result<std::vector<json>> dsListIterator(KvProvider& p,
                                               const std::shared_ptr<RequestSpan>& span,
                                               const Collection& c, const std::string& id,
                                               uint64_t* cas = nullptr) {
  auto v = GetWhole(p, span, c, id, cas);
  if (!v.ok()) return v.error();
  if (!v->is_array()) return base::Wrap(ErrDecodingFailure, "document is not a JSON array");
  return std::vector<json>(v->begin(), v->end());
}

base::Error dsListPrepend(KvProvider& p, const std::shared_ptr<RequestSpan>& span,
                          const Collection& c, const std::string& id, const json& value) {
  auto o = WithParent<MutateInOptions>(span);
  o.StoreSemantic = StoreSemanticsUpsert;
  auto r = p.MutateIn(c, id, {ArrayPrependSpec("", &value)}, o);
  return r.ok() ? base::Error() : r.error();
}

base::Result<int> dsListSize(KvProvider& p, const std::shared_ptr<RequestSpan>& span,
                             const Collection& c, const std::string& id) {
  auto r = p.LookupIn(c, id, {CountSpec("")}, WithParent<LookupInOptions>(span));
  if (!r.ok()) return r.error();
  json n;
  if (base::Error err = r->ContentAt(0, &n)) return err;
  if (!n.is_number_integer()) return base::Wrap(ErrDecodingFailure, "count is not an integer");
  return n.get<int>();
}

base::Error dsListClear(KvProvider& p, const std::shared_ptr<RequestSpan>& span,
                        const Collection& c, const std::string& id) {
  auto r = p.Remove(c, id, WithParent<RemoveOptions>(span));
  return r.ok() ? base::Error() : r.error();
}

// One path read into `dest`, numbers as doubles.
base::Error ReadPath(KvProvider& p, const std::shared_ptr<RequestSpan>& span, const Collection& c,
                     const std::string& id, const std::string& path, json* dest,
                     uint64_t* cas = nullptr) {
  auto r = p.LookupIn(c, id, {GetSpec(path)}, WithParent<LookupInOptions>(span));
  if (!r.ok()) return r.error();
  if (cas) *cas = r->Cas();
  if (base::Error err = r->ContentAt(0, dest)) return err;
  AsDoubles(dest);
  return base::Error();
}

base::Error MutatePath(KvProvider& p, const std::shared_ptr<RequestSpan>& span, const Collection& c,
                       const std::string& id, MutateInSpec spec, StoreSemantics semantic,
                       uint64_t cas = 0) {
  auto o = WithParent<MutateInOptions>(span);
  o.StoreSemantic = semantic;
  o.Cas = cas;
  auto r = p.MutateIn(c, id, {std::move(spec)}, o);
  return r.ok() ? base::Error() : r.error();
}

using Span = std::shared_ptr<RequestSpan>;

}  // namespace

std::string QuotePathMember(const std::string& key) {
  std::string out = "`";
  for (char ch : key) {
    if (ch == '`') out += '`';
    out += ch;
  }
  out += '`';
  return out;
}

// --- list ---

base::Result<std::vector<json>> HaldenList::Iterator() const {
  return Run<std::vector<json>>(*collection_, "list_iterator", [&](KvProvider& p, const Span& s) {
    return dsListIterator(p, s, *collection_, id_);
  });
}

base::Error HaldenList::At(int index, json* dest) const {
  return RunErr(*collection_, "list_at", [&](KvProvider& p, const Span& s) {
    return ReadPath(p, s, *collection_, id_, Position(index), dest);
  });
}

base::Error HaldenList::RemoveAt(int index) const {
  return RunErr(*collection_, "list_remove_at", [&](KvProvider& p, const Span& s) {
    return MutatePath(p, s, *collection_, id_, RemoveSpec(Position(index)), StoreSemanticsReplace);
  });
}

base::Error HaldenList::Append(const json& value) const {
  return RunErr(*collection_, "list_append", [&](KvProvider& p, const Span& s) {
    return MutatePath(p, s, *collection_, id_, ArrayAppendSpec("", &value), StoreSemanticsUpsert);
  });
}

base::Error HaldenList::Prepend(const json& value) const {
  return RunErr(*collection_, "list_prepend", [&](KvProvider& p, const Span& s) {
    return dsListPrepend(p, s, *collection_, id_, value);
  });
}

base::Result<int> HaldenList::IndexOf(const json& value) const {
  return Run<int>(*collection_, "list_index_of",
                  [&](KvProvider& p, const Span& s) -> base::Result<int> {
                    auto items = dsListIterator(p, s, *collection_, id_);
                    if (!items.ok()) return items.error();
                    for (size_t i = 0; i < items->size(); ++i) {
                      const json& e = (*items)[i];
                      if (e.type() == value.type() && e == value) return static_cast<int>(i);
                    }
                    return -1;
                  });
}

base::Result<int> HaldenList::Size() const {
  return Run<int>(*collection_, "list_size", [&](KvProvider& p, const Span& s) {
    return dsListSize(p, s, *collection_, id_);
  });
}

base::Error HaldenList::Clear() const {
  return RunErr(*collection_, "list_clear",
                [&](KvProvider& p, const Span& s) { return dsListClear(p, s, *collection_, id_); });
}

// --- queue ---

base::Result<std::vector<json>> HaldenQueue::Iterator() const {
  return Run<std::vector<json>>(*collection_, "queue_iterator", [&](KvProvider& p, const Span& s) {
    return dsListIterator(p, s, *collection_, id_);
  });
}

base::Error HaldenQueue::Push(const json& value) const {
  return RunErr(*collection_, "queue_push", [&](KvProvider& p, const Span& s) {
    return dsListPrepend(p, s, *collection_, id_, value);
  });
}

base::Error HaldenQueue::Pop(json* dest) const {
  return RunErr(*collection_, "queue_pop", [&](KvProvider& p, const Span& s) {
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
      uint64_t cas = 0;
      if (base::Error err = ReadPath(p, s, *collection_, id_, "[-1]", dest, &cas)) return err;
      base::Error err =
          MutatePath(p, s, *collection_, id_, RemoveSpec("[-1]"), StoreSemanticsReplace, cas);
      if (!LostRace(err)) return err;
    }
    return RetriesExhausted();
  });
}

base::Result<int> HaldenQueue::Size() const {
  return Run<int>(*collection_, "queue_size", [&](KvProvider& p, const Span& s) {
    return dsListSize(p, s, *collection_, id_);
  });
}

base::Error HaldenQueue::Clear() const {
  return RunErr(*collection_, "queue_clear",
                [&](KvProvider& p, const Span& s) { return dsListClear(p, s, *collection_, id_); });
}

// --- map ---

namespace {

base::Result<std::map<std::string, json>> MapOf(KvProvider& p, const Span& s, const Collection& c,
                                                const std::string& id) {
  auto v = GetWhole(p, s, c, id);
  if (!v.ok()) return v.error();
  if (!v->is_object()) return base::Wrap(ErrDecodingFailure, "document is not a JSON object");
  std::map<std::string, json> out;
  for (auto it = v->begin(); it != v->end(); ++it) out.emplace(it.key(), it.value());
  return out;
}

}  // namespace

base::Result<std::map<std::string, json>> HaldenMap::Iterator() const {
  return Run<std::map<std::string, json>>(
      *collection_, "map_iterator",
      [&](KvProvider& p, const Span& s) { return MapOf(p, s, *collection_, id_); });
}

base::Error HaldenMap::At(const std::string& key, json* dest) const {
  return RunErr(*collection_, "map_at", [&](KvProvider& p, const Span& s) {
    return ReadPath(p, s, *collection_, id_, QuotePathMember(key), dest);
  });
}

base::Error HaldenMap::Add(const std::string& key, const json& value) const {
  return RunErr(*collection_, "map_add", [&](KvProvider& p, const Span& s) {
    return MutatePath(p, s, *collection_, id_, UpsertSpec(QuotePathMember(key), &value),
                      StoreSemanticsUpsert);
  });
}

base::Error HaldenMap::Remove(const std::string& key) const {
  return RunErr(*collection_, "map_remove", [&](KvProvider& p, const Span& s) {
    return MutatePath(p, s, *collection_, id_, RemoveSpec(QuotePathMember(key)),
                      StoreSemanticsReplace);
  });
}

base::Result<bool> HaldenMap::Exists(const std::string& key) const {
  return Run<bool>(*collection_, "map_exists",
                   [&](KvProvider& p, const Span& s) -> base::Result<bool> {
                     auto r = p.LookupIn(*collection_, id_, {ExistsSpec(QuotePathMember(key))},
                                         WithParent<LookupInOptions>(s));
                     if (!r.ok()) return r.error();
                     return r->Exists(0);
                   });
}

base::Result<int> HaldenMap::Size() const {
  return Run<int>(*collection_, "map_size", [&](KvProvider& p, const Span& s) {
    return dsListSize(p, s, *collection_, id_);
  });
}

base::Result<std::vector<std::string>> HaldenMap::Keys() const {
  return Run<std::vector<std::string>>(
      *collection_, "map_keys",
      [&](KvProvider& p, const Span& s) -> base::Result<std::vector<std::string>> {
        auto m = MapOf(p, s, *collection_, id_);
        if (!m.ok()) return m.error();
        std::vector<std::string> keys;
        for (const auto& [k, v] : *m) keys.push_back(k);
        return keys;
      });
}

base::Result<std::vector<json>> HaldenMap::Values() const {
  return Run<std::vector<json>>(
      *collection_, "map_values",
      [&](KvProvider& p, const Span& s) -> base::Result<std::vector<json>> {
        auto m = MapOf(p, s, *collection_, id_);
        if (!m.ok()) return m.error();
        std::vector<json> values;
        for (const auto& [k, v] : *m) values.push_back(v);
        return values;
      });
}

base::Error HaldenMap::Clear() const {
  return RunErr(*collection_, "map_clear",
                [&](KvProvider& p, const Span& s) { return dsListClear(p, s, *collection_, id_); });
}

// --- set ---

base::Result<std::vector<json>> HaldenSet::Iterator() const {
  return Run<std::vector<json>>(*collection_, "set_iterator", [&](KvProvider& p, const Span& s) {
    return dsListIterator(p, s, *collection_, id_);
  });
}

base::Result<std::vector<json>> HaldenSet::Values() const {
  return Run<std::vector<json>>(*collection_, "set_values", [&](KvProvider& p, const Span& s) {
    return dsListIterator(p, s, *collection_, id_);
  });
}

base::Error HaldenSet::Add(const json& value) const {
  return RunErr(*collection_, "set_add", [&](KvProvider& p, const Span& s) {
    return MutatePath(p, s, *collection_, id_, ArrayAddUniqueSpec("", &value),
                      StoreSemanticsUpsert);
  });
}

base::Result<bool> HaldenSet::Contains(const std::string& value) const {
  return Run<bool>(*collection_, "set_contains",
                   [&](KvProvider& p, const Span& s) -> base::Result<bool> {
                     auto items = dsListIterator(p, s, *collection_, id_);
                     if (!items.ok()) return items.error();
                     for (const json& e : *items) {
                       if (e.is_string() && e.get<std::string>() == value) return true;
                     }
                     return false;
                   });
}

base::Error HaldenSet::Remove(const std::string& value) const {
  return RunErr(*collection_, "set_remove", [&](KvProvider& p, const Span& s) {
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
      uint64_t cas = 0;
      auto items = dsListIterator(p, s, *collection_, id_, &cas);
      if (!items.ok()) return items.error();
      int found = -1;
      for (size_t i = 0; i < items->size(); ++i) {
        const json& e = (*items)[i];
        if (e.is_string() && e.get<std::string>() == value) found = static_cast<int>(i);
      }
      if (found < 0) return base::Error();
      // The public call: metered under "mutate_in" on its own.
      MutateInOptions o;
      o.Cas = cas;
      o.ParentSpan = s;
      auto r = collection_->MutateIn(id_, {RemoveSpec(Position(found))}, &o);
      if (!r.ok() && LostRace(r.error())) continue;
      return r.ok() ? base::Error() : r.error();
    }
    return RetriesExhausted();
  });
}

base::Result<int> HaldenSet::Size() const {
  return Run<int>(*collection_, "set_size", [&](KvProvider& p, const Span& s) {
    return dsListSize(p, s, *collection_, id_);
  });
}

base::Error HaldenSet::Clear() const {
  return RunErr(*collection_, "set_clear",
                [&](KvProvider& p, const Span& s) { return dsListClear(p, s, *collection_, id_); });
}

}  // namespace hdsdk
