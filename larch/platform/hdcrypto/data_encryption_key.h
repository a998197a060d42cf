#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/export.h"
#include "platform/hdcrypto/cipher.h"

namespace hd::crypto {

// What the engine's key classes share.
class LARCH_EXPORT EncryptionKeyIface {
 public:
  virtual ~EncryptionKeyIface() = default;
  virtual std::string_view getId() const = 0;
  virtual Cipher getCipher() const = 0;
  virtual std::string_view getKey() const = 0;
};

// A data encryption key as the host supplies it. The key bytes are wiped when
// the object goes away. Exported: the engine's object API takes it.
class LARCH_EXPORT DataEncryptionKey : public EncryptionKeyIface {
 public:
  // {"unencrypted", None, no bytes}.
  DataEncryptionKey();
  DataEncryptionKey(std::string id, Cipher cipher, std::string key);
  DataEncryptionKey(const DataEncryptionKey& other) = default;
  DataEncryptionKey(DataEncryptionKey&& other) noexcept;
  DataEncryptionKey& operator=(const DataEncryptionKey& other);
  DataEncryptionKey& operator=(DataEncryptionKey&& other) noexcept;
  ~DataEncryptionKey() override;

  // A fresh key with a random UUID as id. REQUIRES: cipher != None.
  static std::unique_ptr<DataEncryptionKey> generate(Cipher cipher);

  std::string_view getId() const override { return id; }
  Cipher getCipher() const override { return cipher; }
  std::string_view getKey() const override { return key; }

  bool operator==(const DataEncryptionKey& other) const {
    return cipher == other.cipher && id == other.id && key == other.key;
  }

  std::string id;
  Cipher cipher;
  std::string key;
};

// {"cipher": name, "id": id, "key": base64 bytes}. This form carries key
// material: it is for key files and the host, never for log lines; log with
// to_string.
LARCH_EXPORT void to_json(nlohmann::json& j, const DataEncryptionKey& key);
LARCH_EXPORT void from_json(const nlohmann::json& j, DataEncryptionKey& key);
// Compact JSON without "key".
LARCH_EXPORT std::string to_string(const DataEncryptionKey& key);

// Overwrites the bytes of `s` with zeros (not optimised away).
LARCH_EXPORT void Cleanse(std::string& s);

}  // namespace hd::crypto
