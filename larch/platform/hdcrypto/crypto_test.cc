#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "platform/base64.h"
#include "platform/hdcrypto/data_encryption_key.h"
#include "platform/hdcrypto/errors.h"
#include "platform/hdcrypto/random.h"
#include "platform/hdcrypto/symmetric_cipher.h"
#include "platform/hex.h"
#include "platform/precondition.h"

namespace hd::crypto {
namespace {

std::string Unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i < h.size(); i += 2)
    out.push_back(char(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

std::string Hex(std::string_view s) {
  return hex_encode(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

MutableByteView Span(std::string& s) { return {reinterpret_cast<uint8_t*>(s.data()), s.size()}; }

const std::string kKey = Unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");

TEST(SerializedUIntTest, BigEndianCounterNonce) {
  auto hexOf = [](const SerializedUInt& n) {
    return hex_encode(n.view().data(), n.view().size());
  };
  EXPECT_EQ(hexOf(SerializedUInt(0, 12)), "000000000000000000000000");
  EXPECT_EQ(hexOf(SerializedUInt(72623859790382856, 12)), "000000000102030405060708");
  EXPECT_EQ(hexOf(SerializedUInt(0x01020304, 4)), "01020304");
  EXPECT_THROW(SerializedUInt(0x0102030405, 4), PreconditionError);
  EXPECT_THROW(SerializedUInt(1, 13), NotSupportedException);
}

// Known answers from the GCM specification's AES-256 test cases.
struct Vector {
  std::string key, nonce, plain, ad, cipher, tag;
};

TEST(Aes256GcmTest, KnownAnswers) {
  const Vector vectors[] = {
      {std::string(32, '\0'), std::string(12, '\0'), "", "", "",
       "530f8afbc74536b9a963b4f1c4cb738b"},
      {std::string(32, '\0'), std::string(12, '\0'), std::string(16, '\0'), "",
       "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
      {kKey, Unhex("cafebabefacedbaddecaf888"),
       Unhex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0"
             "e2449a6b525b16aedf5aa0de657ba637b39"),
       Unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2"),
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10568"
       "28838c5f61e6393ba7a0abcc9f662",
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const auto& v : vectors) {
    auto cipher = SymmetricCipher::create(Cipher::AES_256_GCM, AsBytes(v.key), nullptr);
    EXPECT_EQ(cipher->getNonceSize(), 12u);
    EXPECT_EQ(cipher->getMacSize(), 16u);
    std::string ct(v.plain.size(), '\0'), mac(16, '\0');
    cipher->encrypt(AsBytes(v.nonce), Span(ct), Span(mac), AsBytes(v.plain), AsBytes(v.ad));
    EXPECT_EQ(Hex(ct), v.cipher);
    EXPECT_EQ(Hex(mac), v.tag);
    std::string back(ct.size(), '\0');
    cipher->decrypt(AsBytes(v.nonce), AsBytes(ct), AsBytes(mac), Span(back), AsBytes(v.ad));
    EXPECT_EQ(back, v.plain);
  }
}

TEST(Aes256GcmTest, CounterNonceKnownAnswer) {
  auto cipher = SymmetricCipher::create(Cipher::AES_256_GCM, AsBytes(kKey), nullptr);
  std::string msg = "larch record";
  std::string ct(msg.size(), '\0'), mac(16, '\0');
  cipher->encrypt(uint64_t{72623859790382856}, Span(ct), Span(mac), AsBytes(msg), {});
  EXPECT_EQ(Hex(ct) + Hex(mac), "04e7d86e4036332ee1d9e4da553e41932068d5b5dee6ad7bf150160a");
}

TEST(Aes256GcmTest, EveryFlippedBitIsRefusedAndOutputWiped) {
  auto cipher = SymmetricCipher::create(Cipher::AES_256_GCM, AsBytes(kKey), nullptr);
  std::string msg = "sixteen byte msg", ad = "ad";
  std::string ct(msg.size(), '\0'), mac(16, '\0');
  cipher->encrypt(7, Span(ct), Span(mac), AsBytes(msg), AsBytes(ad));
  auto refuse = [&](const std::string& c, const std::string& m, const std::string& a,
                    uint64_t nonce) {
    std::string out(c.size(), 'x');
    EXPECT_THROW(cipher->decrypt(nonce, AsBytes(c), AsBytes(m), Span(out), AsBytes(a)),
                 MacVerificationError);
    EXPECT_EQ(out, std::string(c.size(), '\0'));
  };
  for (size_t bit = 0; bit < ct.size() * 8; ++bit) {
    std::string bad = ct;
    bad[bit / 8] = char(bad[bit / 8] ^ (1 << (bit % 8)));
    refuse(bad, mac, ad, 7);
  }
  for (size_t bit = 0; bit < mac.size() * 8; ++bit) {
    std::string bad = mac;
    bad[bit / 8] = char(bad[bit / 8] ^ (1 << (bit % 8)));
    refuse(ct, bad, ad, 7);
  }
  refuse(ct, mac, "aD", 7);
  refuse(ct, mac, ad, 8);
}

TEST(SymmetricCipherTest, SelfContainedForm) {
  auto cipher = SymmetricCipher::create(Cipher::AES_256_GCM, AsBytes(kKey), nullptr);
  std::string sealed = cipher->encrypt(AsBytes("hello"), {});
  EXPECT_EQ(sealed.size(), 12u + 5 + 16);
  EXPECT_EQ(cipher->decrypt(AsBytes(sealed), {}), "hello");
  std::string empty = cipher->encrypt(AsBytes(""), {});
  ASSERT_EQ(empty.size(), 28u);
  EXPECT_EQ(cipher->decrypt(AsBytes(empty), {}), "");
  try {
    cipher->decrypt(AsBytes(empty.substr(0, 27)), {});
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "hd::crypto::SymmetricCipher::decrypt: Data too small to contain nonce and MAC");
  }
}

TEST(SymmetricCipherTest, UnsupportedCiphersAndSizes) {
  try {
    SymmetricCipher::create(Cipher::None, {}, nullptr);
    ADD_FAILURE();
  } catch (const NotSupportedException& e) {
    EXPECT_STREQ(e.what(), "hd::crypto::SymmetricCipher::create: Cipher None not supported");
  }
  EXPECT_THROW(SymmetricCipher::generateKey(Cipher::None), NotSupportedException);
  EXPECT_THROW(SymmetricCipher::create(Cipher::AES_256_GCM, AsBytes("short"), nullptr),
               PreconditionError);
  EXPECT_EQ(SymmetricCipher::getKeySize(Cipher::AES_256_GCM), 32u);
  EXPECT_EQ(SymmetricCipher::getNonceSize(Cipher::AES_256_GCM), 12u);
  EXPECT_EQ(SymmetricCipher::getMacSize(Cipher::None), 0u);
  EXPECT_THROW(SymmetricCipher::getKeySize(Cipher(5)), std::invalid_argument);
  try {
    SymmetricCipher::create(Cipher::AES_256_GCM, AsBytes(kKey), "provider=nothing-like-this");
    ADD_FAILURE();
  } catch (const OpenSslError& e) {
    EXPECT_EQ(e.call(), "EVP_CIPHER_fetch");
    EXPECT_EQ(std::string(e.what()).rfind(
                  "hd::crypto::Aes256Gcm::Aes256Gcm: OpenSSL EVP_CIPHER_fetch failed: ", 0),
              0u);
  }
}

TEST(CipherTest, Names) {
  EXPECT_EQ(to_cipher("None"), Cipher::None);
  EXPECT_EQ(to_cipher("AES-256-GCM"), Cipher::AES_256_GCM);
  for (const char* bad : {"aes-256-gcm", ""}) {
    try {
      to_cipher(bad);
      ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("to_cipher(std::string_view name): unknown cipher: ") + bad);
    }
  }
  EXPECT_EQ(format_as(Cipher::AES_256_GCM), "AES-256-GCM");
  try {
    format_as(Cipher(9));
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "format_as(const Cipher& cipher): unknown cipher: 9");
  }
  EXPECT_EQ(nlohmann::json(Cipher::None), "None");
  EXPECT_THROW(nlohmann::json(3).get<Cipher>(), nlohmann::json::type_error);
}

TEST(DataEncryptionKeyTest, DefaultGenerateAndEquality) {
  DataEncryptionKey none;
  EXPECT_EQ(none.getId(), "unencrypted");
  EXPECT_EQ(none.getCipher(), Cipher::None);
  EXPECT_TRUE(none.getKey().empty());
  auto a = DataEncryptionKey::generate(Cipher::AES_256_GCM);
  auto b = DataEncryptionKey::generate(Cipher::AES_256_GCM);
  EXPECT_EQ(a->id.size(), 36u);
  EXPECT_EQ(a->id[14], '4');
  EXPECT_EQ(a->key.size(), 32u);
  EXPECT_NE(a->key, b->key);
  EXPECT_FALSE(*a == *b);
  DataEncryptionKey copy = *a;
  EXPECT_TRUE(copy == *a);
  EXPECT_THROW(DataEncryptionKey::generate(Cipher::None), PreconditionError);
}

TEST(DataEncryptionKeyTest, JsonFormsAndKeyMaterial) {
  DataEncryptionKey key("k1", Cipher::AES_256_GCM, kKey);
  nlohmann::json j = key;
  EXPECT_EQ(j.dump(),
            R"({"cipher":"AES-256-GCM","id":"k1","key":")" + base64::encode(kKey) + R"("})");
  EXPECT_TRUE(j.get<DataEncryptionKey>() == key);

  std::string text = to_string(key);
  EXPECT_EQ(text, R"({"cipher":"AES-256-GCM","id":"k1"})");
  EXPECT_EQ(text.find("key"), std::string::npos);
  EXPECT_EQ(text.find(base64::encode(kKey)), std::string::npos);

  auto none = nlohmann::json::parse(R"({"id":"unencrypted","cipher":"None","key":""})")
                  .get<DataEncryptionKey>();
  EXPECT_TRUE(none == DataEncryptionKey());
  auto shortKey = nlohmann::json{
      {"id", "x"}, {"cipher", "AES-256-GCM"}, {"key", base64::encode(std::string(31, 'k'))}};
  EXPECT_THROW(shortKey.get<DataEncryptionKey>(), PreconditionError);
  EXPECT_THROW(nlohmann::json(5).get<DataEncryptionKey>(), nlohmann::json::type_error);
  EXPECT_THROW(
      (nlohmann::json{{"id", 1}, {"cipher", "None"}, {"key", ""}}.get<DataEncryptionKey>()),
      nlohmann::json::type_error);
  EXPECT_THROW((nlohmann::json{{"id", "a"}, {"cipher", "None"}}.get<DataEncryptionKey>()),
               nlohmann::json::exception);
  EXPECT_THROW(
      (nlohmann::json{{"id", "a"}, {"cipher", "None"}, {"key", "*"}}.get<DataEncryptionKey>()),
      std::invalid_argument);
}

TEST(RandomTest, GeneratorsFillAndDiffer) {
  auto g1 = RandomBitGenerator::create(nullptr);
  auto g2 = RandomBitGenerator::create(nullptr);
  std::string a(16, '\0'), b(16, '\0');
  g1->generate(Span(a));
  g2->generate(Span(b));
  EXPECT_NE(a, std::string(16, '\0'));
  EXPECT_NE(a, b);
  std::string c(64, '\0');
  randomBytes(Span(c));
  EXPECT_NE(c, std::string(64, '\0'));
  try {
    RandomBitGenerator::create("provider=nothing-like-this");
    ADD_FAILURE();
  } catch (const OpenSslError& e) {
    EXPECT_EQ(e.call(), "EVP_RAND_fetch");
    EXPECT_EQ(e.function(), "hd::crypto::HashDrbgSha256::HashDrbgSha256");
  }
}

}  // namespace
}  // namespace hd::crypto
