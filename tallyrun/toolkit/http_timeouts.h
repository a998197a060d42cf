#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace toolkit {

// Time limits of the HTTP transport; absent ones take the transport's
// defaults, a present 0 means no limit.
struct HTTPTimeouts {
  std::optional<std::chrono::nanoseconds> Dialer;                   // "dialer"
  std::optional<std::chrono::nanoseconds> KeepAlive;                // "keep_alive"
  std::optional<std::chrono::nanoseconds> TransportIdleConn;        // "transport_idle_conn"
  std::optional<std::chrono::nanoseconds> TransportContinue;        // "transport_continue"
  std::optional<std::chrono::nanoseconds> TransportResponseHeader;  // "transport_response_header"
  std::optional<std::chrono::nanoseconds> TransportTLSHandshake;    // "transport_tls_handshake"

  // Reads a JSON object of duration texts such as {"dialer":"5s"}; absent or
  // empty keys leave their field absent, JSON null leaves all of them. The
  // first text that is no duration ends the reading with its error; the
  // fields read before it stay set.
  base::Error UnmarshalJSON(std::string_view json);
};

}  // namespace toolkit
