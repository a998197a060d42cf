#include "platform/hdcrypto/errors.h"

#include <openssl/err.h>

#include <fmt/format.h>

namespace hd::crypto {

namespace {

std::string ErrorText(unsigned long code, size_t limit) {
  char buf[256] = {};
  ERR_error_string_n(code, buf, std::min(sizeof(buf), limit + 1));
  return buf;
}

}  // namespace

std::string LatestOpenSslErrorText(size_t limit) { return ErrorText(ERR_peek_last_error(), limit); }

OpenSslError::OpenSslError(std::string function, std::string call)
    : OpenSslError(std::move(function), std::move(call), ERR_peek_last_error(),
                   ErrorText(ERR_peek_last_error(), 254)) {
  ERR_clear_error();
}

OpenSslError::OpenSslError(std::string function, std::string call, uint64_t code, std::string text)
    : std::runtime_error(fmt::format("{}: OpenSSL {} failed: {}", function, call, text)),
      function_(std::move(function)),
      call_(std::move(call)),
      code_(code),
      text_(std::move(text)) {}

}  // namespace hd::crypto
