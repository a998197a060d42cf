#include "base/net_error.h"

namespace base {

std::string OpError::Message() const {
  std::string out = Op;
  if (!Net.empty()) out += " " + Net;
  if (!Addr.empty()) out += " " + Addr;
  return out + ": " + Reason;
}

}  // namespace base
