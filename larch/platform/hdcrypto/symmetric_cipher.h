#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/hdcrypto/cipher.h"

namespace hd::crypto {

using ByteView = std::span<const uint8_t>;
using MutableByteView = std::span<uint8_t>;

// The nonce made of a 64-bit counter: big-endian in `size` bytes, leading
// bytes zero. For AES-256-GCM: four zero bytes, then the value.
class SerializedUInt {
 public:
  // Throws NotSupportedException for size > 12; fails the precondition
  // "value == 0" when the value does not fit.
  SerializedUInt(uint64_t value, size_t size);
  ByteView view() const { return {bytes_, size_}; }

 private:
  uint8_t bytes_[12] = {};
  size_t size_;
};

// An authenticated cipher. Thread-safe: each call uses its own OpenSSL
// context.
class SymmetricCipher {
 public:
  // Throws NotSupportedException for ciphers other than AES_256_GCM.
  static std::unique_ptr<SymmetricCipher> create(Cipher cipher, ByteView key,
                                                 const char* propertyQuery);
  static std::string generateKey(Cipher cipher);

  static size_t getKeySize(Cipher cipher);
  static size_t getNonceSize(Cipher cipher);
  static size_t getMacSize(Cipher cipher);

  // REQUIRES: nonce of getNonceSize(), mac of getMacSize(), ct as long as msg.
  virtual void encrypt(ByteView nonce, MutableByteView ct, MutableByteView mac, ByteView msg,
                       ByteView ad) = 0;
  // Throws MacVerificationError when the tag does not verify; `msg` may then
  // hold unauthenticated bytes and must not be used.
  virtual void decrypt(ByteView nonce, ByteView ct, ByteView mac, MutableByteView msg,
                       ByteView ad) = 0;
  virtual size_t getNonceSize() const = 0;
  virtual size_t getMacSize() const = 0;
  virtual ~SymmetricCipher() = default;

  // With the counter nonce of SerializedUInt.
  void encrypt(uint64_t nonce, MutableByteView ct, MutableByteView mac, ByteView msg, ByteView ad);
  void decrypt(uint64_t nonce, ByteView ct, ByteView mac, MutableByteView msg, ByteView ad);

  // Self-contained form: random nonce || ciphertext || tag.
  std::string encrypt(ByteView msg, ByteView ad);
  std::string decrypt(ByteView data, ByteView ad);
};

inline ByteView AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace hd::crypto
