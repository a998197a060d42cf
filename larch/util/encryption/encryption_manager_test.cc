#include "util/encryption/encryption_manager.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "platform/hdcrypto/errors.h"
#include "platform/hex.h"
#include "platform/precondition.h"

namespace larch {
namespace {

using hd::crypto::Cipher;
using hd::crypto::DataEncryptionKey;

std::string Contents(const Buffer& b) { return std::string(b.Data(), b.Used()); }

std::string Unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i < h.size(); i += 2)
    out.push_back(char(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

std::string Hex(Slice s) {
  return hd::hex_encode(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

const std::string kKeyBytes =
    Unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");

TEST(KBKDFTest, KnownAnswerAndStability) {
  auto key = std::make_shared<const DataEncryptionKey>("k", Cipher::AES_256_GCM, kKeyBytes);
  std::string context = "larch/";
  for (int i = 0; i < 16; ++i) context.push_back(char(i));
  auto [derived, s] = CreateKBKDFDerivedKey(key, context);
  ASSERT_TRUE(s.ok()) << s.String();
  // HMAC-SHA-256(K, 00000001 || 00 || context || 00000100).
  EXPECT_EQ(Hex(derived->getKey()),
            "2a177a5170b12855dcee4736069bed4b2ac552a0c51022f1124d5c58ddf9f0ee");
  EXPECT_EQ(derived->getContext(), context);
  EXPECT_EQ(derived->getSourceKeyId(), "k");
  auto [other, s2] = CreateKBKDFDerivedKey(key, "larch/another-context");
  EXPECT_NE(other->getKey(), derived->getKey());
  EXPECT_THROW(CreateKBKDFDerivedKey(key, ""), hd::PreconditionError);
}

TEST(EncryptionManagerTest, WithoutCallbackStartsUnencrypted) {
  EncryptionManager m(nullptr);
  EXPECT_EQ(m.GetCurrentKeyId(), "unencrypted");
  EXPECT_EQ(m.GetActiveKeyIds(), std::vector<std::string>{"unencrypted"});
  auto [key, s] = m.NewDerivedKey();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(key->getCipher(), Cipher::None);
  EXPECT_TRUE(key->getContext().empty());
  EXPECT_TRUE(key->getSourceKeyId().empty());
  Buffer out;
  Slice result;
  Status e = m.Encrypt(*key, "data", out, result, 0);
  EXPECT_EQ(e.code(), Status::Invalid);
  EXPECT_EQ(e.Message(), "Encryption not possible when algo is None");
  EXPECT_EQ(m.Decrypt(*key, Slice(std::string(20, 'x')), out, result, 0).Message(),
            "Decryption not possible when algo is None");
}

TEST(EncryptionManagerTest, CallbackGivesStartingKey) {
  EncryptionManager m([](std::string_view id) -> std::optional<DataEncryptionKey> {
    if (id.empty()) return DataEncryptionKey("start", Cipher::AES_256_GCM, kKeyBytes);
    return std::nullopt;
  });
  EXPECT_EQ(m.GetCurrentKeyId(), "start");
  EXPECT_TRUE(m.GetCurrentKey() == DataEncryptionKey("start", Cipher::AES_256_GCM, kKeyBytes));
  EXPECT_THROW(
      EncryptionManager([](std::string_view) { return std::optional<DataEncryptionKey>(); }),
      std::bad_optional_access);
}

TEST(EncryptionManagerTest, SetCurrentKeyPrunesUnusedKeys) {
  EncryptionManager m(nullptr);
  auto [plain, ps] = m.NewDerivedKey();  // holds "unencrypted"
  m.SetCurrentKey(DataEncryptionKey("b-key", Cipher::AES_256_GCM, kKeyBytes));
  EXPECT_EQ(m.GetActiveKeyIds(), (std::vector<std::string>{"b-key", "unencrypted"}));
  plain.reset();
  m.SetCurrentKey(DataEncryptionKey("a-key", Cipher::AES_256_GCM, std::string(32, 'a')));
  // "b-key" and "unencrypted" had no users left and are gone.
  EXPECT_EQ(m.GetActiveKeyIds(), std::vector<std::string>{"a-key"});

  // Same id, other bytes: refused, nothing changes.
  try {
    m.SetCurrentKey(DataEncryptionKey("a-key", Cipher::AES_256_GCM, std::string(32, 'z')));
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Given keyID a-key is already associated with a different key/algo");
  }
  EXPECT_EQ(m.GetCurrentKey().key, std::string(32, 'a'));
  m.SetCurrentKey(DataEncryptionKey("a-key", Cipher::AES_256_GCM, std::string(32, 'a')));
  EXPECT_EQ(m.GetCurrentKeyId(), "a-key");
}

TEST(EncryptionManagerTest, DerivedKeysDifferPerFileAndAreRebuiltFromStoredFields) {
  EncryptionManager m(nullptr);
  m.SetCurrentKey(DataEncryptionKey("k1", Cipher::AES_256_GCM, kKeyBytes));
  auto [a, sa] = m.NewDerivedKey();
  auto [b, sb] = m.NewDerivedKey();
  ASSERT_TRUE(sa.ok() && sb.ok());
  for (auto* k : {a.get(), b.get()}) {
    EXPECT_EQ(k->getContext().size(), 22u);
    EXPECT_EQ(k->getContext().substr(0, 6), "larch/");
    EXPECT_EQ(k->getSourceKeyId(), "k1");
  }
  EXPECT_NE(a->getContext(), b->getContext());
  EXPECT_NE(a->getKey(), b->getKey());
  auto [again, s] = m.GetDerivedKey(a->getSourceKeyId(), a->getContext());
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(*again == *a);
  EXPECT_FALSE(*again == *b);
  auto [plain, ps] = m.GetDerivedKey("", "");
  EXPECT_EQ(plain->getCipher(), Cipher::None);
  EXPECT_THROW(m.GetDerivedKey("unencrypted", "ctx"), hd::PreconditionError);
}

TEST(EncryptionManagerTest, UnknownKeysAndCallbackLookups) {
  int calls = 0;
  EncryptionManager m([&](std::string_view id) -> std::optional<DataEncryptionKey> {
    ++calls;
    if (id.empty()) return DataEncryptionKey();
    if (id == "remote") return DataEncryptionKey("remote", Cipher::AES_256_GCM, kKeyBytes);
    return std::nullopt;
  });
  auto [none, s] = m.GetDerivedKey("missing", "larch/ctx");
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(s.code(), Status::EncryptionKeyNotFound);
  EXPECT_EQ(s.Message(), "No encryption key found with keyID missing");
  auto [found, fs] = m.GetDerivedKey("remote", "larch/ctx");
  ASSERT_TRUE(fs.ok());
  int before = calls;
  auto [cached, cs] = m.GetDerivedKey("remote", "larch/ctx");
  EXPECT_EQ(calls, before);  // now in the store
  EXPECT_TRUE(*cached == *found);
}

TEST(EncryptionManagerTest, EncryptAppendsAndDecryptRestores) {
  EncryptionManager m(nullptr);
  m.SetCurrentKey(DataEncryptionKey("k1", Cipher::AES_256_GCM, kKeyBytes));
  auto [key, ks] = m.NewDerivedKey();
  Buffer buf;
  buf.Append(Slice("head"));
  Slice sealed;
  ASSERT_TRUE(m.Encrypt(*key, "payload bytes", buf, sealed, 42).ok());
  EXPECT_EQ(buf.Used(), 4u + 13 + 16);
  EXPECT_EQ(Contents(buf).substr(0, 4), "head");
  EXPECT_EQ(sealed.data(), buf.Data() + 4);
  EXPECT_EQ(sealed.size(), 13u + 16);
  Buffer plainBuf;
  plainBuf.Append(Slice("xy"));
  Slice plain;
  ASSERT_TRUE(m.Decrypt(*key, sealed, plainBuf, plain, 42).ok());
  EXPECT_EQ(plain.ToString(), "payload bytes");
  EXPECT_EQ(Contents(plainBuf), "xypayload bytes");
  EncryptionStats st;
  m.AddStats(st);
  EXPECT_EQ(st.NEncrypt, 1u);
  EXPECT_EQ(st.NDecrypt, 1u);
  EXPECT_EQ(st.NEncryptBytes, 13u);
  EXPECT_EQ(st.NDecryptBytes, 13u);

  // Wrong nonce, changed byte or other key: refused, nothing appended or
  // counted.
  auto [other, os] = m.NewDerivedKey();
  std::string damaged = sealed.ToString();
  damaged[3] ^= 0x10;
  struct Case {
    const hd::crypto::EncryptionKeyIface* key;
    std::string payload;
    uint64_t nonce;
  } cases[] = {{key.get(), sealed.ToString(), 43},
               {key.get(), damaged, 42},
               {other.get(), sealed.ToString(), 42}};
  for (const auto& c : cases) {
    Buffer out;
    out.Append(Slice("keep"));
    Slice r;
    EXPECT_THROW(m.Decrypt(*c.key, c.payload, out, r, c.nonce), hd::crypto::MacVerificationError);
    EXPECT_EQ(Contents(out), "keep");
  }
  EncryptionStats after;
  m.AddStats(after);
  EXPECT_EQ(after.NDecrypt, 1u);
  EXPECT_EQ(after.NDecryptBytes, 13u);
}

// Payloads that earlier engines wrote (this one was sealed before the
// manager wrote into Buffers) decrypt, and the same input seals to the same
// bytes, so files written before still read.
TEST(EncryptionManagerTest, EarlierPayloadsStillDecrypt) {
  EncryptionManager m(nullptr);
  const DataEncryptionKey key("golden", Cipher::AES_256_GCM, kKeyBytes);
  const std::string plain = "a payload written by an older engine";
  const std::string sealed = Unhex(
      "09a6da6c517a2e2ae696e1cc09a36eee90573333505d7047210383351dfb8eeea95f134f3af60acb01e6783237"
      "921e88e16f2ef3");
  const uint64_t nonce = 0x0102030405060708ull;
  Buffer out;
  Slice r;
  ASSERT_TRUE(m.Decrypt(key, sealed, out, r, nonce).ok());
  EXPECT_EQ(r.ToString(), plain);
  Buffer again;
  ASSERT_TRUE(m.Encrypt(key, plain, again, r, nonce).ok());
  EXPECT_EQ(r.ToString(), sealed);
}

TEST(EncryptionManagerTest, TagLengthAndKeyLengthChecks) {
  EncryptionManager m(nullptr);
  m.SetCurrentKey(DataEncryptionKey("k1", Cipher::AES_256_GCM, kKeyBytes));
  auto [key, ks] = m.NewDerivedKey();
  Buffer out;
  Slice r;
  EXPECT_EQ(m.Decrypt(*key, Slice(std::string(15, 'x')), out, r, 0).Message(),
            "Unexpected tag length");
  Slice sealed;
  ASSERT_TRUE(m.Encrypt(*key, "", out, sealed, 9).ok());
  EXPECT_EQ(sealed.size(), 16u);
  Buffer plainOut;
  ASSERT_TRUE(m.Decrypt(*key, sealed, plainOut, r, 9).ok());
  EXPECT_EQ(r.size(), 0u);

  // A 16-byte AES key derives 16-byte file keys, which encryption refuses.
  EncryptionManager shortKeys(nullptr);
  shortKeys.SetCurrentKey(DataEncryptionKey("short", Cipher::AES_256_GCM, std::string(16, 's')));
  auto [sk, sks] = shortKeys.NewDerivedKey();
  ASSERT_TRUE(sks.ok());
  EXPECT_EQ(sk->getKey().size(), 16u);
  Status s = shortKeys.Encrypt(*sk, "x", out, r, 0);
  EXPECT_EQ(s.code(), Status::Invalid);
  EXPECT_EQ(s.Message(), "Expected length 32, got length 16 ");
}

// Records are encrypted under (derived key, nonce); formats take the nonce
// from file positions, so a nonce repeats across files. Each file's fresh
// context keeps the pair unique: the same record at the same nonce in two
// files never yields the same key stream.
TEST(EncryptionManagerTest, SameNonceInTwoFilesUsesDifferentKeyStreams) {
  EncryptionManager m(nullptr);
  m.SetCurrentKey(DataEncryptionKey("k1", Cipher::AES_256_GCM, kKeyBytes));
  std::set<std::string> streams;
  std::set<std::string> contexts;
  for (int file = 0; file < 64; ++file) {
    auto [key, s] = m.NewDerivedKey();
    contexts.insert(std::string(key->getContext()));
    for (uint64_t offset : {0u, 4096u}) {
      Buffer out;
      Slice sealed;
      ASSERT_TRUE(m.Encrypt(*key, std::string(32, '\0'), out, sealed, offset).ok());
      EXPECT_TRUE(streams.insert(sealed.ToString()).second);
    }
  }
  EXPECT_EQ(contexts.size(), 64u);
}

TEST(EncryptionManagerTest, ConcurrentLookupsAndKeySwitches) {
  EncryptionManager m([](std::string_view id) -> std::optional<DataEncryptionKey> {
    if (id.empty()) return DataEncryptionKey();
    return DataEncryptionKey(std::string(id), Cipher::AES_256_GCM, std::string(32, id[0]));
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        std::string id(1, char('a' + (i + t) % 5));
        auto [k, s] = m.GetDerivedKey(id, "larch/ctx");
        EXPECT_TRUE(s.ok());
        if (t == 0)
          m.SetCurrentKey(DataEncryptionKey(id, Cipher::AES_256_GCM, std::string(32, id[0])));
        auto [n, ns] = m.NewDerivedKey();
        EXPECT_TRUE(ns.ok());
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace larch
