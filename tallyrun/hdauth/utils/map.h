#pragma once

// A read-mostly concurrent hash map. Reads of keys that have settled into
// the read-only view take no lock and allocate nothing; new keys go to a
// locked dirty map that is promoted to the read-only view once enough reads
// missed it.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/shared_slot.h"

namespace hdauth::utils {

template <typename K, typename V, typename Hash = std::hash<K>>
class Map {
 public:
  using ValuePtr = std::shared_ptr<const V>;

  Map() : read_(std::make_shared<const ReadOnly>()) {}
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;

  // The value, or null when the key is absent.
  ValuePtr Load(const K& key) const {
    std::shared_ptr<Entry> e = lookup(key, /*erase_from_dirty=*/false);
    return e ? e->load() : nullptr;
  }

  void Store(const K& key, V value) {
    ValuePtr v = std::make_shared<const V>(std::move(value));
    std::shared_ptr<const ReadOnly> read = read_.load();
    if (std::shared_ptr<Entry> e = find(*read, key); e && e->tryStore(v)) return;
    std::lock_guard<std::mutex> lock(mu_);
    read = read_.load();
    if (std::shared_ptr<Entry> e = find(*read, key)) {
      // An expunged entry is absent from dirty: put it back first.
      if (e->unexpungeLocked()) (*dirty_)[key] = e;
      e->p.store(v);
      return;
    }
    if (dirty_) {
      if (auto it = dirty_->find(key); it != dirty_->end()) {
        it->second->p.store(v);
        return;
      }
    }
    addLocked(read, key, v);
  }

  // The existing value (loaded) or `value` after storing it.
  std::pair<ValuePtr, bool> LoadOrStore(const K& key, V value) {
    std::shared_ptr<const ReadOnly> read = read_.load();
    ValuePtr v;
    if (std::shared_ptr<Entry> e = find(*read, key)) {
      v = std::make_shared<const V>(value);
      if (auto r = e->tryLoadOrStore(v)) return *r;
    }
    if (!v) v = std::make_shared<const V>(std::move(value));
    std::lock_guard<std::mutex> lock(mu_);
    read = read_.load();
    if (std::shared_ptr<Entry> e = find(*read, key)) {
      if (e->unexpungeLocked()) (*dirty_)[key] = e;
      return *e->tryLoadOrStore(v);
    }
    if (dirty_) {
      if (auto it = dirty_->find(key); it != dirty_->end()) {
        std::shared_ptr<Entry> e = it->second;
        auto r = *e->tryLoadOrStore(v);
        missLocked();
        return r;
      }
    }
    addLocked(read, key, v);
    return {v, false};
  }

  void Delete(const K& key) {
    if (std::shared_ptr<Entry> e = lookup(key, /*erase_from_dirty=*/true)) e->remove();
  }

  // Calls f(key, value) for each present key, in no fixed order, until it
  // returns false. Keys stored meanwhile may or may not be seen.
  void Range(const std::function<bool(const K&, const V&)>& f) const {
    std::shared_ptr<const ReadOnly> read = read_.load();
    if (read->amended) {
      std::lock_guard<std::mutex> lock(mu_);
      read = read_.load();
      if (read->amended) {
        promoteLocked();
        read = read_.load();
      }
    }
    for (const auto& [k, e] : *read->m) {
      ValuePtr v = e->load();
      if (v && !f(k, *v)) break;
    }
  }

 private:
  // p holds a value, null (deleted) or Expunged() (deleted and absent from
  // dirty).
  struct Entry {
    explicit Entry(ValuePtr v) : p(std::move(v)) {}
    base::SharedSlot<const V> p;

    ValuePtr load() const {
      ValuePtr v = p.load();
      return v == Expunged() ? nullptr : v;
    }
    bool tryStore(const ValuePtr& v) {
      ValuePtr cur = p.load();
      for (;;) {
        if (cur == Expunged()) return false;
        if (p.compare_exchange(cur, v)) return true;
      }
    }
    bool unexpungeLocked() {
      ValuePtr cur = Expunged();
      return p.compare_exchange(cur, nullptr);
    }
    bool tryExpungeLocked() {
      ValuePtr cur = p.load();
      while (cur == nullptr) {
        if (p.compare_exchange(cur, Expunged())) return true;
      }
      return cur == Expunged();
    }
    // Nothing when expunged; else the existing value (loaded) or v.
    std::optional<std::pair<ValuePtr, bool>> tryLoadOrStore(const ValuePtr& v) {
      ValuePtr cur = p.load();
      for (;;) {
        if (cur == Expunged()) return std::nullopt;
        if (cur) return std::pair{cur, true};
        if (p.compare_exchange(cur, v)) return std::pair{v, false};
      }
    }
    void remove() {
      ValuePtr cur = p.load();
      while (cur && cur != Expunged()) {
        if (p.compare_exchange(cur, nullptr)) return;
      }
    }
  };

  using EntryMap = std::unordered_map<K, std::shared_ptr<Entry>, Hash>;
  struct ReadOnly {
    std::shared_ptr<const EntryMap> m = std::make_shared<const EntryMap>();
    bool amended = false;  // dirty_ holds keys that m lacks
  };

  // A unique non-null pointer that owns nothing and is never dereferenced.
  static const ValuePtr& Expunged() {
    static const char tag = 0;
    static const ValuePtr* marker =
        new ValuePtr(std::shared_ptr<const void>(), reinterpret_cast<const V*>(&tag));
    return *marker;
  }

  static std::shared_ptr<Entry> find(const ReadOnly& read, const K& key) {
    auto it = read.m->find(key);
    return it == read.m->end() ? nullptr : it->second;
  }

  // The key's entry: from the read-only view without a lock, else from dirty
  // under the lock, counting a miss (and, if asked, taking it out of dirty).
  std::shared_ptr<Entry> lookup(const K& key, bool erase_from_dirty) const {
    std::shared_ptr<const ReadOnly> read = read_.load();
    std::shared_ptr<Entry> e = find(*read, key);
    if (e || !read->amended) return e;
    std::lock_guard<std::mutex> lock(mu_);
    read = read_.load();
    e = find(*read, key);
    if (!e && read->amended) {
      if (auto it = dirty_->find(key); it != dirty_->end()) {
        e = it->second;
        if (erase_from_dirty) dirty_->erase(it);
      }
      missLocked();
    }
    return e;
  }

  void addLocked(const std::shared_ptr<const ReadOnly>& read, const K& key, ValuePtr v) {
    if (!read->amended) {
      dirtyLocked(*read);
      read_.store(std::make_shared<const ReadOnly>(ReadOnly{read->m, true}));
    }
    (*dirty_)[key] = std::make_shared<Entry>(std::move(v));
  }

  void dirtyLocked(const ReadOnly& read) {
    if (dirty_) return;
    dirty_ = std::make_shared<EntryMap>();
    dirty_->reserve(read.m->size());
    for (const auto& [k, e] : *read.m) {
      if (!e->tryExpungeLocked()) dirty_->emplace(k, e);
    }
  }

  void missLocked() const {
    if (++misses_ < static_cast<int64_t>(dirty_->size())) return;
    promoteLocked();
  }

  void promoteLocked() const {
    read_.store(std::make_shared<const ReadOnly>(ReadOnly{std::move(dirty_), false}));
    dirty_.reset();
    misses_ = 0;
  }

  mutable std::mutex mu_;  // guards dirty_ and misses_
  mutable base::SharedSlot<const ReadOnly> read_;
  mutable std::shared_ptr<EntryMap> dirty_;
  mutable int64_t misses_ = 0;
};

}  // namespace hdauth::utils
