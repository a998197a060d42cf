#include "backup/internal/halden/auth/provider.h"

namespace backup::auth {

HTTPServiceAuthFn DefaultHTTPServiceAuth() {
  return [](const std::string&) -> base::Result<std::string> {
    return base::New("the cluster manager's authentication client is not part of this build");
  };
}

}  // namespace backup::auth
