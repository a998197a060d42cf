#include "toolkit/tls.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstring>
#include <optional>

#include "base/trust_store.h"

namespace toolkit::tls {

const base::Error kKeyMismatch = base::New("private key does not match public key");
const base::Error kInvalidPassword =
    base::New("invalid password, input data or an unsupported public/private key format/type");
const base::Error kUnusedPassword = base::New(
    "a cert/key password was provided but hasn't been used, either the cert/key is unencrypted, "
    "or is an unsupported format");

std::string ParseCertKeyError::Message() const {
  return "failed to parse " + what + " (with " +
         (password ? "password provided" : "no password provided") +
         "), perhaps the type/format is invalid, unsupported or " + (password ? "un" : "") +
         "encrypted";
}

namespace {

struct Block {
  std::string type;
  std::string der;
};

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

BioPtr MemBio(const std::string& data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())), &BIO_free);
}

// The next PEM block of `bio`, skipping text before it.
std::optional<Block> NextBlock(BIO* bio) {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  Block b{name, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return b;
}

std::vector<Block> ParseUnencryptedBlocks(const std::string& bytes) {
  std::vector<Block> out;
  BioPtr bio = MemBio(bytes);
  while (std::optional<Block> b = NextBlock(bio.get())) out.push_back(std::move(*b));
  return out;
}

std::optional<Block> FirstBlock(const std::string& bytes) {
  BioPtr bio = MemBio(bytes);
  return NextBlock(bio.get());
}

std::string DerOf(X509* cert) {
  unsigned char* out = nullptr;
  const int n = i2d_X509(cert, &out);
  if (n <= 0) return std::string();
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

std::string PKCS8Of(EVP_PKEY* key) {
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> p8(
      EVP_PKEY2PKCS8(key), &PKCS8_PRIV_KEY_INFO_free);
  if (!p8) return std::string();
  unsigned char* out = nullptr;
  const int n = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &out);
  if (n <= 0) return std::string();
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

// The container's certificates as "CERTIFICATE" blocks (leaf first) and its
// key as a "PRIVATE KEY" block. A wrong password gives kInvalidPassword; data
// that is no container gives no blocks and no error.
base::Result<std::vector<Block>> ParseEncryptedPKCS12Blocks(const std::string& bytes,
                                                            const std::string& password) {
  BioPtr bio = MemBio(bytes);
  std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(d2i_PKCS12_bio(bio.get(), nullptr),
                                                      &PKCS12_free);
  if (!p12) {
    ERR_clear_error();
    return std::vector<Block>{};
  }
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* ca = nullptr;
  if (PKCS12_parse(p12.get(), password.c_str(), &key, &cert, &ca) != 1) {
    // The container was recognised: the password or its algorithms are at
    // fault.
    ERR_clear_error();
    return kInvalidPassword;
  }
  std::vector<Block> out;
  if (key) out.push_back({"PRIVATE KEY", PKCS8Of(key)});
  if (cert) out.push_back({"CERTIFICATE", DerOf(cert)});
  for (int i = 0; ca && i < sk_X509_num(ca); ++i) {
    out.push_back({"CERTIFICATE", DerOf(sk_X509_value(ca, i))});
  }
  EVP_PKEY_free(key);
  X509_free(cert);
  sk_X509_pop_free(ca, X509_free);
  return out;
}

std::shared_ptr<EVP_PKEY> Own(EVP_PKEY* key) {
  return key ? std::shared_ptr<EVP_PKEY>(key, &EVP_PKEY_free) : nullptr;
}

EVP_PKEY* DecodeTypeSpecific(const std::string& der, const char* keytype) {
  EVP_PKEY* key = nullptr;
  OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(&key, "DER", "type-specific", keytype,
                                                         EVP_PKEY_KEYPAIR, nullptr, nullptr);
  if (!dctx) return nullptr;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  size_t len = der.size();
  if (OSSL_DECODER_from_data(dctx, &p, &len) != 1) key = nullptr;
  OSSL_DECODER_CTX_free(dctx);
  return key;
}

// PKCS#1 RSA, then PKCS#8 of any type, then SEC 1 elliptic curve.
std::shared_ptr<EVP_PKEY> ParseUnencryptedPrivateKey(const std::string& der) {
  std::shared_ptr<EVP_PKEY> key = Own(DecodeTypeSpecific(der, "RSA"));
  if (!key) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> p8(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())),
        &PKCS8_PRIV_KEY_INFO_free);
    if (p8) key = Own(EVP_PKCS82PKEY(p8.get()));
  }
  if (!key) key = Own(DecodeTypeSpecific(der, "EC"));
  ERR_clear_error();
  return key;
}

