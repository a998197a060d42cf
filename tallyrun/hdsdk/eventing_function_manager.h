#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "hdsdk/eventing_function.h"
#include "hdsdk/mgmt_frame.h"
#include "hdsdk/tracer_adapters.h"

// The eventing service's functions of the cluster or of one scope: write,
// read, list, drop, deploy, undeploy, pause and resume them, and the
// service's status.
namespace hdsdk {

struct UpsertEventingFunctionOptions : MgmtOptions {};
struct DropEventingFunctionOptions : MgmtOptions {};
struct DeployEventingFunctionOptions : MgmtOptions {};
struct UndeployEventingFunctionOptions : MgmtOptions {};
struct GetAllEventingFunctionsOptions : MgmtOptions {};
struct GetEventingFunctionOptions : MgmtOptions {};
struct PauseEventingFunctionOptions : MgmtOptions {};
struct ResumeEventingFunctionOptions : MgmtOptions {};
struct EventingFunctionsStatusOptions : MgmtOptions {};

// Every operation takes the scope first: null for functions of no scope.
class EventingManagementProvider {
 public:
  virtual ~EventingManagementProvider() = default;
  virtual base::Error DeployFunction(const Scope* scope, const std::string& name,
                                     const DeployEventingFunctionOptions& opts) = 0;
  virtual base::Error DropFunction(const Scope* scope, const std::string& name,
                                   const DropEventingFunctionOptions& opts) = 0;
  virtual base::Result<EventingStatus> FunctionsStatus(
      const Scope* scope, const EventingFunctionsStatusOptions& opts) = 0;
  virtual base::Result<std::vector<EventingFunction>> GetAllFunctions(
      const Scope* scope, const GetAllEventingFunctionsOptions& opts) = 0;
  virtual base::Result<EventingFunction> GetFunction(const Scope* scope, const std::string& name,
                                                     const GetEventingFunctionOptions& opts) = 0;
  virtual base::Error PauseFunction(const Scope* scope, const std::string& name,
                                    const PauseEventingFunctionOptions& opts) = 0;
  virtual base::Error ResumeFunction(const Scope* scope, const std::string& name,
                                     const ResumeEventingFunctionOptions& opts) = 0;
  virtual base::Error UndeployFunction(const Scope* scope, const std::string& name,
                                       const UndeployEventingFunctionOptions& opts) = 0;
  virtual base::Error UpsertFunction(const Scope* scope, EventingFunction function,
                                     const UpsertEventingFunctionOptions& opts) = 0;
};

// Over the eventing service's management requests. Stateless;
// thread-safe.
class EventingManagementProviderCore : public EventingManagementProvider {
 public:
  EventingManagementProviderCore(std::shared_ptr<MgmtProvider> mgmt,
                                 std::shared_ptr<TracerWrapper> tracer)
      : mgmt_(std::move(mgmt)), tracer_(std::move(tracer)) {}

  base::Error DeployFunction(const Scope* scope, const std::string& name,
                             const DeployEventingFunctionOptions& opts) override;
  base::Error DropFunction(const Scope* scope, const std::string& name,
                           const DropEventingFunctionOptions& opts) override;
  base::Result<EventingStatus> FunctionsStatus(const Scope* scope,
                                               const EventingFunctionsStatusOptions& opts) override;
  base::Result<std::vector<EventingFunction>> GetAllFunctions(
      const Scope* scope, const GetAllEventingFunctionsOptions& opts) override;
  base::Result<EventingFunction> GetFunction(const Scope* scope, const std::string& name,
                                             const GetEventingFunctionOptions& opts) override;
  base::Error PauseFunction(const Scope* scope, const std::string& name,
                            const PauseEventingFunctionOptions& opts) override;
  base::Error ResumeFunction(const Scope* scope, const std::string& name,
                             const ResumeEventingFunctionOptions& opts) override;
  base::Error UndeployFunction(const Scope* scope, const std::string& name,
                               const UndeployEventingFunctionOptions& opts) override;
  base::Error UpsertFunction(const Scope* scope, EventingFunction function,
                             const UpsertEventingFunctionOptions& opts) override;

 private:
  // One request of the operation `word`; `on_success` reads the body of a
  // 200 answer.
  base::Error request(const Scope* scope, const char* method, const std::string& path,
                      bool scoped_path, const char* word, const std::string* body,
                      const MgmtOptions& opts,
                      const std::function<base::Error(const std::string&)>& on_success);

  std::shared_ptr<MgmtProvider> mgmt_;
  std::shared_ptr<TracerWrapper> tracer_;
};

// The nine operations of both handles; `scope` null for functions of no
// scope. Copyable; thread-safe; it keeps what it uses, so it may outlive the handles it came from.
// Every `opts` may be null. An empty function name is refused as an
// invalid argument before anything is sent.
class BasicEventingFunctionManager {
 public:
  BasicEventingFunctionManager(
      ProviderController<std::shared_ptr<EventingManagementProvider>> controller,
      std::shared_ptr<const Scope> scope)
      : controller_(std::move(controller)), scope_(std::move(scope)) {}

  base::Error UpsertFunction(const EventingFunction& function,
                             const UpsertEventingFunctionOptions* opts = nullptr) const;
  base::Error DropFunction(const std::string& name,
                           const DropEventingFunctionOptions* opts = nullptr) const;
  base::Error DeployFunction(const std::string& name,
                             const DeployEventingFunctionOptions* opts = nullptr) const;
  base::Error UndeployFunction(const std::string& name,
                               const UndeployEventingFunctionOptions* opts = nullptr) const;
  base::Error PauseFunction(const std::string& name,
                            const PauseEventingFunctionOptions* opts = nullptr) const;
  base::Error ResumeFunction(const std::string& name,
                             const ResumeEventingFunctionOptions* opts = nullptr) const;
  base::Result<EventingFunction> GetFunction(
      const std::string& name, const GetEventingFunctionOptions* opts = nullptr) const;
  // Narrowed to the handle's scope.
  base::Result<std::vector<EventingFunction>> GetAllFunctions(
      const GetAllEventingFunctionsOptions* opts = nullptr) const;
  base::Result<EventingStatus> FunctionsStatus(
      const EventingFunctionsStatusOptions* opts = nullptr) const;

 private:
  ProviderController<std::shared_ptr<EventingManagementProvider>> controller_;
  std::shared_ptr<const Scope> scope_;  // null: the cluster's
};

// From Cluster::EventingFunctions.
class EventingFunctionManager : public BasicEventingFunctionManager {
 public:
  explicit EventingFunctionManager(
      ProviderController<std::shared_ptr<EventingManagementProvider>> controller)
      : BasicEventingFunctionManager(std::move(controller), nullptr) {}
};

// From Scope::EventingFunctions: the scope's functions.
class ScopeEventingFunctionManager : public BasicEventingFunctionManager {
 public:
  using BasicEventingFunctionManager::BasicEventingFunctionManager;
};

}  // namespace hdsdk
