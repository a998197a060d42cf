#pragma once

// The batch interface of the engine's multi-document reads, and its
// vector-backed implementation.

#include <cstddef>
#include <utility>
#include <vector>

namespace larch {

// A batch of operations the engine reads by index. Not thread-safe.
template <typename T>
class Operations {
 public:
  virtual ~Operations() = default;
  virtual size_t Size() const = 0;
  // REQUIRES: index < Size().
  virtual const T& At(size_t index) const = 0;
  virtual void Clear() = 0;
};

template <typename T>
class OperationsList : public Operations<T> {
 public:
  OperationsList() = default;
  explicit OperationsList(std::vector<T> ops) : ops(std::move(ops)) {}

  void Add(T op) { ops.push_back(std::move(op)); }
  size_t Size() const override { return ops.size(); }
  const T& At(size_t index) const override { return ops[index]; }
  void Clear() override { ops.clear(); }

 private:
  std::vector<T> ops;
};

}  // namespace larch
