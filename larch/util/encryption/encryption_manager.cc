#include "util/encryption/encryption_manager.h"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <mutex>
#include <stdexcept>

#include "platform/hdcrypto/errors.h"
#include "platform/hdcrypto/random.h"
#include "platform/hdcrypto/symmetric_cipher.h"
#include "platform/precondition.h"

namespace larch {

namespace {

using hd::crypto::Cipher;
using hd::crypto::DataEncryptionKey;
using hd::crypto::SymmetricCipher;

constexpr std::string_view kUnencryptedId = "unencrypted";
constexpr std::string_view kContextPrefix = "larch/";
constexpr size_t kContextRandomBytes = 16;

Status OpenSslFailure(const char* method) {
  return Status(Status::InternalError, fmt::format("OpenSSL method {} failed because {}", method,
                                                   hd::crypto::LatestOpenSslErrorText(255)));
}

// The key's length fits its cipher and the cipher encrypts; `direction` is
// "Encryption" or "Decryption".
Status CheckKey(const hd::crypto::EncryptionKeyIface& key, const char* direction) {
  size_t expected = SymmetricCipher::getKeySize(key.getCipher());
  if (key.getKey().size() != expected) {
    return Status(Status::Invalid,
                  fmt::format("Expected length {}, got length {} ", expected, key.getKey().size()));
  }
  if (key.getCipher() == Cipher::None) {
    return Status(Status::Invalid, fmt::format("{} not possible when algo is None", direction));
  }
  return Status();
}

Status LookupFailure(std::string_view keyId, std::string_view what) {
  return Status(
      Status::EncryptionKeyNotFound,
      fmt::format("No encryption key found with keyID {}: the key lookup failed: {}", keyId, what));
}

hd::crypto::ByteView Bytes(std::string_view s) { return hd::crypto::AsBytes(s); }

hd::crypto::MutableByteView Tail(std::string& s, size_t offset, size_t n) {
  return {reinterpret_cast<uint8_t*>(s.data()) + offset, n};
}

hd::crypto::MutableByteView Tail(Buffer& b, size_t offset, size_t n) {
  return {reinterpret_cast<uint8_t*>(b.Data()) + offset, n};
}

}  // namespace

DerivedKeyResult CreateKBKDFDerivedKey(std::shared_ptr<const DataEncryptionKey> key,
                                       std::string_view context) {
  HD_EXPECTS(!key->getKey().empty());
  HD_EXPECTS(!context.empty());
  char mac[] = "HMAC";
  char digest[] = "SHA2-256";
  std::string_view material = key->getKey();
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MAC, mac, 0),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(material.data()),
                                        material.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(""), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(context.data()),
                                        context.size()),
      OSSL_PARAM_construct_end(),
  };
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "KBKDF", nullptr);
  if (kdf == nullptr) return {nullptr, OpenSslFailure("EVP_KDF_fetch")};
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return {nullptr, OpenSslFailure("EVP_KDF_CTX_new")};
  std::string derived(material.size(), '\0');
  int rc =
      EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(derived.data()), derived.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (rc != 1) {
    hd::crypto::Cleanse(derived);
    return {nullptr, OpenSslFailure("EVP_KDF_derive")};
  }
  return {std::make_unique<DerivedEncryptionKey>(std::move(key), std::move(derived),
                                                 std::string(context)),
          Status()};
}

thread_local const EncryptionManager* EncryptionManager::passOnLookupFailures = nullptr;

EncryptionManager::PassOnLookupFailures::PassOnLookupFailures(const EncryptionManager& manager)
    : previous(std::exchange(passOnLookupFailures, &manager)) {}

EncryptionManager::PassOnLookupFailures::~PassOnLookupFailures() {
  passOnLookupFailures = previous;
}

EncryptionManager::EncryptionManager(KeyLookupFn lookupFn) : lookup(std::move(lookupFn)) {
  DataEncryptionKey start;
  if (lookup) start = lookup("").value();
  current = addKey(start);
}

EncryptionManager::KeyPtr EncryptionManager::addKey(const DataEncryptionKey& key) {
  auto it = keys.find(key.getId());
  if (it != keys.end()) {
    if (*it->second == key) return it->second;
    throw std::invalid_argument(
        fmt::format("Given keyID {} is already associated with a different key/algo", key.getId()));
  }
  auto stored = std::make_shared<const DataEncryptionKey>(key);
  keys.emplace(stored->getId(), stored);
  return stored;
}

