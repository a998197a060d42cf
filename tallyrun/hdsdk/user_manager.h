#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "hdsdk/mgmt_frame.h"
#include "hdsdk/tracer_adapters.h"

// Users, groups and roles of the cluster's role-based access control, and
// the password of the user a request authenticates as, over the cluster
// manager's REST interface.
namespace hdsdk {

// An empty Bucket: a role bound to no bucket. Read back, a Scope or
// Collection of "*" is empty; a Bucket of "*" stays.
struct Role {
  std::string Name;
  std::string Bucket;
  std::string Scope;
  std::string Collection;
};

struct RoleAndDescription {
  hdsdk::Role Role;
  std::string DisplayName;
  std::string Description;
};

// Type "user": a role assigned to the user directly.
struct Origin {
  std::string Type;
  std::string Name;
};

struct RoleAndOrigins {
  hdsdk::Role Role;
  std::vector<Origin> Origins;
};

struct User {
  std::string Username;
  std::string DisplayName;
  std::vector<hdsdk::Role> Roles;
  std::vector<std::string> Groups;
  std::string Password;  // sent on upsert when set; never read back
};

using AuthDomain = std::string;  // "local" where an option leaves it empty

struct UserAndMetadata {
  hdsdk::User User;  // Roles: only those assigned directly
  AuthDomain Domain;
  std::vector<RoleAndOrigins> EffectiveRoles;
  std::vector<std::string> ExternalGroups;
  std::chrono::system_clock::time_point PasswordChanged{};  // zero: none given
};

struct Group {
  std::string Name;
  std::string Description;
  std::vector<hdsdk::Role> Roles;
  std::string LDAPGroupReference;
};

struct UserDomainOptions : MgmtOptions {
  std::string DomainName;  // empty: "local"
};
struct GetAllUsersOptions : UserDomainOptions {};
struct GetUserOptions : UserDomainOptions {};
struct UpsertUserOptions : UserDomainOptions {};
struct DropUserOptions : UserDomainOptions {};
struct GetRolesOptions : MgmtOptions {};
struct GetGroupOptions : MgmtOptions {};
struct GetAllGroupsOptions : MgmtOptions {};
struct UpsertGroupOptions : MgmtOptions {};
struct DropGroupOptions : MgmtOptions {};
struct ChangePasswordOptions : MgmtOptions {};

// The text of one role in a form ("name[bucket:scope:collection]"), or the
// invalid-arguments error of a part that would change what it grants.
base::Result<std::string> RoleText(const Role& role);

class UserManagerProvider {
 public:
  virtual ~UserManagerProvider() = default;
  virtual base::Error ChangePassword(const std::string& new_password,
                                     const ChangePasswordOptions& opts) = 0;
  virtual base::Error DropGroup(const std::string& name, const DropGroupOptions& opts) = 0;
  virtual base::Error DropUser(const std::string& name, const DropUserOptions& opts) = 0;
  virtual base::Result<std::vector<Group>> GetAllGroups(const GetAllGroupsOptions& opts) = 0;
  virtual base::Result<std::vector<UserAndMetadata>> GetAllUsers(
      const GetAllUsersOptions& opts) = 0;
  virtual base::Result<Group> GetGroup(const std::string& name, const GetGroupOptions& opts) = 0;
  virtual base::Result<std::vector<RoleAndDescription>> GetRoles(const GetRolesOptions& opts) = 0;
  virtual base::Result<UserAndMetadata> GetUser(const std::string& name,
                                                const GetUserOptions& opts) = 0;
  virtual base::Error UpsertGroup(Group group, const UpsertGroupOptions& opts) = 0;
  virtual base::Error UpsertUser(User user, const UpsertUserOptions& opts) = 0;
};

// Over the cluster manager's management requests. Stateless; thread-safe.
class UserManagerProviderCore : public UserManagerProvider {
 public:
  UserManagerProviderCore(std::shared_ptr<MgmtProvider> mgmt, std::shared_ptr<TracerWrapper> tracer)
      : mgmt_(std::move(mgmt)), tracer_(std::move(tracer)) {}

  base::Error ChangePassword(const std::string& new_password,
                             const ChangePasswordOptions& opts) override;
  base::Error DropGroup(const std::string& name, const DropGroupOptions& opts) override;
  base::Error DropUser(const std::string& name, const DropUserOptions& opts) override;
  base::Result<std::vector<Group>> GetAllGroups(const GetAllGroupsOptions& opts) override;
  base::Result<std::vector<UserAndMetadata>> GetAllUsers(const GetAllUsersOptions& opts) override;
  base::Result<Group> GetGroup(const std::string& name, const GetGroupOptions& opts) override;
  base::Result<std::vector<RoleAndDescription>> GetRoles(const GetRolesOptions& opts) override;
  base::Result<UserAndMetadata> GetUser(const std::string& name,
                                        const GetUserOptions& opts) override;
  base::Error UpsertGroup(Group group, const UpsertGroupOptions& opts) override;
  base::Error UpsertUser(User user, const UpsertUserOptions& opts) override;

 private:
  std::shared_ptr<MgmtProvider> mgmt_;
  std::shared_ptr<TracerWrapper> tracer_;
};

// From Cluster::Users. Copyable; thread-safe; keeps what it uses.
// Every `opts` may be null. Empty user and group names and an empty new
// password are refused as invalid arguments before anything is sent.
class UserManager {
 public:
  explicit UserManager(ProviderController<std::shared_ptr<UserManagerProvider>> controller)
      : controller_(std::move(controller)) {}

  base::Result<std::vector<UserAndMetadata>> GetAllUsers(
      const GetAllUsersOptions* opts = nullptr) const;
  base::Result<UserAndMetadata> GetUser(const std::string& name,
                                        const GetUserOptions* opts = nullptr) const;
  base::Error UpsertUser(const User& user, const UpsertUserOptions* opts = nullptr) const;
  base::Error DropUser(const std::string& name, const DropUserOptions* opts = nullptr) const;
  base::Result<std::vector<RoleAndDescription>> GetRoles(
      const GetRolesOptions* opts = nullptr) const;
  base::Result<Group> GetGroup(const std::string& name,
                               const GetGroupOptions* opts = nullptr) const;
  base::Result<std::vector<Group>> GetAllGroups(const GetAllGroupsOptions* opts = nullptr) const;
  base::Error UpsertGroup(const Group& group, const UpsertGroupOptions* opts = nullptr) const;
  base::Error DropGroup(const std::string& name, const DropGroupOptions* opts = nullptr) const;
  // Succeeds on 200 alone.
  base::Error ChangePassword(const std::string& new_password,
                             const ChangePasswordOptions* opts = nullptr) const;

 private:
  ProviderController<std::shared_ptr<UserManagerProvider>> controller_;
};

}  // namespace hdsdk
