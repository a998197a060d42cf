#include "toolkit/tls.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "testing/tls_material.h"

namespace toolkit::tls {
namespace {

using hd_testing::TLSMaterial;

const TLSMaterial& Material() { return hd_testing::TLSMaterial::Shared(); }

class TLSConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Material().ok()) << Material().error(); }
  static std::string Read(const std::string& name) { return Material().Read(name); }
};

TEST(ConfigOptionsValidate, Combinations) {
  struct Case {
    bool cert, key, password;
    std::string want;
  } cases[] = {
      {false, false, false, ""},
      {false, false, true, "password provided without a client cert/key"},
      {false, true, false, "client key provided without a certificate"},
      {false, true, true, "client key provided without a certificate"},
      {true, false, false,
       "client cert/key file provided without a password; expect an encrypted PKCS#12 file"},
      {true, false, true, ""},
      {true, true, false, ""},
      {true, true, true, ""},
  };
  for (const Case& c : cases) {
    ConfigOptions o;
    if (c.cert) o.ClientCert = "c";
    if (c.key) o.ClientKey = "k";
    if (c.password) o.Password = "p";
    EXPECT_EQ(o.Validate().Message(), c.want) << c.cert << c.key << c.password;
    base::Result<Config> cfg = NewConfig(o);
    if (!c.want.empty()) {
      EXPECT_EQ(cfg.error().Message(), c.want);
    }
  }
}

TEST_F(TLSConfigTest, EveryKeyContainerGivesOneMatchingCertificate) {
  struct Case {
    const char* name;
    std::string cert, key, password;
    int key_type;
    size_t chain;
  } cases[] = {
      {"PEM, PKCS#1", Read("client.pem"), Read("client-pkcs1.key"), "", EVP_PKEY_RSA, 1},
      {"PEM, PKCS#8", Read("client.pem"), Read("client-pkcs8.key"), "", EVP_PKEY_RSA, 1},
      {"encrypted PKCS#8, PEM", Read("client.pem"), Read("client-pkcs8-enc.pem"),
       TLSMaterial::kPassword, EVP_PKEY_RSA, 1},
      {"encrypted PKCS#8, DER", Read("client.pem"), Read("client-pkcs8-enc.der"),
       TLSMaterial::kPassword, EVP_PKEY_RSA, 1},
      {"PKCS#12 with its CA", Read("client.p12"), "", TLSMaterial::kPassword, EVP_PKEY_RSA, 2},
      {"SEC 1", Read("client-ec.pem"), Read("client-ec.key"), "", EVP_PKEY_EC, 1},
      {"Ed25519", Read("client-ed25519.pem"), Read("client-ed25519.key"), "", EVP_PKEY_ED25519, 1},
      {"chain with the key file first", Read("client.pem") + Read("ca.pem"),
       Read("client-pkcs1.key"), "", EVP_PKEY_RSA, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigOptions o;
    o.ClientCert = c.cert;
    o.ClientKey = c.key;
    o.Password = c.password;
    base::Result<Config> cfg = NewConfig(o);
    ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
    ASSERT_EQ(cfg->Certificates.size(), 1u);
    const Certificate& cert = cfg->Certificates.front();
    EXPECT_EQ(cert.chain.size(), c.chain);
    ASSERT_TRUE(cert.key);
    EXPECT_EQ(EVP_PKEY_get_base_id(cert.key.get()), c.key_type);
    ASSERT_TRUE(cert.leaf);
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert.leaf.get()), cert.key.get()), 1);
    EXPECT_NE(cert.KeyPEM().find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
    EXPECT_NE(cert.ChainPEM().find("-----BEGIN CERTIFICATE-----"), std::string::npos);
  }
}

