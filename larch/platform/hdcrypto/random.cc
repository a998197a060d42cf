#include "platform/hdcrypto/random.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "platform/hdcrypto/errors.h"

namespace hd::crypto {

namespace internal {

class HashDrbgSha256 : public RandomBitGenerator {
 public:
  explicit HashDrbgSha256(const char* propertyQuery) {
    static constexpr const char* kWhere = "hd::crypto::HashDrbgSha256::HashDrbgSha256";
    rand_ = EVP_RAND_fetch(nullptr, "HASH-DRBG", propertyQuery);
    if (rand_ == nullptr) throw OpenSslError(kWhere, "EVP_RAND_fetch");
    ctx_ = EVP_RAND_CTX_new(rand_, nullptr);
    if (ctx_ == nullptr) {
      Release();
      throw OpenSslError(kWhere, "EVP_RAND_CTX_new");
    }
    char digest[] = "SHA-256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_RAND_instantiate(ctx_, 256, 0, nullptr, 0, params) != 1) {
      Release();
      throw OpenSslError(kWhere, "EVP_RAND_instantiate");
    }
  }

  ~HashDrbgSha256() override { Release(); }

  void generate(std::span<uint8_t> out) override {
    if (EVP_RAND_generate(ctx_, out.data(), out.size(), 256, 0, nullptr, 0) != 1) {
      throw OpenSslError("hd::crypto::HashDrbgSha256::generate", "EVP_RAND_generate");
    }
  }

 private:
  void Release() {
    EVP_RAND_CTX_free(ctx_);
    ctx_ = nullptr;
    EVP_RAND_free(rand_);
    rand_ = nullptr;
  }

  EVP_RAND* rand_ = nullptr;
  EVP_RAND_CTX* ctx_ = nullptr;
};

}  // namespace internal

void randomBytes(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    throw OpenSslError("hd::crypto::randomBytes", "RAND_bytes");
  }
}

std::unique_ptr<RandomBitGenerator> RandomBitGenerator::create(const char* propertyQuery) {
  return std::make_unique<internal::HashDrbgSha256>(propertyQuery);
}

}  // namespace hd::crypto
