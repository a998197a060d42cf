#include "util/status.h"

#include <exception>
#include <new>
#include <ostream>
#include <sstream>

#include "util/execution_env.h"

namespace larch {

namespace {

const char* CodeName(uint32_t code) {
  static const char* const kNames[] = {"OK",
                                       "OkDocNotFound",
                                       "InternalError",
                                       "Invalid",
                                       "InvalidKVStore",
                                       "Corruption",
                                       "NotFound",
                                       "IOError",
                                       "ReadOnly",
                                       "TransientIO",
                                       "DiskFull",
                                       "Cancelled",
                                       "RetryLater",
                                       "CheckpointNotFound",
                                       "NoAccess",
                                       "EncryptionKeyNotFound"};
  return code < std::size(kNames) ? kNames[code] : nullptr;
}

}  // namespace

void Status::StateDeleter::operator()(state* s) const {
  ExecutionEnvGuard guard(DefaultExecutionEnv());
  delete s;
}

Status::StatePtr Status::NewState(std::string message) {
  ExecutionEnvGuard guard(DefaultExecutionEnv());
  return StatePtr(new state{std::move(message)});
}

Status::Status(Code code, const std::string& message) : code_(code) {
  if (code_ > OkDocNotFound) state_ = NewState(message);
}

Status::Status(const std::string& message) : code_(InternalError), state_(NewState(message)) {}

Status::Status(const Status& other, const std::string& context) : code_(other.code_) {
  if (other.state_) state_ = NewState(context + ": " + other.state_->message);
}

Status::Status(const Status& other) : code_(other.code_) {
  if (other.state_) state_ = NewState(other.state_->message);
}

Status& Status::operator=(const Status& other) {
  if (this == &other) return *this;
  code_ = other.code_;
  if (other.state_) {
    state_ = NewState(other.state_->message);
  } else {
    state_.reset();
  }
  return *this;
}

Status& Status::operator=(Status&& other) noexcept {
  if (this == &other) return *this;
  code_ = other.code_;
  state_ = std::move(other.state_);
  return *this;
}

Status::~Status() = default;

std::string Status::String() const {
  std::ostringstream out;
  if (const char* name = CodeName(code_)) {
    out << name;
    if (code_ > OkDocNotFound) out << ": ";
  }
  if (state_) out << state_->message;
  return out.str();
}

std::string Status::Message() const { return state_ ? state_->message : std::string(); }

std::ostream& operator<<(std::ostream& os, const Status& status) { return os << status.String(); }

Status CurrentExceptionStatus() noexcept {
  Status::Code code = Status::InternalError;
  try {
    try {
      throw;
    } catch (const std::bad_alloc& e) {
      code = Status::RetryLater;
      return Status(code, e.what());
    } catch (const std::exception& e) {
      return Status(code, e.what());
    } catch (...) {
      return Status(code, "unknown exception");
    }
  } catch (...) {
    return Status::WithoutMessage(code);
  }
}

}  // namespace larch