Status EncryptionManager::CheckHostKey(const DataEncryptionKey& key) {
  // Refuses every key the engine cannot use before a file is written under
  // it: one without bytes, the reserved id with a cipher, a length its
  // cipher does not take, or an empty id, which no later open could read.
  if (key.getId().empty()) {
    return Status(Status::Invalid, "Encryption key refused: its keyID is empty");
  }
  if (key.getId() == kUnencryptedId) {
    if (key.getCipher() == Cipher::None && key.getKey().empty()) return Status();
    return Status(Status::Invalid,
                  fmt::format("Encryption key refused: keyID {} is reserved for the key without "
                              "cipher and bytes",
                              kUnencryptedId));
  }
  if (key.getCipher() == Cipher::None) return Status();
  const size_t expected = SymmetricCipher::getKeySize(key.getCipher());
  if (key.getKey().size() != expected) {
    return Status(Status::Invalid,
                  fmt::format("Encryption key refused: keyID {} has {} bytes, its cipher needs {}",
                              key.getId(), key.getKey().size(), expected));
  }
  return Status();
}

std::pair<EncryptionManager::KeyPtr, Status> EncryptionManager::lookupKey(std::string_view keyId) {
  {
    std::shared_lock guard(lock);
    auto it = keys.find(keyId);
    if (it != keys.end()) return {it->second, Status()};
  }
  if (!lookup) return {nullptr, Status()};
  std::optional<DataEncryptionKey> found;
  // A throwing lookup is a key not found for the call that needed the key,
  // on the host's thread or the pool thread that loads tables. Only Open
  // takes the exception as it comes, and undoes itself.
  try {
    found = lookup(keyId);
  } catch (const std::exception& e) {
    if (passOnLookupFailures == this) throw;
    return {nullptr, LookupFailure(keyId, e.what())};
  } catch (...) {
    if (passOnLookupFailures == this) throw;
    return {nullptr, LookupFailure(keyId, "unknown exception")};
  }
  if (!found) return {nullptr, Status()};
  // The file's key answered in a form the engine cannot use is no key for
  // it: a key error, never damage of the file.
  Status s = CheckHostKey(*found);
  if (s.ok() && found->getId() != keyId) {
    s = Status(Status::Invalid, fmt::format("the key provider answered keyID {}", found->getId()));
  }
  if (!s.ok()) {
    return {nullptr, Status(Status::EncryptionKeyNotFound,
                            fmt::format("No usable encryption key found with keyID {}: {}", keyId,
                                        s.Message()))};
  }
  std::unique_lock guard(lock);
  return {addKey(*found), Status()};
}

void EncryptionManager::SetCurrentKey(const DataEncryptionKey& key) {
  std::unique_lock guard(lock);
  current = addKey(key);
  for (auto it = keys.begin(); it != keys.end();) {
    if (it->second.use_count() == 1) {
      HD_EXPECTS(it->second != current);
      it = keys.erase(it);
    } else {
      ++it;
    }
  }
}

DataEncryptionKey EncryptionManager::GetCurrentKey() const {
  std::shared_lock guard(lock);
  return *current;
}

std::string EncryptionManager::GetCurrentKeyId() const {
  std::shared_lock guard(lock);
  return current->id;
}

std::vector<std::string> EncryptionManager::GetActiveKeyIds() const {
  std::shared_lock guard(lock);
  std::vector<std::string> ids;
  for (const auto& [id, key] : keys) {
    if (key.use_count() > 1) ids.emplace_back(id);
  }
  return ids;
}

DerivedKeyResult EncryptionManager::NewDerivedKey() {
  KeyPtr key;
  {
    std::shared_lock guard(lock);
    key = current;
  }
  if (key->getCipher() == Cipher::None) {
    return {std::make_unique<DerivedEncryptionKey>(std::move(key)), Status()};
  }
  std::string context(kContextPrefix);
  context.resize(kContextPrefix.size() + kContextRandomBytes);
  hd::crypto::RandomBitGenerator::create(nullptr)->generate(
      Tail(context, kContextPrefix.size(), kContextRandomBytes));
  return CreateKBKDFDerivedKey(std::move(key), context);
}

