#include "backup/internal/halden/auth/provider.h"

#include "hdauth/hdauth.h"

namespace backup::auth {

HTTPServiceAuthFn DefaultHTTPServiceAuth() {
  return [](const std::string& hostport) -> base::Result<std::string> {
    auto auth = hdauth::GetHTTPServiceAuth(hostport);
    if (!auth.ok()) return auth.error();
    return std::move(auth).value().password;
  };
}

}  // namespace backup::auth
