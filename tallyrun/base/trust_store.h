#pragma once

// Where the program's TLS connections take the certificates they trust, for
// the REST client as for the KV and query connections, so that a private CA
// named in SSL_CERT_FILE counts for both.

#include <string>
#include <vector>

#include "base/env_variable.h"
#include "base/result.h"

namespace base {

inline constexpr char kEnvCertFile[] = "SSL_CERT_FILE";
inline constexpr char kEnvCertDir[] = "SSL_CERT_DIR";
// Those two, with what each sets.
const std::vector<EnvVariable>& TrustStoreVariables();

struct TrustStore {
  std::string file;  // the bundle that was read
  std::string pem;   // its text, then that of each file of SSL_CERT_DIR
};

// The certificates the system trusts: the file named by SSL_CERT_FILE, or
// else the platform's bundle, followed by every file of the directories
// (":"-separated) named by SSL_CERT_DIR. The PEM text is returned as read;
// the caller parses it. A bundle that cannot be read: "open <file>: cannot
// read the system certificate file".
Result<TrustStore> ReadSystemTrustStore();

}  // namespace base
