#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace base {

class Error;

// One immutable link of an error chain. Subclass it for error records that
// carry fields; callers find them again with As<T>().
class ErrorInfo {
 public:
  virtual ~ErrorInfo() = default;
  // The whole text of this link, causes included.
  virtual std::string Message() const = 0;
  // The wrapped causes; empty for a leaf.
  virtual std::vector<Error> Causes() const;
  // Extra matching for Is(): true when this link stands for `target`.
  virtual bool Is(const Error& target) const { return false; }
};

// An error value: empty means "no error". Copies share the same link, so two
// copies of one sentinel compare equal and Is() finds it through wrapping.
class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorInfo> info) : info_(std::move(info)) {}

  explicit operator bool() const { return info_ != nullptr; }
  // The text of the whole chain, or "" for no error.
  std::string Message() const { return info_ ? info_->Message() : std::string(); }
  const ErrorInfo* info() const { return info_.get(); }

  // Identity: the same link.
  friend bool operator==(const Error& a, const Error& b) { return a.info_ == b.info_; }

 private:
  std::shared_ptr<const ErrorInfo> info_;
};

// A new leaf error with the given text; kept in a global it is a sentinel.
Error New(std::string message);

template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return New(fmt::format(format, std::forward<Args>(args)...));
}

// "context: cause", with `cause` reachable by Is/As. No error stays no error.
Error Wrap(Error cause, std::string context);

template <typename... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> format, Args&&... args) {
  return Wrap(std::move(cause), fmt::format(format, std::forward<Args>(args)...));
}

// Several errors as one, their texts joined by newlines; empty ones dropped.
Error Join(std::vector<Error> errors);

// Builds an error record of type T.
template <typename T, typename... Args>
Error Make(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

// True when `target` is `err` or any of its causes, or one of them says so.
bool Is(const Error& err, const Error& target);

// The first link of type T in the chain (depth first), or null.
template <typename T>
const T* As(const Error& err);

namespace internal {
const ErrorInfo* FindFirst(const Error& err, bool (*match)(const ErrorInfo*));
}  // namespace internal

template <typename T>
const T* As(const Error& err) {
  return static_cast<const T*>(internal::FindFirst(
      err, [](const ErrorInfo* info) { return dynamic_cast<const T*>(info) != nullptr; }));
}

}  // namespace base
