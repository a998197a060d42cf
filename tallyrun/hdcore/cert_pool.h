#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace hdcore {

// Trusted root certificates, as PEM blocks. `system` adds the platform's own
// trust store.
struct CertPool {
  std::vector<std::string> pems;
  bool system = false;

  // Adds every certificate of a PEM text; false when it holds none.
  bool AppendCertsFromPEM(std::string_view pem);
};

// Asked for every connection; a null pool means "do not verify the server".
using CertPoolProvider = std::function<std::shared_ptr<const CertPool>()>;

}  // namespace hdcore
