#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/hdcrypto/data_encryption_key.h"
#include "statistics/encryption_stats.h"
#include "util/buffer.h"
#include "util/encryption/derived_encryption_key.h"
#include "util/slice.h"
#include "util/status.h"

namespace larch {

// Encrypted payload, for every file format that stores encrypted data:
//   AES-256-GCM ciphertext (plaintext length) || 16-byte tag.
// Neither the key nor the nonce is stored with it: the file records the
// source key id and the derivation context, and the caller supplies the same
// 64-bit nonce value (nonce = 4 zero bytes || value big-endian) for both
// directions. A nonce value must never repeat under one derived key; each
// new file gets a fresh derived key from a random context.

// Looks a key up by id; the empty id asks for the key current at start.
using KeyLookupFn =
    std::function<std::optional<hd::crypto::DataEncryptionKey>(std::string_view keyId)>;

using DerivedKeyResult = std::pair<std::unique_ptr<DerivedEncryptionKey>, Status>;

// KBKDF (SP 800-108 counter mode, HMAC-SHA-256, empty label) of the key's
// bytes over `context`, as long as the key.
DerivedKeyResult CreateKBKDFDerivedKey(std::shared_ptr<const hd::crypto::DataEncryptionKey> key,
                                       std::string_view context);

// The engine's key store. All operations may be called from any thread.
class EncryptionManager {
 public:
  explicit EncryptionManager(KeyLookupFn lookup);

  // While it lives, a lookup that throws on this thread throws on to the
  // caller (Open, which undoes itself on any exception). Elsewhere it is
  // EncryptionKeyNotFound naming the key id and the exception's text.
  class [[nodiscard]] PassOnLookupFailures {
   public:
    explicit PassOnLookupFailures(const EncryptionManager& manager);
    ~PassOnLookupFailures();
    PassOnLookupFailures(const PassOnLookupFailures&) = delete;
    PassOnLookupFailures& operator=(const PassOnLookupFailures&) = delete;

   private:
    const EncryptionManager* previous;
  };

  // OK for a key the engine can encrypt and decrypt with: a non-empty id,
  // the reserved id "unencrypted" only without cipher and bytes, and as many
  // bytes as the cipher needs. Else Invalid naming the id. Every key the
  // host hands in passes it before the engine takes it.
  static Status CheckHostKey(const hd::crypto::DataEncryptionKey& key);

  // Throws std::invalid_argument when the id is stored with other material.
  void SetCurrentKey(const hd::crypto::DataEncryptionKey& key);
  hd::crypto::DataEncryptionKey GetCurrentKey() const;
  std::string GetCurrentKeyId() const;
  std::vector<std::string> GetActiveKeyIds() const;

  // The key for a new file.
  DerivedKeyResult NewDerivedKey();
  // The key of an existing file from what it stored.
  DerivedKeyResult GetDerivedKey(std::string_view keyId, std::string_view context);

  // Appends ciphertext and tag behind `out`'s used bytes; `result` covers
  // them. Never shrinks `out`.
  Status Encrypt(const hd::crypto::EncryptionKeyIface& key, Slice plain, Buffer& out, Slice& result,
                 uint64_t nonce);
  // Appends the plaintext behind `out`'s used bytes. A tag mismatch throws
  // hd::crypto::MacVerificationError and leaves the used count and the
  // counters as they were.
  Status Decrypt(const hd::crypto::EncryptionKeyIface& key, Slice payload, Buffer& out,
                 Slice& result, uint64_t nonce);
  // Decrypt of a payload that passed its file's checksum, so that the
  // stored bytes are the ones written: a tag that does not verify then means
  // the key under the file's key id is not the one they were written with.
  // That answers EncryptionKeyNotFound naming the key id and `what` (the
  // file or the place in it), never Corruption: it is no damage, and nothing
  // may be cut or rebuilt for it.
  Status DecryptStored(const hd::crypto::EncryptionKeyIface& key, Slice payload, Buffer& out,
                       Slice& result, uint64_t nonce, std::string_view what);

  // Adds the four counters to the record's fields of the same names.
  void AddStats(EncryptionStats& stats) const;

 private:
  using KeyPtr = std::shared_ptr<const hd::crypto::DataEncryptionKey>;

  // Null with OK when nobody knows the id; a key that CheckHostKey refuses,
  // one under another id, or a lookup that throws (see
  // PassOnLookupFailures) is EncryptionKeyNotFound naming the id.
  std::pair<KeyPtr, Status> lookupKey(std::string_view keyId);
  // REQUIRES: lock held exclusively (or construction).
  KeyPtr addKey(const hd::crypto::DataEncryptionKey& key);

  // The manager whose lookup failures throw on this thread, if any.
  static thread_local const EncryptionManager* passOnLookupFailures;

  KeyLookupFn lookup;
  // Guards current and keys.
  mutable std::shared_mutex lock;
  KeyPtr current;
  // Keyed by a view of the id inside the mapped key.
  std::map<std::string_view, KeyPtr> keys;
  std::atomic<uint64_t> NEncrypt{0};
  std::atomic<uint64_t> NDecrypt{0};
  std::atomic<uint64_t> NEncryptBytes{0};
  std::atomic<uint64_t> NDecryptBytes{0};
};

}  // namespace larch