// An encrypted PKCS#8 key, PEM or DER. Once the data is recognised as one,
// any failure is the password's (or an algorithm we lack); DER that is not
// one is an error too. PEM of another kind gives no key and no error.
base::Result<std::shared_ptr<EVP_PKEY>> ParseEncryptedPKCS8Key(const std::string& data,
                                                               const std::string& password) {
  std::optional<Block> block = FirstBlock(data);
  const std::string& der = block ? block->der : data;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509_SIG, decltype(&X509_SIG_free)> sig(
      d2i_X509_SIG(nullptr, &p, static_cast<long>(der.size())), &X509_SIG_free);
  if (!sig) {
    ERR_clear_error();
    if (!block) return kInvalidPassword;
    return std::shared_ptr<EVP_PKEY>();
  }
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> p8(
      PKCS8_decrypt(sig.get(), password.data(), static_cast<int>(password.size())),
      &PKCS8_PRIV_KEY_INFO_free);
  std::shared_ptr<EVP_PKEY> key = p8 ? Own(EVP_PKCS82PKEY(p8.get())) : nullptr;
  ERR_clear_error();
  if (!key) return kInvalidPassword;
  return key;
}

bool SameBN(EVP_PKEY* a, EVP_PKEY* b, const char* param) {
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  const bool ok = EVP_PKEY_get_bn_param(a, param, &x) == 1 &&
                  EVP_PKEY_get_bn_param(b, param, &y) == 1 && BN_cmp(x, y) == 0;
  BN_free(x);
  BN_free(y);
  ERR_clear_error();
  return ok;
}

// RSA by modulus, ECDSA by point, Ed25519 by public half; other types pass.
bool KeysMatch(X509* leaf, EVP_PKEY* key) {
  if (!key) return true;
  EVP_PKEY* pub = X509_get0_pubkey(leaf);
  const int type = EVP_PKEY_get_base_id(key);
  switch (type) {
    case EVP_PKEY_RSA:
      return pub && EVP_PKEY_get_base_id(pub) == EVP_PKEY_RSA &&
             SameBN(pub, key, OSSL_PKEY_PARAM_RSA_N);
    case EVP_PKEY_EC:
      return pub && EVP_PKEY_get_base_id(pub) == EVP_PKEY_EC &&
             SameBN(pub, key, OSSL_PKEY_PARAM_EC_PUB_X) &&
             SameBN(pub, key, OSSL_PKEY_PARAM_EC_PUB_Y);
    case EVP_PKEY_ED25519: {
      if (!pub || EVP_PKEY_get_base_id(pub) != EVP_PKEY_ED25519) return false;
      unsigned char a[32], b[32];
      size_t alen = sizeof(a), blen = sizeof(b);
      const bool ok = EVP_PKEY_get_raw_public_key(pub, a, &alen) == 1 &&
                      EVP_PKEY_get_raw_public_key(key, b, &blen) == 1 && alen == 32 && blen == 32 &&
                      std::memcmp(a, b, 32) == 0;
      ERR_clear_error();
      return ok;
    }
    default:
      return true;
  }
}

class Builder {
 public:
  explicit Builder(const ConfigOptions& o) : o_(o), p_(!o.Password.empty()) {}

  base::Error PopulateClientCert(Config* cfg) {
    if (o_.ClientCert.empty()) return base::Error();
    base::Result<std::vector<std::string>> chain = parseCerts();
    if (!chain.ok()) return base::Wrap(chain.error(), "failed to parse certificates");
    const std::string& first = chain->front();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(first.data());
    std::shared_ptr<X509> leaf(d2i_X509(nullptr, &p, static_cast<long>(first.size())), &X509_free);
    if (!leaf) {
      ERR_clear_error();
      return base::Wrap(base::New("x509: malformed certificate"),
                        "failed to parse leaf certificate");
    }
    base::Result<std::shared_ptr<EVP_PKEY>> key = parseKey();
    if (!key.ok()) return base::Wrap(key.error(), "failed to parse key");
    if (!*key) return kInvalidPassword;
    if (!KeysMatch(leaf.get(), key->get())) return kKeyMismatch;
    cfg->Certificates = {Certificate{std::move(*chain), std::move(*key), std::move(leaf)}};
    return base::Error();
  }

 private:
  base::Result<std::vector<std::string>> parseCerts() {
    std::vector<Block> blocks;
    if (!p_ || !o_.ClientKey.empty()) {
      blocks = ParseUnencryptedBlocks(o_.ClientCert);
    } else {
      base::Result<std::vector<Block>> b = ParseEncryptedPKCS12Blocks(o_.ClientCert, o_.Password);
      if (!b.ok()) return base::Wrap(b.error(), "failed to parse PEM blocks");
      blocks = std::move(*b);
    }
    std::vector<std::string> chain;
    for (Block& b : blocks) {
      if (b.type.find("CERTIFICATE") != std::string::npos) chain.push_back(std::move(b.der));
    }
    if (chain.empty()) return base::Make<ParseCertKeyError>("certificates", p_);
    return chain;
  }

