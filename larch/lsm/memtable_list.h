#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace larch {

class Memtable;

// A tree's memtables, oldest first, as an immutable list shared by the tree
// and every snapshot and read view taken of it. Taking one is a reference
// count instead of a copy of the list and of each memtable's reference,
// which every write batch's snapshots and lookups would pay; a change (a
// memtable switch, a flush installing its tables) builds a new list, so a
// holder's list never changes under it.
class MemtableList {
 public:
  using Vector = std::vector<std::shared_ptr<Memtable>>;
  using const_iterator = Vector::const_iterator;
  using const_reverse_iterator = Vector::const_reverse_iterator;

  MemtableList() = default;
  // Implicit: a list is often built from a vector in place.
  MemtableList(Vector memtables)  // NOLINT(google-explicit-constructor)
      : list(memtables.empty() ? nullptr : std::make_shared<const Vector>(std::move(memtables))) {}

  // Takes `memtables` as it is: no copy, so nothing is allocated.
  explicit MemtableList(std::shared_ptr<const Vector> memtables)
      : list(memtables && !memtables->empty() ? std::move(memtables) : nullptr) {}

  const_iterator begin() const { return vec().begin(); }
  const_iterator end() const { return vec().end(); }
  const_reverse_iterator rbegin() const { return vec().rbegin(); }
  const_reverse_iterator rend() const { return vec().rend(); }
  size_t size() const { return list ? list->size() : 0; }
  bool empty() const { return size() == 0; }
  const std::shared_ptr<Memtable>& operator[](size_t i) const { return (*list)[i]; }

  void push_back(std::shared_ptr<Memtable> m) {
    Vector next = vec();
    next.push_back(std::move(m));
    *this = MemtableList(std::move(next));
  }
  // Drops the `n` oldest.
  void eraseFront(size_t n) {
    if (n == 0) return;
    *this = MemtableList(Vector(begin() + static_cast<std::ptrdiff_t>(n), end()));
  }
  void clear() { list.reset(); }

 private:
  const Vector& vec() const {
    static const Vector kEmpty;
    return list ? *list : kEmpty;
  }

  std::shared_ptr<const Vector> list;
};

}  // namespace larch
