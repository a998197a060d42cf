#include "platform/hdcrypto/data_encryption_key.h"

#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include "platform/base64.h"
#include "platform/hdcrypto/symmetric_cipher.h"
#include "platform/precondition.h"
#include "platform/uuid.h"

namespace hd::crypto {

void Cleanse(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

DataEncryptionKey::DataEncryptionKey() : id("unencrypted"), cipher(Cipher::None) {}

DataEncryptionKey::DataEncryptionKey(std::string id, Cipher cipher, std::string key)
    : id(std::move(id)), cipher(cipher), key(std::move(key)) {}

DataEncryptionKey::DataEncryptionKey(DataEncryptionKey&& other) noexcept
    : id(std::move(other.id)), cipher(other.cipher), key(std::move(other.key)) {
  Cleanse(other.key);
  other.key.clear();
}

DataEncryptionKey& DataEncryptionKey::operator=(const DataEncryptionKey& other) {
  if (this != &other) {
    Cleanse(key);
    id = other.id;
    cipher = other.cipher;
    key = other.key;
  }
  return *this;
}

DataEncryptionKey& DataEncryptionKey::operator=(DataEncryptionKey&& other) noexcept {
  if (this != &other) {
    Cleanse(key);
    id = std::move(other.id);
    cipher = other.cipher;
    key = std::move(other.key);
    Cleanse(other.key);
    other.key.clear();
  }
  return *this;
}

DataEncryptionKey::~DataEncryptionKey() { Cleanse(key); }

std::unique_ptr<DataEncryptionKey> DataEncryptionKey::generate(Cipher cipher_type) {
  HD_EXPECTS(cipher_type != Cipher::None);
  auto ret = std::make_unique<DataEncryptionKey>(uuid::to_string(uuid::random()), cipher_type,
                                                 SymmetricCipher::generateKey(cipher_type));
  HD_EXPECTS(ret->key.size() == SymmetricCipher::getKeySize(ret->cipher));
  return ret;
}

void to_json(nlohmann::json& j, const DataEncryptionKey& key) {
  j = nlohmann::json{{"id", key.id}, {"cipher", key.cipher}, {"key", base64::encode(key.key)}};
}

void from_json(const nlohmann::json& j, DataEncryptionKey& dek) {
  // On anything but an object this is the JSON library's type error.
  if (!j.is_object()) (void)j["id"];
  dek.id = j.at("id").get<std::string>();
  dek.cipher = j.at("cipher").get<Cipher>();
  std::string encoded = j.at("key").get<std::string>();
  std::string bytes = base64::decode(encoded);
  Cleanse(encoded);
  Cleanse(dek.key);
  dek.key = std::move(bytes);
  HD_EXPECTS(dek.key.size() == SymmetricCipher::getKeySize(dek.cipher));
}

std::string to_string(const DataEncryptionKey& key) {
  return nlohmann::json{{"id", key.id}, {"cipher", key.cipher}}.dump();
}

}  // namespace hd::crypto