  base::Result<std::shared_ptr<EVP_PKEY>> parseKey() {
    const std::string& data = o_.ClientKey.empty() ? o_.ClientCert : o_.ClientKey;
    base::Result<std::shared_ptr<EVP_PKEY>> encrypted = parseEncryptedKey(data);
    if (!encrypted.ok()) {
      return base::Wrap(encrypted.error(), "failed to parse encrypted private key");
    }
    if (*encrypted) return encrypted;
    if (p_ && !o_.IgnoreUnusedPassword) return kUnusedPassword;
    std::optional<Block> block = FirstBlock(data);
    if (block && block->type.find("ENCRYPTED") == std::string::npos &&
        block->type.find("PRIVATE KEY") != std::string::npos) {
      return ParseUnencryptedPrivateKey(block->der);
    }
    return base::Make<ParseCertKeyError>("private key", p_);
  }

  base::Result<std::shared_ptr<EVP_PKEY>> parseEncryptedKey(const std::string& data) {
    if (!p_) return std::shared_ptr<EVP_PKEY>();
    if (!o_.ClientKey.empty()) return ParseEncryptedPKCS8Key(data, o_.Password);
    base::Result<std::vector<Block>> blocks = ParseEncryptedPKCS12Blocks(data, o_.Password);
    if (!blocks.ok()) return base::Wrap(blocks.error(), "failed to parse PKCS#12 PEM blocks");
    for (const Block& b : *blocks) {
      if (b.type.find("PRIVATE KEY") != std::string::npos) {
        return ParseUnencryptedPrivateKey(b.der);
      }
    }
    return std::shared_ptr<EVP_PKEY>();
  }

  const ConfigOptions& o_;
  const bool p_;
};

std::vector<std::string> PEMCertificates(const std::string& pem) {
  std::vector<std::string> out;
  for (Block& b : ParseUnencryptedBlocks(pem)) {
    if (b.type != "CERTIFICATE") continue;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(b.der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(b.der.size()));
    if (!cert) {
      ERR_clear_error();
      continue;
    }
    X509_free(cert);
    out.push_back(std::move(b.der));
  }
  return out;
}

// The store the KV and query connections trust too; empty when unreadable.
std::vector<std::string> SystemRoots() {
  base::Result<base::TrustStore> store = base::ReadSystemTrustStore();
  return store.ok() ? PEMCertificates(store->pem) : std::vector<std::string>();
}

std::string ToPEM(const std::string& type, const std::string& der) {
  BioPtr bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio(bio.get(), type.c_str(), "", reinterpret_cast<const unsigned char*>(der.data()),
                static_cast<long>(der.size()));
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

std::string CertPool::PEM() const {
  std::string out;
  for (const std::string& der : certs) out += ToPEM("CERTIFICATE", der);
  return out;
}

std::string Certificate::ChainPEM() const {
  std::string out;
  for (const std::string& der : chain) out += ToPEM("CERTIFICATE", der);
  return out;
}

std::string Certificate::KeyPEM() const {
  return key ? ToPEM("PRIVATE KEY", PKCS8Of(key.get())) : "";
}

base::Error ConfigOptions::Validate() const {
  const bool c = !ClientCert.empty(), k = !ClientKey.empty(), p = !Password.empty();
  if (p && !c && !k) return base::New("password provided without a client cert/key");
  if (k && !c) return base::New("client key provided without a certificate");
  if (c && !k && !p) {
    return base::New(
        "client cert/key file provided without a password; expect an encrypted PKCS#12 file");
  }
  return base::Error();
}

base::Result<Config> NewConfig(const ConfigOptions& options) {
  if (base::Error err = options.Validate()) return err;
  Config cfg;
  cfg.CipherSuites = options.CipherSuites;
  cfg.ClientAuth = options.ClientAuth;
  cfg.InsecureSkipVerify = options.NoSSLVerify;
  cfg.MinVersion = options.MinVersion;
  cfg.VerifyPeerCertificate = options.VerifyPeerCertificate;

  Builder builder(options);
  if (base::Error err = builder.PopulateClientCert(&cfg)) {
    return base::Wrap(err, "failed to populate client certificate");
  }
  if (options.ClientAuth != 0 && !options.ClientCAs.empty()) {
    auto pool = std::make_shared<CertPool>();
    pool->certs = PEMCertificates(options.ClientCAs);
    if (pool->certs.empty()) {
      return base::Wrap(base::Make<ParseCertKeyError>("certificates", false),
                        "failed to populate client certificate");
    }
    cfg.ClientCAs = std::move(pool);
  }
  if (!options.RootCAs.empty() && !options.NoSSLVerify) {
    auto pool = std::make_shared<CertPool>();
    pool->certs = SystemRoots();
    const std::vector<std::string> added = PEMCertificates(options.RootCAs);
    if (added.empty()) {
      return base::Wrap(base::Make<ParseCertKeyError>("certificates", false),
                        "failed to populate root certificate authorities");
    }
    pool->certs.insert(pool->certs.end(), added.begin(), added.end());
    cfg.RootCAs = std::move(pool);
  }
  return cfg;
}

}  // namespace toolkit::tls