TEST_F(TLSConfigTest, FailuresSayWhatWentWrong) {
  const std::string wrap = "failed to populate client certificate: ";
  const std::string invalid = kInvalidPassword.Message();
  struct Case {
    const char* name;
    ConfigOptions options;
    std::string want;
  } cases[] = {
      {"unused password",
       {.ClientCert = Read("client.pem"), .ClientKey = Read("client-pkcs1.key"), .Password = "x"},
       wrap + "failed to parse key: " + kUnusedPassword.Message()},
      {"wrong PKCS#8 password",
       {.ClientCert = Read("client.pem"),
        .ClientKey = Read("client-pkcs8-enc.pem"),
        .Password = "wrong"},
       wrap + "failed to parse key: failed to parse encrypted private key: " + invalid},
      {"wrong PKCS#12 password",
       {.ClientCert = Read("client.p12"), .Password = "wrong"},
       wrap + "failed to parse certificates: failed to parse PEM blocks: " + invalid},
      {"PKCS#12 that is not one",
       {.ClientCert = "no container", .Password = "x"},
       wrap + "failed to parse certificates: failed to parse certificates (with password "
              "provided), perhaps the type/format is invalid, unsupported or unencrypted"},
      {"key of another pair",
       {.ClientCert = Read("client.pem"), .ClientKey = Read("stranger.key")},
       wrap + "private key does not match public key"},
      {"key file that begins with a certificate",
       {.ClientCert = Read("client.pem"), .ClientKey = Read("ca.pem") + Read("client-pkcs8.key")},
       wrap + "failed to parse key: failed to parse private key (with no password provided), "
              "perhaps the type/format is invalid, unsupported or encrypted"},
      {"certificate file without certificates",
       {.ClientCert = Read("client-pkcs8.key"), .ClientKey = Read("client-pkcs8.key")},
       wrap + "failed to parse certificates: failed to parse certificates (with no password "
              "provided), perhaps the type/format is invalid, unsupported or encrypted"},
      {"encrypted key without its password",
       {.ClientCert = Read("client.pem"), .ClientKey = Read("client-pkcs8-enc.pem")},
       wrap + "failed to parse key: failed to parse private key (with no password provided), "
              "perhaps the type/format is invalid, unsupported or encrypted"},
      {"root CAs without a certificate",
       {.RootCAs = "not PEM"},
       "failed to populate root certificate authorities: failed to parse certificates (with no "
       "password provided), perhaps the type/format is invalid, unsupported or encrypted"},
      {"client CAs without a certificate",
       {.ClientAuth = 4, .ClientCAs = "not PEM"},
       wrap + "failed to parse certificates (with no password provided), perhaps the "
              "type/format is invalid, unsupported or encrypted"},
  };
  for (const Case& c : cases) {
    base::Result<Config> cfg = NewConfig(c.options);
    ASSERT_FALSE(cfg.ok()) << c.name;
    EXPECT_EQ(cfg.error().Message(), c.want) << c.name;
  }
  base::Result<Config> bad = NewConfig(cases[1].options);
  EXPECT_TRUE(base::Is(bad.error(), kInvalidPassword));
  base::Result<Config> unreadable = NewConfig(cases[3].options);
  const auto* parse = base::As<ParseCertKeyError>(unreadable.error());
  ASSERT_NE(parse, nullptr);
  EXPECT_EQ(parse->what, "certificates");
  EXPECT_TRUE(parse->password);
}

TEST_F(TLSConfigTest, PassThroughAndTrustSettings) {
  ConfigOptions o;
  o.ClientCert = Read("client.pem");
  o.ClientKey = Read("client-pkcs1.key");
  o.Password = "unused";
  o.IgnoreUnusedPassword = true;
  o.RootCAs = Read("ca.pem") + Read("other-ca.pem");
  o.ClientAuth = 4;
  o.ClientCAs = Read("ca.pem");
  o.CipherSuites = {0xc02b};
  o.MinVersion = VersionTLS12;
  base::Result<Config> cfg = NewConfig(o);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_EQ(cfg->Certificates.size(), 1u);
  ASSERT_TRUE(cfg->RootCAs);
  ASSERT_GE(cfg->RootCAs->certs.size(), 2u);
  // The system's roots come first, the given ones last.
  EXPECT_EQ(cfg->RootCAs->certs.size() - 2,
            NewConfig({.RootCAs = Read("ca.pem")})->RootCAs->certs.size() - 1);
  // The PEM form carries every certificate, the given ones last.
  const std::string pem = cfg->RootCAs->PEM();
  size_t blocks = 0;
  for (size_t at = pem.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
       at = pem.find("-----BEGIN CERTIFICATE-----", at + 1)) {
    ++blocks;
  }
  EXPECT_EQ(blocks, cfg->RootCAs->certs.size());
  EXPECT_EQ(pem.substr(pem.size() - Read("other-ca.pem").size()), Read("other-ca.pem"));
  ASSERT_TRUE(cfg->ClientCAs);
  EXPECT_EQ(cfg->ClientCAs->certs.size(), 1u);
  EXPECT_EQ(cfg->ClientAuth, 4);
  EXPECT_EQ(cfg->CipherSuites, std::vector<uint16_t>{0xc02b});
  EXPECT_EQ(cfg->MinVersion, VersionTLS12);
  EXPECT_FALSE(cfg->InsecureSkipVerify);

  // Without verification the roots are not even read.
  base::Result<Config> skip = NewConfig({.RootCAs = "not PEM", .NoSSLVerify = true});
  ASSERT_TRUE(skip.ok()) << skip.error().Message();
  EXPECT_TRUE(skip->InsecureSkipVerify);
  EXPECT_FALSE(skip->RootCAs);
  // Client CAs only count with a client-authentication policy.
  base::Result<Config> no_policy = NewConfig({.ClientCAs = "not PEM"});
  ASSERT_TRUE(no_policy.ok());
  EXPECT_FALSE(no_policy->ClientCAs);
}

}  // namespace
}  // namespace toolkit::tls
