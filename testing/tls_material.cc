#include "testing/tls_material.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace hd_testing {

TLSMaterial::TLSMaterial() : owner_(getpid()) {
  char tmpl[] = "/tmp/hd_tls_XXXXXX";
  if (!mkdtemp(tmpl)) {
    error_ = "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  const std::string pw = std::string("pass:") + kPassword;
  const char* ext = "-extfile <(printf 'subjectAltName=DNS:localhost,IP:127.0.0.1')";
  const std::string steps[] = {
      // Two authorities; only the first is trusted by the tests.
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
      " -subj /CN=test-ca -keyout ca.key -out ca.pem",
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
      " -subj /CN=other-ca -keyout other-ca.key -out other-ca.pem",
      // Servers for 127.0.0.1 and localhost, one under each authority.
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost"
      " -keyout server.key -out server.csr",
      std::string("openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
                  " -days 2 -out server.pem ") +
          ext,
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost"
      " -keyout other-server.key -out other-server.csr",
      std::string("openssl x509 -req -in other-server.csr -CA other-ca.pem -CAkey other-ca.key"
                  " -CAcreateserial -days 2 -out other-server.pem ") +
          ext,
      // A server the trusted authority signed for another name only.
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
      " -subj /CN=misnamed.invalid -keyout misnamed-server.key -out misnamed-server.csr",
      "openssl x509 -req -in misnamed-server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
      " -days 2 -out misnamed-server.pem"
      " -extfile <(printf 'subjectAltName=DNS:misnamed.invalid')",
      // The RSA client and its key in every container.
      "openssl genrsa -traditional -out client-pkcs1.key 2048",
      "openssl req -new -key client-pkcs1.key -subj /CN=tools-client -out client.csr",
      "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
      " -out client.pem",
      "openssl pkcs8 -topk8 -nocrypt -in client-pkcs1.key -out client-pkcs8.key",
      "openssl pkcs8 -topk8 -v2 aes-256-cbc -in client-pkcs1.key -passout " + pw +
          " -out client-pkcs8-enc.pem",
      "openssl pkcs8 -topk8 -v2 aes-256-cbc -in client-pkcs1.key -passout " + pw +
          " -outform DER -out client-pkcs8-enc.der",
      "openssl pkcs12 -export -inkey client-pkcs1.key -in client.pem -certfile ca.pem -passout " +
          pw + " -out client.p12",
      // Elliptic-curve (SEC 1) and Ed25519 clients.
      "openssl ecparam -name prime256v1 -genkey -noout -out client-ec.key",
      "openssl req -new -x509 -key client-ec.key -subj /CN=ec-client -days 2 -out client-ec.pem",
      "openssl genpkey -algorithm ed25519 -out client-ed25519.key",
      "openssl req -new -x509 -key client-ed25519.key -subj /CN=ed-client -days 2"
      " -out client-ed25519.pem",
      "openssl genrsa -out stranger.key 2048",
  };
  for (const std::string& step : steps) {
    if (!Run(step)) return;
  }
}

TLSMaterial::~TLSMaterial() {
  if (dir_.empty() || getpid() != owner_) return;
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

const TLSMaterial& TLSMaterial::Shared() {
  // An object, not a leaked pointer: the leaked ones left their directory
  // in /tmp after every run.
  static const TLSMaterial material;
  return material;
}

bool TLSMaterial::Run(const std::string& command) {
  const std::string line = "cd '" + dir_ + "' && " + command + " >/dev/null 2>&1";
  const std::string shell = "bash -c \"" + line + "\"";
  if (std::system(shell.c_str()) == 0) return true;
  error_ = "failed: " + command;
  return false;
}

std::string TLSMaterial::Read(const std::string& name) const {
  std::ifstream in(Path(name), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace hd_testing