DerivedKeyResult EncryptionManager::GetDerivedKey(std::string_view keyId,
                                                  std::string_view context) {
  if (keyId.empty() || keyId == kUnencryptedId) {
    HD_EXPECTS(context.empty());
    auto [key, s] = lookupKey(kUnencryptedId);
    if (!s.ok()) return {nullptr, s};
    if (!key) {
      std::unique_lock guard(lock);
      key = addKey(DataEncryptionKey());
    }
    return {std::make_unique<DerivedEncryptionKey>(std::move(key)), Status()};
  }
  auto [key, s] = lookupKey(keyId);
  if (!s.ok()) return {nullptr, s};
  if (!key) {
    return {nullptr, Status(Status::EncryptionKeyNotFound,
                            fmt::format("No encryption key found with keyID {}", keyId))};
  }
  return CreateKBKDFDerivedKey(std::move(key), context);
}

Status EncryptionManager::Encrypt(const hd::crypto::EncryptionKeyIface& key, Slice plain,
                                  Buffer& out, Slice& result, uint64_t nonce) {
  Status s = CheckKey(key, "Encryption");
  if (!s.ok()) return s;
  auto cipher = SymmetricCipher::create(key.getCipher(), Bytes(key.getKey()), nullptr);
  const size_t t = cipher->getMacSize();
  const size_t u = out.Used();
  const size_t n = plain.size();
  out.Reserve(u + n + t, u, /*noShrink=*/true, 1.0);
  cipher->encrypt(nonce, Tail(out, u, n), Tail(out, u + n, t), Bytes(plain.view()), {});
  out.SetUsed(u + n + t);
  result = Slice(out.Data() + u, n + t);
  NEncrypt.fetch_add(1, std::memory_order_relaxed);
  NEncryptBytes.fetch_add(n, std::memory_order_relaxed);
  return Status();
}

Status EncryptionManager::Decrypt(const hd::crypto::EncryptionKeyIface& key, Slice payload,
                                  Buffer& out, Slice& result, uint64_t nonce) {
  Status s = CheckKey(key, "Decryption");
  if (!s.ok()) return s;
  auto cipher = SymmetricCipher::create(key.getCipher(), Bytes(key.getKey()), nullptr);
  const size_t t = cipher->getMacSize();
  if (payload.size() < t) return Status(Status::Invalid, "Unexpected tag length");
  const size_t u = out.Used();
  const size_t m = payload.size() - t;
  out.Reserve(u + m, u, /*noShrink=*/true, 1.0);
  std::string_view bytes = payload.view();
  try {
    cipher->decrypt(nonce, Bytes(bytes.substr(0, m)), Bytes(bytes.substr(m, t)), Tail(out, u, m),
                    {});
  } catch (...) {
    // No unauthenticated plaintext stays behind in the caller's buffer.
    if (m > 0) OPENSSL_cleanse(out.Data() + u, m);
    throw;
  }
  out.SetUsed(u + m);
  result = Slice(out.Data() + u, m);
  NDecrypt.fetch_add(1, std::memory_order_relaxed);
  NDecryptBytes.fetch_add(m, std::memory_order_relaxed);
  return Status();
}

Status EncryptionManager::DecryptStored(const hd::crypto::EncryptionKeyIface& key, Slice payload,
                                        Buffer& out, Slice& result, uint64_t nonce,
                                        std::string_view what) {
  try {
    return Decrypt(key, payload, out, result, nonce);
  } catch (const hd::crypto::MacVerificationError&) {
    return Status(Status::EncryptionKeyNotFound,
                  fmt::format("Wrong encryption key for keyID {}: {} does not authenticate under "
                              "it (written with another key under that id)",
                              key.getId(), what));
  }
}

void EncryptionManager::AddStats(EncryptionStats& stats) const {
  stats.NEncrypt += NEncrypt.load(std::memory_order_relaxed);
  stats.NDecrypt += NDecrypt.load(std::memory_order_relaxed);
  stats.NEncryptBytes += NEncryptBytes.load(std::memory_order_relaxed);
  stats.NDecryptBytes += NDecryptBytes.load(std::memory_order_relaxed);
}

}  // namespace larch
