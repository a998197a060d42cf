#pragma once

#include <sys/types.h>

#include <string>

namespace hd_testing {

// Certificates and keys made for one test run with the openssl command in a
// fresh temporary directory, removed again on destruction: a CA, a server
// certificate for 127.0.0.1 and localhost, a client certificate in several
// key containers, and a second CA that signs nothing the others trust.
class TLSMaterial {
 public:
  // The password of every encrypted container.
  static constexpr const char* kPassword = "s3cret-Pass";

  TLSMaterial();
  // Removes the directory in the process that made it only: a forked child
  // that exits normally leaves its parent's files alone.
  ~TLSMaterial();
  // One set for the whole test program, made on first use and removed when
  // the program exits; for tests that share the slow generation.
  static const TLSMaterial& Shared();
  TLSMaterial(const TLSMaterial&) = delete;
  TLSMaterial& operator=(const TLSMaterial&) = delete;

  // False, with the failing command in error(), when generation failed.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // Paths of the files, by name: "ca.pem", "server.pem", "server.key",
  // "other-ca.pem" (an unrelated CA), "other-server.pem"/"other-server.key"
  // (signed by it), "misnamed-server.pem"/"misnamed-server.key" (signed by
  // the CA for misnamed.invalid alone), "client.pem" (CN "tools-client"), "client-pkcs1.key",
  // "client-pkcs8.key", "client-pkcs8-enc.pem", "client-pkcs8-enc.der",
  // "client.p12" (certificate and key), "client-ec.pem"/"client-ec.key"
  // (SEC 1), "client-ed25519.pem"/"client-ed25519.key", "stranger.key" (a key
  // that belongs to no certificate).
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // The contents of one of them.
  std::string Read(const std::string& name) const;

 private:
  bool Run(const std::string& command);

  std::string dir_;
  std::string error_;
  pid_t owner_;
};

}  // namespace hd_testing
