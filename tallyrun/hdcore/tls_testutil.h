#pragma once

#include <cstdlib>
#include <string>

#include <unistd.h>

namespace hdcore {

// A throw-away CA with a server certificate for 127.0.0.1, localhost and
// collector.invalid (a name only a proxy reaches), and a client
// certificate, made with the openssl command line in a temp dir.
class TlsMaterial {
 public:
  TlsMaterial() {
    char tmpl[] = "/tmp/hdcore-tls-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    const std::string d = dir_;
    const std::string cmd =
        "cd " + d +
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2"
        " -subj /CN=hdcore-test-ca"
        " && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:collector.invalid\\n' > san.ext"
        " && openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr"
        " -subj /CN=localhost"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
        " -out server.pem -days 2 -extfile san.ext"
        " && openssl req -newkey rsa:2048 -nodes -keyout client.key -out client.csr"
        " -subj /CN=hdcore-client"
        " && openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
        " -out client.pem -days 2"
        " && printf 'not a certificate\\n' > junk.pem) >/dev/null 2>&1";
    ok_ = std::system(("(" + cmd).c_str()) == 0;
  }
  ~TlsMaterial() {
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }

  bool ok() const { return ok_; }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
  bool ok_ = false;
};

}  // namespace hdcore
