#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

// The client side of SCRAM (RFC 5802) over SHA-1, SHA-256 or SHA-512.
namespace hdcore::scram {

enum class Hash { kSHA1, kSHA256, kSHA512 };

// Iteration counts a server may ask for. Below the RFC's minimum the salted
// password is cheap to brute-force; far above it a server could tie up the
// client's CPU.
inline constexpr int64_t kMinIterations = 4096;
inline constexpr int64_t kMaxIterations = 10'000'000;

// One authentication exchange. Call Step with no input for the client-first
// message, then with each server message; Out is the next message to send.
class Client {
 public:
  Client(Hash hash, std::string user, std::string pass);

  // True while more steps are expected. The first error stops the client.
  bool Step(std::string_view in);
  const std::string& Out() const { return out_; }
  const base::Error& Err() const { return err_; }
  // Fixes the client nonce instead of drawing a random one.
  void SetNonce(std::string nonce) { client_nonce_ = std::move(nonce); }

 private:
  base::Error Step1();
  base::Error Step2(std::string_view in);
  base::Error Step3(std::string_view in);
  std::string Hmac(std::string_view key, std::string_view data) const;
  std::string Digest(std::string_view data) const;
  std::string SaltPassword(std::string_view salt, int iterations) const;

  const Hash hash_;
  const std::string user_;
  const std::string pass_;
  int step_ = 0;
  std::string out_;
  base::Error err_;
  std::string client_nonce_;
  std::string server_nonce_;
  std::string salted_pass_;
  std::string auth_msg_;
};

}  // namespace hdcore::scram
