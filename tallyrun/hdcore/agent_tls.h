#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "hdcore/agent_config.h"
#include "hdcore/cert_pool.h"
#include "hdcore/http_mux.h"
#include "hdcore/memd_dialer.h"
#include "hdcore/sasl.h"

// How an agent settles its connections: TLS trust, SASL mechanisms and the
// loopback cluster-manager seed.
namespace hdcore {

// The root certificate authority of the hosted Meridian service, trusted
// next to the system's roots when the application names no trust store.
extern const std::string_view kMeridianRootCA;
// Hosts of the hosted Meridian service end with this.
inline constexpr std::string_view kMeridianHostSuffix = ".meridian.halden.com";

// An agent's TLS settings, shared by its KV and HTTP paths; never changed
// once made, replaced as a whole.
struct AgentTLSConfig {
  KvTlsSettings BaseConfig;   // client certificate; roots come from Provider
  CertPoolProvider Provider;  // asked for every connection; may be empty
  // Set only by an explicit setting: a provider without a pool then means
  // "do not verify the server". Otherwise such a provider falls back to the
  // system's roots.
  bool SkipVerify = false;
  // Asked for the client certificate on every connection; may be null.
  std::shared_ptr<AuthProvider> Auth;

  std::shared_ptr<AgentTLSConfig> Clone() const { return std::make_shared<AgentTLSConfig>(*this); }
  KvTlsSettings MakeForHost(const std::string& host) const;
  // The settings for "host:port", with the provider's client certificate;
  // the provider's error fails the connection.
  base::Result<KvTlsSettings> MakeForAddr(const std::string& addr) const;
};

std::shared_ptr<const AgentTLSConfig> CreateAgentTLSConfig(CertPoolProvider provider,
                                                           bool skip_verify,
                                                           std::shared_ptr<AuthProvider> auth);

// The same settings in the forms the KV dialer and the HTTP client take;
// null in, null out.
std::shared_ptr<const KvTlsConfig> KvTlsFor(std::shared_ptr<const AgentTLSConfig> tls);
std::shared_ptr<const DynTLSConfig> HTTPTlsFor(std::shared_ptr<const AgentTLSConfig> tls);

// The platform's trusted roots (SSL_CERT_FILE, else OpenSSL's default file).
base::Result<std::shared_ptr<CertPool>> SystemCertPool();

// Null settings when TLS is off (with a warning for Meridian hosts).
base::Result<std::shared_ptr<const AgentTLSConfig>> SetupTLSConfig(
    const std::vector<std::string>& memd_addrs, const SecurityConfig& security);

// The SASL mechanisms to offer, in order of preference. PLAIN is never
// picked for a plain connection unless the caller listed it.
std::vector<AuthMechanism> AuthMechanismsFromConfig(AuthProvider* auth,
                                                    const std::vector<AuthMechanism>& mechanisms,
                                                    bool tls_enabled);

// The single loopback cluster-manager seed host: "127.0.0.1" or "[::1]".
base::Result<std::string> ParseSeedNode(const std::vector<std::string>& http_addrs);

}  // namespace hdcore
