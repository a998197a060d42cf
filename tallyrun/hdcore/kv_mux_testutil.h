#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/channel.h"
#include "hdcore/kv_mux.h"
#include "hdcore/memd_request.h"
#include "hdcore/sasl.h"

namespace hdcore::testsupport {

// One fixed user for every KV connection.
class StaticKvAuth : public AuthProvider {
 public:
  StaticKvAuth(std::string user, std::string password)
      : user_(std::move(user)), password_(std::move(password)) {}
  base::Result<std::vector<UserPassPair>> Credentials(const AuthCredsRequest&) override {
    return std::vector<UserPassPair>{{user_, password_}};
  }
  bool SupportsNonTLS() override { return true; }
  bool SupportsTLS() override { return true; }

 private:
  const std::string user_, password_;
};

struct KvOutcome {
  base::Error err;
  std::string value;
};

// A request whose outcome arrives on `done`.
inline std::shared_ptr<MemdQRequest> MakeKvRequest(memd::CmdCode cmd, const std::string& key,
                                                   const std::string& value,
                                                   std::shared_ptr<base::Channel<KvOutcome>> done) {
  auto r = std::make_shared<MemdQRequest>();
  r->Packet.Magic = memd::CmdMagicReq;
  r->Packet.Command = cmd;
  r->Packet.Key = memd::Bytes(key);
  r->Packet.Value = memd::Bytes(value);
  if (cmd == memd::CmdSet) r->Packet.Extras = memd::Bytes(std::string(8, '\0'));
  r->Callback = [done](const MemdQResponse* resp, MemdQRequest*, const base::Error& err) {
    KvOutcome o{err, ""};
    if (resp && resp->Packet) o.value = std::string(resp->Packet->Value.view());
    done->Send(o);
  };
  return r;
}

// Dispatches through `mux` and waits (bounded) for the outcome.
inline KvOutcome DoKvRequest(KvMux& mux, memd::CmdCode cmd, const std::string& key,
                             const std::string& value = "") {
  auto done = std::make_shared<base::Channel<KvOutcome>>(1);
  auto op = mux.DispatchDirect(MakeKvRequest(cmd, key, value, done));
  if (!op.ok()) return {op.error(), ""};
  auto got = done->RecvFor(std::chrono::seconds(20));
  return got ? *got : KvOutcome{base::New("no answer"), ""};
}

}  // namespace hdcore::testsupport
