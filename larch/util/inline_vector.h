#pragma once

#include <cstddef>
#include <new>
#include <utility>

namespace larch {

// A vector whose first N elements live inside the object: short-lived
// holders of a few elements (a table iterator's block stack, made for every
// point read) allocate nothing until they outgrow N. Growing moves the
// elements, as std::vector's does.
template <typename T, size_t N>
class InlineVector {
 public:
  InlineVector() = default;
  ~InlineVector() {
    clear();
    release();
  }
  InlineVector(const InlineVector&) = delete;
  InlineVector& operator=(const InlineVector&) = delete;

  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }

  T& operator[](size_t i) { return data()[i]; }
  const T& operator[](size_t i) const { return data()[i]; }
  T& front() { return data()[0]; }
  const T& front() const { return data()[0]; }
  T& back() { return data()[size_ - 1]; }
  const T& back() const { return data()[size_ - 1]; }

  template <typename... Args>
  T& emplace_back(Args&&... args) {
    if (size_ == capacity_) reserve(capacity_ * 2);
    T* slot = new (data() + size_) T(std::forward<Args>(args)...);
    ++size_;
    return *slot;
  }
  void pop_back() { data()[--size_].~T(); }
  void clear() {
    while (size_ > 0) pop_back();
  }
  void reserve(size_t n) {
    if (n <= capacity_) return;
    T* grown = static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(alignof(T))));
    T* old = data();
    for (size_t i = 0; i < size_; ++i) {
      new (grown + i) T(std::move(old[i]));
      old[i].~T();
    }
    release();
    heap_ = grown;
    capacity_ = n;
  }

 private:
  T* data() { return heap_ != nullptr ? heap_ : reinterpret_cast<T*>(inline_); }
  const T* data() const { return heap_ != nullptr ? heap_ : reinterpret_cast<const T*>(inline_); }
  void release() {
    if (heap_ != nullptr) ::operator delete(heap_, std::align_val_t(alignof(T)));
    heap_ = nullptr;
  }

  static_assert(N > 0, "an inline vector holds at least one element inline");
  alignas(T) unsigned char inline_[N * sizeof(T)];
  T* heap_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = N;
};

}  // namespace larch
