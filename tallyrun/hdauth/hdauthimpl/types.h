#pragma once

// The settings that the cluster manager pushes with the credential database.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace hdauthimpl {

struct TLSConfig {
  uint16_t MinVersion = 0;
  std::vector<uint16_t> CipherSuites;
  std::vector<std::string> CipherSuiteNames;
  std::vector<std::string> CipherSuiteOpenSSLNames;
  bool PreferServerCipherSuites = false;
  // 0 no client certificate, 3 verify one if given, 4 require and verify.
  int ClientAuthType = 0;
  bool ShouldClientsUseClientCert = false;
  bool present = false;
  std::string PrivateKeyPassphrase;
  std::string ClientPrivateKeyPassphrase;
};

inline constexpr int kNoClientCert = 0;
inline constexpr int kVerifyClientCertIfGiven = 3;
inline constexpr int kRequireAndVerifyClientCert = 4;

struct ClusterEncryptionConfig {
  bool EncryptData = false;
  bool DisableNonSSLPorts = false;
};

struct GuardrailStatus {
  std::string Resource;
  std::string Severity;
  friend bool operator==(const GuardrailStatus&, const GuardrailStatus&) = default;
};

// The bits of a change set handed to configuration callbacks.
inline constexpr uint64_t kCfgChangeCertsConfig = 1;
inline constexpr uint64_t kCfgChangeClusterEncryption = 2;
inline constexpr uint64_t kCfgChangeClientCertsTLSConfig = 4;
inline constexpr uint64_t kCfgChangeGuardrailStatuses = 8;
inline constexpr uint64_t kCfgChangeAll = 15;

using TLSRefreshCallback = std::function<base::Error()>;
using ConfigRefreshCallback = std::function<base::Error(uint64_t changes)>;

}  // namespace hdauthimpl
