#include "toolkit/http_timeouts.h"

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace toolkit {

base::Error HTTPTimeouts::UnmarshalJSON(std::string_view json) {
  nlohmann::json doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return base::New("invalid JSON for HTTP timeouts");
  if (doc.is_null()) return base::Error();
  if (!doc.is_object()) return base::New("HTTP timeouts must be a JSON object");
  struct Field {
    const char* key;
    std::optional<std::chrono::nanoseconds>* value;
  };
  // The order in which the keys are read decides which error is reported.
  const Field fields[] = {{"dialer", &Dialer},
                          {"keep_alive", &KeepAlive},
                          {"transport_idle_conn", &TransportIdleConn},
                          {"transport_continue", &TransportContinue},
                          {"transport_tls_handshake", &TransportTLSHandshake},
                          {"transport_response_header", &TransportResponseHeader}};
  for (const Field& f : fields) {
    auto it = doc.find(f.key);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) return base::Errorf("HTTP timeout \"{}\" must be a text", f.key);
    const std::string text = it->get<std::string>();
    if (text.empty()) continue;
    base::Result<std::chrono::nanoseconds> d = base::ParseDuration(text);
    if (!d.ok()) return d.error();
    *f.value = *d;
  }
  return base::Error();
}

}  // namespace toolkit
