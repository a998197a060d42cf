#include "base/error.h"

namespace base {
namespace {

class LeafError : public ErrorInfo {
 public:
  explicit LeafError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};

class WrappedError : public ErrorInfo {
 public:
  WrappedError(Error cause, std::string context)
      : cause_(std::move(cause)), context_(std::move(context)) {}
  std::string Message() const override { return context_ + ": " + cause_.Message(); }
  std::vector<Error> Causes() const override { return {cause_}; }

 private:
  Error cause_;
  std::string context_;
};

class JoinedError : public ErrorInfo {
 public:
  explicit JoinedError(std::vector<Error> errors) : errors_(std::move(errors)) {}
  std::string Message() const override {
    std::string out;
    for (size_t i = 0; i < errors_.size(); ++i) {
      if (i > 0) out += '\n';
      out += errors_[i].Message();
    }
    return out;
  }
  std::vector<Error> Causes() const override { return errors_; }

 private:
  std::vector<Error> errors_;
};

}  // namespace

std::vector<Error> ErrorInfo::Causes() const { return {}; }

Error New(std::string message) { return Make<LeafError>(std::move(message)); }

Error Wrap(Error cause, std::string context) {
  if (!cause) return cause;
  return Make<WrappedError>(std::move(cause), std::move(context));
}

Error Join(std::vector<Error> errors) {
  std::erase_if(errors, [](const Error& e) { return !e; });
  if (errors.empty()) return Error();
  return Make<JoinedError>(std::move(errors));
}

bool Is(const Error& err, const Error& target) {
  if (!err) return !target;
  if (err == target || err.info()->Is(target)) return true;
  for (const Error& cause : err.info()->Causes()) {
    if (Is(cause, target)) return true;
  }
  return false;
}

namespace internal {

const ErrorInfo* FindFirst(const Error& err, bool (*match)(const ErrorInfo*)) {
  if (!err) return nullptr;
  if (match(err.info())) return err.info();
  for (const Error& cause : err.info()->Causes()) {
    if (const ErrorInfo* found = FindFirst(cause, match)) return found;
  }
  return nullptr;
}

}  // namespace internal
}  // namespace base
