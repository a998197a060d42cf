#include "hdcore/sasl.h"

#include <memory>

#include "hdcore/error_records.h"
#include "hdcore/errors.h"
#include "hdcore/logging.h"

namespace hdcore {

base::Result<AuthCreds> GetKvAuthCreds(AuthProvider& provider, const std::string& endpoint) {
  const AuthCredsRequest req{ServiceTypeMemd, endpoint};
  if (auto* jwt = dynamic_cast<AuthProviderJWT*>(&provider); jwt && jwt->ContainsJWT()) {
    auto token = jwt->JWT(req);
    if (!token.ok()) return token.error();
    if (!token->empty()) return AuthCreds{{}, *token};
  } else {
    auto creds = provider.Credentials(req);
    if (!creds.ok()) return creds.error();
    if (creds->size() == 1) return AuthCreds{(*creds)[0], ""};
  }
  return Twin(ErrInvalidCredentials);
}

base::Error SaslMethod(const AuthMechanism& mechanism, const AuthCreds& creds, AuthClient& client,
                       Deadline deadline, ContinueCallback continue_cb,
                       CompletionCallback completed) {
  const auto& up = creds.UserPass;
  if (mechanism == "PLAIN") {
    return SaslAuthPlain(up.Username, up.Password, client, deadline, std::move(completed));
  }
  if (mechanism == "SCRAM-SHA1") {
    return SaslAuthScram(mechanism, scram::Hash::kSHA1, up.Username, up.Password, client, deadline,
                         std::move(continue_cb), std::move(completed));
  }
  if (mechanism == "SCRAM-SHA256") {
    return SaslAuthScram(mechanism, scram::Hash::kSHA256, up.Username, up.Password, client,
                         deadline, std::move(continue_cb), std::move(completed));
  }
  if (mechanism == "SCRAM-SHA512") {
    return SaslAuthScram(mechanism, scram::Hash::kSHA512, up.Username, up.Password, client,
                         deadline, std::move(continue_cb), std::move(completed));
  }
  if (mechanism == "OAUTHBEARER") {
    return SaslAuthBearer(creds.JWT, client, deadline, std::move(completed));
  }
  return Twin(ErrNoSupportedMechanisms);
}

base::Error SaslAuthPlain(const std::string& user, const std::string& pass, AuthClient& client,
                          Deadline deadline, CompletionCallback completed) {
  std::string payload;
  payload.reserve(user.size() + pass.size() + 2);
  payload += '\0';
  payload += user;
  payload += '\0';
  payload += pass;
  return client.SaslAuth("PLAIN", payload, deadline,
                         [completed](std::string_view, const base::Error& err) { completed(err); });
}

std::string BuildOAuthBearerToken(std::string_view token) {
  std::string out;
  out.reserve(token.size() + 18);
  out +=
      "n,,\x01"
      "auth=Bearer ";
  out += token;
  out += "\x01\x01";
  return out;
}

base::Error SaslAuthBearer(const std::string& token, AuthClient& client, Deadline deadline,
                           CompletionCallback completed) {
  return client.SaslAuth("OAUTHBEARER", BuildOAuthBearerToken(token), deadline,
                         [completed](std::string_view, const base::Error& err) { completed(err); });
}

base::Error SaslAuthScram(const std::string& mechanism, scram::Hash hash, const std::string& user,
                          const std::string& pass, AuthClient& client, Deadline deadline,
                          ContinueCallback continue_cb, CompletionCallback completed) {
  auto scram_client = std::make_shared<scram::Client>(hash, user, pass);
  scram_client->Step("");
  AuthClient* c = &client;
  return client.SaslAuth(
      mechanism, scram_client->Out(), deadline,
      [scram_client, c, mechanism, deadline, continue_cb, completed](std::string_view value,
                                                                     const base::Error& err) {
        if (err) {
          const auto* kv = base::As<KeyValueError>(err);
          if (kv == nullptr || kv->StatusCode != memd::StatusAuthContinue) {
            completed(err);
            return;
          }
        }
        if (!scram_client->Step(value)) {
          if (scram_client->Err()) {
            completed(scram_client->Err());
            return;
          }
          LogExf(LogError, 1, "Local auth client finished before server accepted auth");
          completed(base::Error());
          return;
        }
        auto send_err = c->SaslStep(
            mechanism, scram_client->Out(), deadline,
            [scram_client, completed](std::string_view final_value, const base::Error& step_err) {
              if (step_err) {
                completed(step_err);
                return;
              }
              scram_client->Step(final_value);
              completed(scram_client->Err());
            });
        if (send_err) {
          completed(send_err);
          return;
        }
        continue_cb();
      });
}

}  // namespace hdcore
