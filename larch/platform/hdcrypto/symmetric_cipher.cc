#include "platform/hdcrypto/symmetric_cipher.h"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <stdexcept>

#include "platform/hdcrypto/errors.h"
#include "platform/hdcrypto/random.h"
#include "platform/precondition.h"

namespace hd::crypto {

namespace internal {

class Aes256Gcm : public SymmetricCipher {
 public:
  static constexpr size_t KeySize = 32;
  static constexpr size_t NonceSize = 12;
  static constexpr size_t MacSize = 16;

  Aes256Gcm(ByteView key, const char* propertyQuery) {
    HD_EXPECTS(key.size() == KeySize);
    cipher_ = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", propertyQuery);
    if (cipher_ == nullptr) {
      throw OpenSslError("hd::crypto::Aes256Gcm::Aes256Gcm", "EVP_CIPHER_fetch");
    }
    std::memcpy(key_, key.data(), KeySize);
  }

  ~Aes256Gcm() override {
    OPENSSL_cleanse(key_, sizeof(key_));
    EVP_CIPHER_free(cipher_);
  }

  void encrypt(ByteView nonce, MutableByteView ct, MutableByteView mac, ByteView msg,
               ByteView ad) override {
    static constexpr const char* kWhere = "hd::crypto::Aes256Gcm::encrypt";
    HD_EXPECTS(nonce.size() == NonceSize);
    HD_EXPECTS(mac.size() == MacSize);
    HD_EXPECTS(ct.size() == msg.size());
    Context ctx(kWhere);
    if (EVP_EncryptInit_ex2(ctx.get(), cipher_, key_, nonce.data(), nullptr) != 1) {
      throw OpenSslError(kWhere, "EVP_EncryptInit_ex2");
    }
    int len = 0;
    if (!ad.empty() &&
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) {
      throw OpenSslError(kWhere, "EVP_EncryptUpdate(ad)");
    }
    if (EVP_EncryptUpdate(ctx.get(), ct.data(), &len, msg.data(), static_cast<int>(msg.size())) !=
            1 ||
        static_cast<size_t>(len) != msg.size()) {
      throw OpenSslError(kWhere, "EVP_EncryptUpdate(msg)");
    }
    if (EVP_EncryptFinal_ex(ctx.get(), ct.data() + len, &len) != 1) {
      throw OpenSslError(kWhere, "EVP_EncryptFinal_ex");
    }
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, mac.data(), mac.size()),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_CIPHER_CTX_get_params(ctx.get(), params) != 1) {
      throw OpenSslError(kWhere, "EVP_CIPHER_CTX_get_params");
    }
  }

  void decrypt(ByteView nonce, ByteView ct, ByteView mac, MutableByteView msg,
               ByteView ad) override {
    static constexpr const char* kWhere = "hd::crypto::Aes256Gcm::decrypt";
    HD_EXPECTS(nonce.size() == NonceSize);
    HD_EXPECTS(mac.size() == MacSize);
    HD_EXPECTS(ct.size() == msg.size());
    Context ctx(kWhere);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG,
                                          const_cast<uint8_t*>(mac.data()), mac.size()),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_DecryptInit_ex2(ctx.get(), cipher_, key_, nonce.data(), params) != 1) {
      throw OpenSslError(kWhere, "EVP_DecryptInit_ex2");
    }
    int len = 0;
    if (!ad.empty() &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) {
      throw OpenSslError(kWhere, "EVP_DecryptUpdate(ad)");
    }
    if (EVP_DecryptUpdate(ctx.get(), msg.data(), &len, ct.data(), static_cast<int>(ct.size())) !=
            1 ||
        static_cast<size_t>(len) != ct.size()) {
      throw OpenSslError(kWhere, "EVP_DecryptUpdate(msg)");
    }
    if (EVP_DecryptFinal_ex(ctx.get(), msg.data() + len, &len) != 1) {
      // Never leave unauthenticated plaintext behind for a careless caller.
      OPENSSL_cleanse(msg.data(), msg.size());
      throw MacVerificationError("hd::crypto::Aes256Gcm::decrypt: MAC verification failed");
    }
  }

  size_t getNonceSize() const override { return NonceSize; }
  size_t getMacSize() const override { return MacSize; }

 private:
  class Context {
   public:
    explicit Context(const char* where) : ctx_(EVP_CIPHER_CTX_new()) {
      if (ctx_ == nullptr) throw OpenSslError(where, "EVP_CIPHER_CTX_new");
    }
    ~Context() { EVP_CIPHER_CTX_free(ctx_); }
    EVP_CIPHER_CTX* get() { return ctx_; }

   private:
    EVP_CIPHER_CTX* ctx_;
  };

  EVP_CIPHER* cipher_ = nullptr;
  uint8_t key_[KeySize];
};

}  // namespace internal

