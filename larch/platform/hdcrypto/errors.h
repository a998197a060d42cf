#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace hd::crypto {

// An OpenSSL call failed. Takes the code and text of the latest error on the
// thread's OpenSSL error queue. what(): "<function>: OpenSSL <call> failed: <text>".
class OpenSslError : public std::runtime_error {
 public:
  OpenSslError(std::string function, std::string call);

  const std::string& function() const { return function_; }
  const std::string& call() const { return call_; }
  uint64_t code() const { return code_; }
  const std::string& errorText() const { return text_; }

 private:
  OpenSslError(std::string function, std::string call, uint64_t code, std::string text);

  std::string function_;
  std::string call_;
  uint64_t code_;
  std::string text_;
};

// An authentication tag did not verify.
class MacVerificationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A cipher or size this layer does not support.
class NotSupportedException : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// OpenSSL's text for the latest error on this thread's queue, at most
// `limit` characters; removes nothing from the queue.
std::string LatestOpenSslErrorText(size_t limit);

}  // namespace hd::crypto
