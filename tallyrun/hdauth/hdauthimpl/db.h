#pragma once

// The credential database as published by a push, and the keys of the
// request caches. Private to hdauthimpl.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hdauth/hdauthimpl/types.h"
#include "hdauth/utils/cache.h"

namespace hdauthimpl {

struct Node {
  std::string Host, User, Password;
  std::vector<int64_t> Ports;
  bool Local = false;  // a loopback host asked for stands for this node
};

struct CacheConfig {
  int64_t UuidCacheSize = 0, UserBktsCacheSize = 0, UpCacheSize = 0, AuthCacheSize = 0,
          ClientCertCacheSize = 0;
  friend bool operator==(const CacheConfig&, const CacheConfig&) = default;
};

// Never changed once published, except last_heard.
struct CredsDB {
  std::string clusterUUID, nodeUUID;
  std::vector<Node> nodes;
  std::string authCheckURL, permissionCheckURL, uuidCheckURL, userBucketsURL;
  std::string specialUser;
  std::vector<std::string> specialPasswords;
  std::string permissionsVersion, userVersion, authVersion;
  int64_t certVersion = 0, clientCertVersion = 0;
  std::string extractUserFromCertURL, clientCertAuthVersion;
  ClusterEncryptionConfig clusterEncryptionConfig;
  TLSConfig tlsConfig;
  // Steady-clock nanoseconds; 0 for never.
  std::atomic<int64_t> lastHeard{0};
  CacheConfig cacheConfig;
  std::vector<GuardrailStatus> guardrailStatuses;
};

struct UserIdentity {
  std::string user, domain;
  friend bool operator==(const UserIdentity&, const UserIdentity&) = default;
};

// Cache keys: the database's version text first, so that a push with a new
// version makes older answers unreachable.
struct UserPassword {
  std::string version, user, password;
  friend bool operator==(const UserPassword&, const UserPassword&) = default;
};
struct UserUUID {
  std::string version, user, domain;
  friend bool operator==(const UserUUID&, const UserUUID&) = default;
};
using UserBuckets = UserUUID;
struct UserPermission {
  std::string version, user, domain, permission;
  friend bool operator==(const UserPermission&, const UserPermission&) = default;
};
struct ClientCertHash {
  std::string hash;  // the 16 bytes of the MD5 digest of the DER certificate
  std::string version;
  friend bool operator==(const ClientCertHash&, const ClientCertHash&) = default;
};

struct KeyHash {
  template <typename... S>
  static size_t Of(const S&... parts) {
    size_t h = 0;
    ((h = h * 1000003u ^ std::hash<std::string>()(parts)), ...);
    return h;
  }
  size_t operator()(const UserPassword& k) const { return Of(k.version, k.user, k.password); }
  size_t operator()(const UserUUID& k) const { return Of(k.version, k.user, k.domain); }
  size_t operator()(const UserPermission& k) const {
    return Of(k.version, k.user, k.domain, k.permission);
  }
  size_t operator()(const ClientCertHash& k) const { return Of(k.hash, k.version); }
};

// A bounded cache made on first use with the database's size at that moment,
// or `fallback` when that size is not positive.
template <typename K, typename V>
class ReqCache {
 public:
  using CacheType = hdauth::utils::Cache<K, V, KeyHash>;

  explicit ReqCache(int64_t fallback) : fallback_(fallback) {}

  CacheType& Get(int64_t size) {
    std::call_once(once_, [&] {
      owner_ = std::make_unique<CacheType>(size > 0 ? size : fallback_);
      made_.store(owner_.get());
    });
    return *made_.load();
  }
  // Caches not made yet keep their size for the making.
  void Resize(int64_t n) {
    if (CacheType* c = made_.load()) c->UpdateSize(n);
  }
  hdauth::utils::CacheStats Stats() const {
    CacheType* c = made_.load();
    return c ? c->GetStats() : hdauth::utils::CacheStats{};
  }

 private:
  const int64_t fallback_;
  std::once_flag once_;
  std::unique_ptr<CacheType> owner_;
  std::atomic<CacheType*> made_{nullptr};
};

struct ReqCaches {
  ReqCache<UserUUID, std::string> uuid{256};
  ReqCache<UserBuckets, std::vector<std::string>> userBkts{1024};
  ReqCache<UserPermission, bool> up{1024};
  ReqCache<UserPassword, UserIdentity> auth{256};
  ReqCache<ClientCertHash, UserIdentity> clientCert{256};
};

}  // namespace hdauthimpl
