#include "base/crypto/base64.h"

#include <openssl/evp.h>

namespace base {
namespace {

bool InAlphabet(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

}  // namespace

std::string Base64Encode(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  if (in.empty()) return out;
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<std::string> Base64Decode(std::string_view in) {
  if (in.size() % 4 != 0) return New("illegal base64 data: length is not a multiple of 4");
  // OpenSSL also takes surrounding white space and padding inside the last
  // group; only the standard form is accepted here, and a refusal names the
  // first byte at fault.
  size_t pad = 0;
  if (!in.empty() && in.back() == '=') pad = in[in.size() - 2] == '=' ? 2 : 1;
  for (size_t at = 0; at < in.size(); ++at) {
    const auto c = static_cast<unsigned char>(in[at]);
    if (at < in.size() - pad ? !InAlphabet(c) : c != '=') {
      return Errorf("illegal base64 data at input byte {}", at);
    }
  }
  std::string out(3 * in.size() / 4, '\0');
  if (in.empty()) return out;
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  if (n < 0) return New("illegal base64 data");
  // The padding decodes to zero bytes that are not part of the data.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace base
