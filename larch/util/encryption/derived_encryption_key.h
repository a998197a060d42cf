#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/hdcrypto/data_encryption_key.h"

namespace larch {

// A per-file key: a data encryption key run through KBKDF with the file's
// context. Unencrypted form: the source key's cipher is None and both byte
// strings are empty. Encrypted form: both are non-empty. The derived bytes
// are wiped on destruction.
class DerivedEncryptionKey : public hd::crypto::EncryptionKeyIface {
 public:
  // The unencrypted form. REQUIRES: source cipher None.
  explicit DerivedEncryptionKey(std::shared_ptr<const hd::crypto::DataEncryptionKey> sourceKey);
  // The encrypted form.
  DerivedEncryptionKey(std::shared_ptr<const hd::crypto::DataEncryptionKey> sourceKey,
                       std::string derivedKey, std::string context);
  DerivedEncryptionKey(const DerivedEncryptionKey&) = delete;
  DerivedEncryptionKey& operator=(const DerivedEncryptionKey&) = delete;
  ~DerivedEncryptionKey() override;

  std::string_view getId() const override { return sourceKey->getId(); }
  hd::crypto::Cipher getCipher() const override { return sourceKey->getCipher(); }
  std::string_view getKey() const override { return derivedKey; }
  std::string_view getContext() const { return context; }
  // Empty for the unencrypted form.
  std::string_view getSourceKeyId() const;

  bool operator==(const DerivedEncryptionKey& other) const;

 private:
  std::shared_ptr<const hd::crypto::DataEncryptionKey> sourceKey;
  std::string derivedKey;
  std::string context;
};

}  // namespace larch
