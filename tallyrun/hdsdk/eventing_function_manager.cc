#include "hdsdk/eventing_function_manager.h"

#include "base/url.h"
#include "hdsdk/bucket.h"
#include "hdsdk/connection_manager.h"
#include "hdsdk/error_records.h"
#include "hdsdk/errors.h"
#include "hdsdk/logging.h"
#include "hdsdk/mgmt_json.h"
#include "hdsdk/service_common.h"

namespace hdsdk {

namespace {

// A query value: letters, digits and "-._~" kept, every other byte %XX.
std::string QueryValueEscape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The eventing service's error names, first match wins.
base::Error ParseEventingError(const MgmtRequest& req, const MgmtResponse& resp) {
  std::optional<std::string> body =
      ReadErrorBody(resp, "Failed to read eventing function response body");
  if (!body) return base::Error();
  static const std::pair<const char*, const base::Error*> kFragments[] = {
      {"ERR_APP_NOT_FOUND_TS", &ErrEventingFunctionNotFound},
      {"ERR_APP_NOT_DEPLOYED", &ErrEventingFunctionNotDeployed},
      {"ERR_HANDLER_COMPILATION", &ErrEventingFunctionCompilationFailure},
      {"ERR_SRC_MB_SAME", &ErrEventingFunctionIdenticalKeyspace},
      {"ERR_APP_NOT_BOOTSTRAPPED", &ErrEventingFunctionNotBootstrapped},
      {"ERR_APP_NOT_UNDEPLOYED", &ErrEventingFunctionNotUndeployed},
      {"ERR_COLLECTION_MISSING", &ErrCollectionNotFound},
      {"ERR_BUCKET_MISSING", &ErrBucketNotFound},
  };
  base::Error inner;
  for (const auto& [fragment, err] : kFragments) {
    if (body->find(fragment) != std::string::npos) {
      inner = *err;
      break;
    }
  }
  if (!inner) inner = base::New(*body);
  return MakeGenericMgmtError(inner, &req, &resp, *body);
}

base::Error EmptyName(const std::string& name) {
  if (name.empty()) return MakeInvalidArgumentsError("function name cannot be empty");
  return base::Error();
}

std::string FunctionPath(const std::string& name, const char* suffix = "") {
  return MgmtPath("/api/v1/functions/%s", {name}) + suffix;
}

}  // namespace

base::Error EventingManagementProviderCore::request(
    const Scope* scope, const char* method, const std::string& path, bool scoped_path,
    const char* word, const std::string* body, const MgmtOptions& opts,
    const std::function<base::Error(const std::string&)>& on_success) {
  std::string full = path;
  if (scope && scoped_path) {
    full += "?bucket=" + QueryValueEscape(scope->BucketName()) +
            "&scope=" + QueryValueEscape(scope->Name());
  }
  const std::string op = std::string("manager_eventing_") + word;
  SpanScope span(*tracer_, opts.ParentSpan, op, "management");
  span.SetAttribute("db.operation", std::string(method) + " " + full);
  span.SetAttribute("db.name", scope ? scope->BucketName() : "*");
  span.SetAttribute("db.halden.scope", scope ? scope->Name() : "*");
  MgmtCall call;
  call.request.Service = hdcore::ServiceType::EventingService;
  call.request.Method = method;
  call.request.Path = std::move(full);
  if (body) call.request.Body = *body;
  call.success = StatusIs(200);
  call.failure_text = std::string("failed eventing ") + word;
  call.parse_error = ParseEventingError;
  call.wrap_send_error = false;
  call.unique_id = false;
  return RunMgmtCall(*mgmt_, span, opts, std::move(call), on_success);
}

base::Error EventingManagementProviderCore::UpsertFunction(
    const Scope* scope, EventingFunction function, const UpsertEventingFunctionOptions& opts) {
  if (base::Error err = EmptyName(function.Name)) return err;
  base::Result<std::string> body = EncodeEventingFunction(function, scope);
  if (!body.ok()) return body.error();
  return request(scope, "POST", FunctionPath(function.Name), true, "upsert_function", &*body, opts,
                 nullptr);
}

base::Error EventingManagementProviderCore::DropFunction(const Scope* scope,
                                                         const std::string& name,
                                                         const DropEventingFunctionOptions& opts) {
  if (base::Error err = EmptyName(name)) return err;
  return request(scope, "DELETE", FunctionPath(name), true, "drop_function", nullptr, opts,
                 nullptr);
}

base::Error EventingManagementProviderCore::DeployFunction(
    const Scope* scope, const std::string& name, const DeployEventingFunctionOptions& opts) {
  if (base::Error err = EmptyName(name)) return err;
  return request(scope, "POST", FunctionPath(name, "/deploy"), true, "deploy_function", nullptr,
                 opts, nullptr);
}

base::Error EventingManagementProviderCore::UndeployFunction(
    const Scope* scope, const std::string& name, const UndeployEventingFunctionOptions& opts) {
  if (base::Error err = EmptyName(name)) return err;
  return request(scope, "POST", FunctionPath(name, "/undeploy"), true, "undeploy_function", nullptr,
                 opts, nullptr);
}

base::Error EventingManagementProviderCore::PauseFunction(
    const Scope* scope, const std::string& name, const PauseEventingFunctionOptions& opts) {
  if (base::Error err = EmptyName(name)) return err;
  return request(scope, "POST", FunctionPath(name, "/pause"), true, "pause_function", nullptr, opts,
                 nullptr);
}

base::Error EventingManagementProviderCore::ResumeFunction(
    const Scope* scope, const std::string& name, const ResumeEventingFunctionOptions& opts) {
  if (base::Error err = EmptyName(name)) return err;
  return request(scope, "POST", FunctionPath(name, "/resume"), true, "resume_function", nullptr,
                 opts, nullptr);
}

base::Result<EventingFunction> EventingManagementProviderCore::GetFunction(
    const Scope* scope, const std::string& name, const GetEventingFunctionOptions& opts) {
  if (base::Error err = EmptyName(name)) return err;
  EventingFunction out;
  base::Error err = request(scope, "GET", FunctionPath(name), true, "get_function", nullptr, opts,
                            [&](const std::string& body) { return out.UnmarshalJSON(body); });
  if (err) return err;
  return out;
}

base::Result<std::vector<EventingFunction>> EventingManagementProviderCore::GetAllFunctions(
    const Scope* scope, const GetAllEventingFunctionsOptions& opts) {
  std::vector<EventingFunction> out;
  base::Error err = request(scope, "GET", "/api/v1/functions", false, "get_all_functions", nullptr,
                            opts, [&](const std::string& body) {
                              auto fns = DecodeEventingFunctions(body, scope);
                              if (!fns.ok()) return fns.error();
                              out = std::move(*fns);
                              return base::Error();
                            });
  if (err) return err;
  return out;
}

base::Result<EventingStatus> EventingManagementProviderCore::FunctionsStatus(
    const Scope* scope, const EventingFunctionsStatusOptions& opts) {
  EventingStatus out;
  base::Error err = request(scope, "GET", "/api/v1/status", false, "functions_status", nullptr,
                            opts, [&](const std::string& body) {
                              auto st = DecodeEventingStatus(body, scope);
                              if (!st.ok()) return st.error();
                              out = std::move(*st);
                              return base::Error();
                            });
  if (err) return err;
  return out;
}

namespace {

using EventingProvider = EventingManagementProvider;

// An operation on one named function: the name checked under operation
// control, then `fn` of the provider.
template <typename O>
base::Error Named(const ProviderController<std::shared_ptr<EventingProvider>>& ctl, const char* op,
                  const Scope* scope, const std::string& name, const O* opts,
                  base::Error (EventingProvider::*fn)(const Scope*, const std::string&, const O&)) {
  return ControlledError(ctl, op, [&](EventingProvider& p) {
    if (base::Error err = EmptyName(name)) return err;
    return (p.*fn)(scope, name, MgmtOptionsOrZero(opts));
  });
}

}  // namespace

base::Error BasicEventingFunctionManager::UpsertFunction(
    const EventingFunction& function, const UpsertEventingFunctionOptions* opts) const {
  return ControlledError(controller_, "manager_eventing_upsert_function", [&](EventingProvider& p) {
    if (base::Error err = EmptyName(function.Name)) return err;
    return p.UpsertFunction(scope_.get(), function, MgmtOptionsOrZero(opts));
  });
}

base::Error BasicEventingFunctionManager::DropFunction(
    const std::string& name, const DropEventingFunctionOptions* opts) const {
  return Named(controller_, "manager_eventing_drop_function", scope_.get(), name, opts,
               &EventingProvider::DropFunction);
}

base::Error BasicEventingFunctionManager::DeployFunction(
    const std::string& name, const DeployEventingFunctionOptions* opts) const {
  return Named(controller_, "manager_eventing_deploy_function", scope_.get(), name, opts,
               &EventingProvider::DeployFunction);
}

base::Error BasicEventingFunctionManager::UndeployFunction(
    const std::string& name, const UndeployEventingFunctionOptions* opts) const {
  return Named(controller_, "manager_eventing_undeploy_function", scope_.get(), name, opts,
               &EventingProvider::UndeployFunction);
}

base::Error BasicEventingFunctionManager::PauseFunction(
    const std::string& name, const PauseEventingFunctionOptions* opts) const {
  return Named(controller_, "manager_eventing_pause_function", scope_.get(), name, opts,
               &EventingProvider::PauseFunction);
}

base::Error BasicEventingFunctionManager::ResumeFunction(
    const std::string& name, const ResumeEventingFunctionOptions* opts) const {
  return Named(controller_, "manager_eventing_resume_function", scope_.get(), name, opts,
               &EventingProvider::ResumeFunction);
}

base::Result<EventingFunction> BasicEventingFunctionManager::GetFunction(
    const std::string& name, const GetEventingFunctionOptions* opts) const {
  return ControlledValue<EventingFunction>(
      controller_, "manager_eventing_get_function",
      [&](EventingProvider& p) -> base::Result<EventingFunction> {
        if (base::Error err = EmptyName(name)) return err;
        return p.GetFunction(scope_.get(), name, MgmtOptionsOrZero(opts));
      });
}

base::Result<std::vector<EventingFunction>> BasicEventingFunctionManager::GetAllFunctions(
    const GetAllEventingFunctionsOptions* opts) const {
  return ControlledValue<std::vector<EventingFunction>>(
      controller_, "manager_eventing_get_all_functions", [&](EventingProvider& p) {
        return p.GetAllFunctions(scope_.get(), MgmtOptionsOrZero(opts));
      });
}

base::Result<EventingStatus> BasicEventingFunctionManager::FunctionsStatus(
    const EventingFunctionsStatusOptions* opts) const {
  return ControlledValue<EventingStatus>(
      controller_, "manager_eventing_functions_status", [&](EventingProvider& p) {
        return p.FunctionsStatus(scope_.get(), MgmtOptionsOrZero(opts));
      });
}

EventingFunctionManager Cluster::EventingFunctions() const {
  return EventingFunctionManager(MgmtController<EventingManagementProvider>(
      mgr_, mgr_->getMeter(), keyspace_,
      [mgr = mgr_] { return mgr->getEventingManagementProvider(); }));
}

ScopeEventingFunctionManager Scope::EventingFunctions() const {
  const auto& mgr = bucket_->sharedConnectionManager();
  return ScopeEventingFunctionManager(
      MgmtController<EventingManagementProvider>(
          mgr, mgr->getMeter(), keyspace_,
          [bucket = bucket_]() -> base::Result<std::shared_ptr<EventingManagementProvider>> {
            if (bucket->bootstrapError()) return bucket->bootstrapError();
            return bucket->connectionManager().getEventingManagementProvider();
          }),
      std::make_shared<const Scope>(*this));
}

}  // namespace hdsdk
