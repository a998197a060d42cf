#include "hdcore/scram/scram.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <vector>

#include "base/crypto/base64.h"
#include "base/strconv.h"
#include "base/text.h"

namespace hdcore::scram {
namespace {

const EVP_MD* Md(Hash h) {
  switch (h) {
    case Hash::kSHA1:
      return EVP_sha1();
    case Hash::kSHA256:
      return EVP_sha256();
    case Hash::kSHA512:
      return EVP_sha512();
  }
  return EVP_sha1();
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t i = s.find(sep, start);
    out.push_back(s.substr(start, i == std::string_view::npos ? i : i - start));
    if (i == std::string_view::npos) return out;
    start = i + 1;
  }
}

std::string EscapeUser(std::string_view user) {
  std::string out;
  for (char c : user) {
    if (c == '=') {
      out += "=3D";
    } else if (c == ',') {
      out += "=2C";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

Client::Client(Hash hash, std::string user, std::string pass)
    : hash_(hash), user_(std::move(user)), pass_(std::move(pass)) {
  out_.reserve(256);
  auth_msg_.reserve(256);
}

bool Client::Step(std::string_view in) {
  out_.clear();
  if (step_ > 2 || err_) return false;
  ++step_;
  switch (step_) {
    case 1:
      err_ = Step1();
      break;
    case 2:
      err_ = Step2(in);
      break;
    case 3:
      err_ = Step3(in);
      break;
  }
  return step_ < 3 && !err_;
}

std::string Client::Hmac(std::string_view key, std::string_view data) const {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(Md(hash_), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  return std::string(reinterpret_cast<char*>(mac), len);
}

std::string Client::Digest(std::string_view data) const {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, Md(hash_), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

// Hi() of RFC 5802 is PBKDF2 with HMAC and an output of one hash length.
std::string Client::SaltPassword(std::string_view salt, int iterations) const {
  std::string out(EVP_MD_get_size(Md(hash_)), '\0');
  PKCS5_PBKDF2_HMAC(pass_.data(), static_cast<int>(pass_.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), iterations, Md(hash_),
                    static_cast<int>(out.size()), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

base::Error Client::Step1() {
  if (client_nonce_.empty()) {
    unsigned char raw[6];
    if (RAND_bytes(raw, sizeof(raw)) != 1) {
      return base::New(
          "cannot read random SCRAM-SHA-1 nonce from operating system: RAND_bytes failed");
    }
    client_nonce_ = base::Base64Encode(std::string_view(reinterpret_cast<char*>(raw), sizeof(raw)));
  }
  auth_msg_ = "n=" + EscapeUser(user_) + ",r=" + client_nonce_;
  out_ = "n,," + auth_msg_;
  return base::Error();
}

base::Error Client::Step2(std::string_view in) {
  auth_msg_ += ',';
  auth_msg_ += in;
  const auto fields = Split(in, ',');
  if (fields.size() != 3) {
    return base::Errorf("expected 3 fields in first SCRAM-SHA-1 server message, got {}: {}",
                        fields.size(), base::Quote(in));
  }
  if (!fields[0].starts_with("r=")) {
    return base::Errorf("server sent an invalid SCRAM-SHA-1 nonce: {}", base::Quote(fields[0]));
  }
  if (!fields[1].starts_with("s=")) {
    return base::Errorf("server sent an invalid SCRAM-SHA-1 salt: {}", base::Quote(fields[1]));
  }
  if (!fields[2].starts_with("i=")) {
    return base::Errorf("server sent an invalid SCRAM-SHA-1 iteration count: {}",
                        base::Quote(fields[2]));
  }
  server_nonce_ = std::string(fields[0].substr(2));
  if (!server_nonce_.starts_with(client_nonce_)) {
    return base::Errorf("server SCRAM-SHA-1 nonce is not prefixed by client nonce: got {}, want {}",
                        base::Quote(server_nonce_), base::Quote(client_nonce_) + "+\"...\"");
  }
  auto salt = base::Base64Decode(fields[1].substr(2));
  if (!salt.ok()) {
    return base::Errorf("cannot decode SCRAM-SHA-1 salt sent by server: {}",
                        base::Quote(fields[1]));
  }
  const std::string_view count = fields[2].substr(2);
  const auto parsed = base::ParseInt(count, 10);
  if (!parsed.ok()) {
    return base::Errorf("server sent an invalid SCRAM-SHA-1 iteration count: {}",
                        base::Quote(fields[2]));
  }
  const int64_t iterations = *parsed;
  if (iterations < kMinIterations || iterations > kMaxIterations) {
    return base::Errorf(
        "server sent an unacceptable SCRAM-SHA-1 iteration count {}: it must be from {} to {}",
        iterations, kMinIterations, kMaxIterations);
  }
  salted_pass_ = SaltPassword(*salt, static_cast<int>(iterations));
  auth_msg_ += ",c=biws,r=" + server_nonce_;

  const std::string client_key = Hmac(salted_pass_, "Client Key");
  const std::string stored_key = Digest(client_key);
  const std::string signature = Hmac(stored_key, auth_msg_);
  std::string proof = client_key;
  for (size_t i = 0; i < proof.size(); ++i) proof[i] ^= signature[i];
  out_ = "c=biws,r=" + server_nonce_ + ",p=" + base::Base64Encode(proof);
  return base::Error();
}

base::Error Client::Step3(std::string_view in) {
  const auto fields = Split(in, ',');
  if (fields.size() == 1 && fields[0].starts_with("e=")) {
    return base::Errorf("SCRAM-SHA-1 authentication error: {}", fields[0].substr(2));
  }
  if (fields.size() == 1 && fields[0].starts_with("v=")) {
    const std::string server_key = Hmac(salted_pass_, "Server Key");
    const std::string expected = base::Base64Encode(Hmac(server_key, auth_msg_));
    const std::string_view got = fields[0].substr(2);
    if (got != expected) {
      return base::Errorf("cannot authenticate SCRAM-SHA-1 server signature: {}", base::Quote(got));
    }
    return base::Error();
  }
  return base::Errorf("unsupported SCRAM-SHA-1 final message from server: {}", base::Quote(in));
}

}  // namespace hdcore::scram
