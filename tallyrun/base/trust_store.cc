#include "base/trust_store.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <unordered_set>

namespace base {
namespace {

namespace fs = std::filesystem;

// The platform bundles, Debian's and Red Hat's, as the TLS library looks.
constexpr const char* kBundles[] = {"/etc/ssl/certs/ca-certificates.crt",
                                    "/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/cert.pem"};

const char* Setting(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  *out += text.str();
  // Files are joined: a last line without its end must not run into the next.
  if (!out->empty() && out->back() != '\n') *out += '\n';
  return true;
}

}  // namespace

const std::vector<EnvVariable>& TrustStoreVariables() {
  static const std::vector<EnvVariable> variables = {
      {kEnvCertFile,
       "A PEM file of the certificate authorities to trust in place of the system's bundle, "
       "for the connections to the cluster manager, the data service and the query service "
       "alike."},
      {kEnvCertDir,
       "Directories, separated by \":\", whose PEM files hold more certificate authorities "
       "to trust, for the same connections."},
  };
  return variables;
}

Result<TrustStore> ReadSystemTrustStore() {
  TrustStore store;
  if (const char* file = Setting(kEnvCertFile)) {
    store.file = file;
  } else {
    store.file = kBundles[0];
    for (const char* bundle : kBundles) {
      std::error_code ec;
      if (fs::is_regular_file(bundle, ec)) {
        store.file = bundle;
        break;
      }
    }
  }
  if (!ReadFile(store.file, &store.pem)) {
    return Errorf("open {}: cannot read the system certificate file", store.file);
  }
  // A certificate directory such as /etc/ssl/certs holds the bundle and a
  // hash link beside each file: each file is read once.
  std::unordered_set<std::string> read;
  const auto first_time = [&read](const fs::path& path) {
    std::error_code ec;
    const fs::path real = fs::canonical(path, ec);
    return read.insert(ec ? path.string() : real.string()).second;
  };
  first_time(store.file);
  if (const char* dirs = Setting(kEnvCertDir)) {
    std::string_view rest(dirs);
    while (!rest.empty()) {
      const size_t colon = rest.find(':');
      const std::string dir(rest.substr(0, colon));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      std::error_code ec;
      for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind;
        if (it->is_regular_file(kind) && first_time(it->path())) {
          ReadFile(it->path().string(), &store.pem);
        }
      }
    }
  }
  return store;
}

}  // namespace base
