#pragma once

// TLS client configuration built from certificate and key material held in
// memory: PEM files, an encrypted PKCS#8 key, or one encrypted PKCS#12
// container, plus the authorities to trust.

#include <openssl/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace toolkit::tls {

// TLS protocol versions as they travel on the wire.
inline constexpr uint16_t VersionTLS10 = 0x0301;
inline constexpr uint16_t VersionTLS11 = 0x0302;
inline constexpr uint16_t VersionTLS12 = 0x0303;
inline constexpr uint16_t VersionTLS13 = 0x0304;

// A set of trusted certificates (DER).
struct CertPool {
  std::vector<std::string> certs;

  // The certificates as PEM, for consumers that take text.
  std::string PEM() const;
};

// One client certificate: its chain as DER blocks, leaf first, and its key.
struct Certificate {
  std::vector<std::string> chain;
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> leaf;

  // The chain and the key as unencrypted PEM, for consumers that take text.
  std::string ChainPEM() const;
  std::string KeyPEM() const;
};

// Checks the peer's certificates (DER, leaf first) after the usual
// verification; an error ends the handshake.
using VerifyPeerFn = std::function<base::Error(const std::vector<std::string>& raw_certs)>;

struct Config {
  std::vector<uint16_t> CipherSuites;  // IANA ids; TLS 1.2 and below
  int ClientAuth = 0;
  bool InsecureSkipVerify = false;
  uint16_t MinVersion = 0;  // 0: the library's default
  VerifyPeerFn VerifyPeerCertificate;
  std::vector<Certificate> Certificates;  // at most one
  std::shared_ptr<const CertPool> ClientCAs;
  // None: the system's roots. Otherwise the whole trust store (the system's
  // roots are copied in when it is built).
  std::shared_ptr<const CertPool> RootCAs;
};

struct ConfigOptions {
  // PEM blocks, or an encrypted PKCS#12 container when Password is set and
  // ClientKey is empty.
  std::string ClientCert;
  // PEM, or an encrypted PKCS#8 key (PEM or DER) when Password is set.
  std::string ClientKey;
  std::string Password;
  bool IgnoreUnusedPassword = false;
  int ClientAuth = 0;
  std::string ClientCAs;  // PEM; loaded only with a non-zero ClientAuth
  std::string RootCAs;    // PEM, trusted besides the system's roots
  bool NoSSLVerify = false;
  std::vector<uint16_t> CipherSuites;
  uint16_t MinVersion = 0;
  VerifyPeerFn VerifyPeerCertificate;

  base::Error Validate() const;
};

// "failed to parse <what> (with[ no] password provided), perhaps the
// type/format is invalid, unsupported or [un]encrypted"
class ParseCertKeyError : public base::ErrorInfo {
 public:
  ParseCertKeyError(std::string what, bool password) : what(std::move(what)), password(password) {}
  std::string Message() const override;

  std::string what;  // "certificates" or "private key"
  bool password;
};

extern const base::Error kKeyMismatch;      // "private key does not match public key"
extern const base::Error kInvalidPassword;  // "invalid password, input data or an unsupported ..."
extern const base::Error
    kUnusedPassword;  // "a cert/key password was provided but hasn't been used..."

base::Result<Config> NewConfig(const ConfigOptions& options);

}  // namespace toolkit::tls
