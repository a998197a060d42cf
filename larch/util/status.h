#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include "platform/export.h"

namespace larch {

// Result of every engine operation: a code and, for failures, a message.
// Codes 0 and 1 are success. The success value is two words and allocates
// nothing; message memory is always charged to the default execution
// environment.
class LARCH_EXPORT Status {
 public:
  enum Code : uint32_t {
    OK = 0,
    OkDocNotFound = 1,
    InternalError = 2,
    Invalid = 3,
    InvalidKVStore = 4,
    Corruption = 5,
    NotFound = 6,
    IOError = 7,
    ReadOnly = 8,
    TransientIO = 9,
    DiskFull = 10,
    Cancelled = 11,
    RetryLater = 12,
    CheckpointNotFound = 13,
    NoAccess = 14,
    EncryptionKeyNotFound = 15,
  };

  Status() noexcept = default;
  // Keeps `message` only for failure codes (above 1).
  Status(Code code, const std::string& message);
  // Code InternalError.
  explicit Status(const std::string& message);
  // `other`'s code with "context: <other's message>"; a message-less status
  // stays message-less (an OK stays a bare OK).
  Status(const Status& other, const std::string& context);
  // `code` without a message: allocates nothing, for answers that must be
  // made when memory is exhausted.
  static Status WithoutMessage(Code code) noexcept {
    Status s;
    s.code_ = code;
    return s;
  }
  Status(const Status& other);
  Status(Status&& other) noexcept = default;
  Status& operator=(const Status& other);
  Status& operator=(Status&& other) noexcept;
  ~Status();

  bool ok() const { return code_ <= OkDocNotFound; }
  explicit operator bool() const { return ok(); }
  Code code() const { return code_; }

  // "OK", "OkDocNotFound", or the code's name and ": " followed by the message.
  std::string String() const;
  std::string Message() const;

 private:
  struct state {
    std::string message;
  };
  struct StateDeleter {
    void operator()(state* s) const;
  };
  using StatePtr = std::unique_ptr<state, StateDeleter>;

  static StatePtr NewState(std::string message);

  Code code_ = OK;
  StatePtr state_;
};

LARCH_EXPORT std::ostream& operator<<(std::ostream& os, const Status& status);

// The Status of the exception being handled: RetryLater for exhausted
// memory, InternalError with the exception's text for any other. Never
// throws: without memory for the text, the code alone.
// REQUIRES: called from a catch block.
Status CurrentExceptionStatus() noexcept;

}  // namespace larch
