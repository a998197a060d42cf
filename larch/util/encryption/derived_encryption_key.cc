#include "util/encryption/derived_encryption_key.h"

#include "platform/precondition.h"

namespace larch {

using hd::crypto::Cipher;

DerivedEncryptionKey::DerivedEncryptionKey(
    std::shared_ptr<const hd::crypto::DataEncryptionKey> sourceKey)
    : sourceKey(std::move(sourceKey)) {
  HD_EXPECTS(this->sourceKey);
  HD_EXPECTS(this->sourceKey->getCipher() == hd::crypto::Cipher::None);
}

DerivedEncryptionKey::DerivedEncryptionKey(
    std::shared_ptr<const hd::crypto::DataEncryptionKey> sourceKey, std::string derivedKey,
    std::string context)
    : sourceKey(std::move(sourceKey)),
      derivedKey(std::move(derivedKey)),
      context(std::move(context)) {
  HD_EXPECTS(!this->derivedKey.empty());
  HD_EXPECTS(!this->context.empty());
  HD_EXPECTS(this->sourceKey);
  HD_EXPECTS(this->sourceKey->getCipher() != hd::crypto::Cipher::None);
}

DerivedEncryptionKey::~DerivedEncryptionKey() { hd::crypto::Cleanse(derivedKey); }

std::string_view DerivedEncryptionKey::getSourceKeyId() const {
  return sourceKey->getCipher() == Cipher::None ? std::string_view() : sourceKey->getId();
}

bool DerivedEncryptionKey::operator==(const DerivedEncryptionKey& other) const {
  return *sourceKey == *other.sourceKey && context == other.context &&
         derivedKey == other.derivedKey;
}

}  // namespace larch
