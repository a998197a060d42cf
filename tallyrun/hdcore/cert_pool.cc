#include "hdcore/cert_pool.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

namespace hdcore {

bool CertPool::AppendCertsFromPEM(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!in) return false;
  bool any = false;
  while (true) {
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr), &X509_free);
    if (!cert) break;
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
    if (!out || PEM_write_bio_X509(out.get(), cert.get()) != 1) continue;
    char* data = nullptr;
    const long len = BIO_get_mem_data(out.get(), &data);
    pems.emplace_back(data, static_cast<size_t>(len));
    any = true;
  }
  ERR_clear_error();
  return any;
}

}  // namespace hdcore