SerializedUInt::SerializedUInt(uint64_t value, size_t size) : size_(size) {
  if (size > sizeof(bytes_)) {
    throw NotSupportedException(
        fmt::format("hd::crypto::SerializedUInt: Unsupported size:{}", size));
  }
  for (size_t i = size; i > 0; --i) {
    bytes_[i - 1] = static_cast<uint8_t>(value & 0xff);
    value >>= 8;
  }
  HD_EXPECTS(value == 0);
}

std::unique_ptr<SymmetricCipher> SymmetricCipher::create(Cipher cipher, ByteView key,
                                                         const char* propertyQuery) {
  if (cipher == Cipher::AES_256_GCM) {
    HD_EXPECTS(key.size() == internal::Aes256Gcm::KeySize);
    return std::make_unique<internal::Aes256Gcm>(key, propertyQuery);
  }
  throw NotSupportedException(fmt::format(
      "hd::crypto::SymmetricCipher::create: Cipher {} not supported", format_as(cipher)));
}

std::string SymmetricCipher::generateKey(Cipher cipher) {
  if (cipher != Cipher::AES_256_GCM) {
    throw NotSupportedException(fmt::format(
        "hd::crypto::SymmetricCipher::generateKey: Cipher {} not supported", format_as(cipher)));
  }
  EVP_CIPHER* algo = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", "");
  if (algo == nullptr) {
    throw OpenSslError("hd::crypto::SymmetricCipher::generateKey", "EVP_CIPHER_fetch");
  }
  std::string ret(static_cast<size_t>(EVP_CIPHER_get_key_length(algo)), '\0');
  EVP_CIPHER_free(algo);
  HD_EXPECTS(ret.size() == internal::Aes256Gcm::KeySize);
  randomBytes({reinterpret_cast<uint8_t*>(ret.data()), ret.size()});
  return ret;
}

namespace {

struct CipherSizes {
  size_t key;
  size_t nonce;
  size_t mac;
};

// Sizes by cipher; `function` names the caller in the error for a value
// outside the enumeration.
CipherSizes SizesOf(Cipher cipher, const char* function) {
  switch (cipher) {
    case Cipher::None:
      return {0, 0, 0};
    case Cipher::AES_256_GCM:
      return {internal::Aes256Gcm::KeySize, internal::Aes256Gcm::NonceSize,
              internal::Aes256Gcm::MacSize};
  }
  throw std::invalid_argument(fmt::format("SymmetricCipher::{}(Cipher cipher): Unknown cipher: {}",
                                          function, uint32_t(cipher)));
}

}  // namespace

size_t SymmetricCipher::getKeySize(Cipher cipher) { return SizesOf(cipher, "getKeySize").key; }

size_t SymmetricCipher::getNonceSize(Cipher cipher) {
  return SizesOf(cipher, "getNonceSize").nonce;
}

size_t SymmetricCipher::getMacSize(Cipher cipher) { return SizesOf(cipher, "getMacSize").mac; }

void SymmetricCipher::encrypt(uint64_t nonce, MutableByteView ct, MutableByteView mac, ByteView msg,
                              ByteView ad) {
  SerializedUInt n(nonce, getNonceSize());
  encrypt(n.view(), ct, mac, msg, ad);
}

void SymmetricCipher::decrypt(uint64_t nonce, ByteView ct, ByteView mac, MutableByteView msg,
                              ByteView ad) {
  SerializedUInt n(nonce, getNonceSize());
  decrypt(n.view(), ct, mac, msg, ad);
}

std::string SymmetricCipher::encrypt(ByteView msg, ByteView ad) {
  const size_t nn = getNonceSize();
  const size_t tn = getMacSize();
  std::string out(nn + msg.size() + tn, '\0');
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  randomBytes({p, nn});
  encrypt(ByteView(p, nn), MutableByteView(p + nn, msg.size()),
          MutableByteView(p + nn + msg.size(), tn), msg, ad);
  return out;
}

std::string SymmetricCipher::decrypt(ByteView data, ByteView ad) {
  const size_t nn = getNonceSize();
  const size_t tn = getMacSize();
  if (data.size() < nn + tn) {
    throw std::runtime_error(
        "hd::crypto::SymmetricCipher::decrypt: Data too small to contain nonce and MAC");
  }
  const size_t m = data.size() - nn - tn;
  std::string out(m, '\0');
  decrypt(data.subspan(0, nn), data.subspan(nn, m), data.subspan(nn + m, tn),
          MutableByteView(reinterpret_cast<uint8_t*>(out.data()), m), ad);
  return out;
}

}  // namespace hd::crypto
