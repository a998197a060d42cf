#include "hdsdk/user_manager.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/url.h"
#include "hdsdk/cluster.h"
#include "hdsdk/connection_manager.h"
#include "hdsdk/error_records.h"
#include "hdsdk/errors.h"
#include "hdsdk/mgmt_json.h"
#include "hdsdk/service_common.h"

namespace hdsdk {

namespace {

using nlohmann::json;

// Reads the members of the cluster manager's answers; the first member of
// the wrong kind is kept as the error.
struct Reader {
  base::Error err;

  std::string Text(const json& obj, const char* key) {
    const json* v = JsonMember(obj, key);
    if (v == nullptr) return std::string();
    if (!v->is_string()) {
      Fail(key, "a text");
      return std::string();
    }
    return v->get<std::string>();
  }
  std::vector<std::string> Texts(const json& obj, const char* key) {
    std::vector<std::string> out;
    const json* v = JsonMember(obj, key);
    if (v == nullptr) return out;
    if (!v->is_array()) {
      Fail(key, "a list");
      return out;
    }
    for (const json& e : *v) {
      if (!e.is_string()) {
        Fail(key, "a list of texts");
        return out;
      }
      out.push_back(e.get<std::string>());
    }
    return out;
  }
  // The wildcard scope and collection read as empty. An element that is no
  // object fails the answer, as a user or group that is none does.
  Role RoleOf(const json& obj) {
    Role r;
    if (!obj.is_object()) {
      NotObject("a role");
      return r;
    }
    r.Name = Text(obj, "role");
    r.Bucket = Text(obj, "bucket_name");
    r.Scope = Text(obj, "scope_name");
    r.Collection = Text(obj, "collection_name");
    if (r.Scope == "*") r.Scope.clear();
    if (r.Collection == "*") r.Collection.clear();
    return r;
  }
  const json* List(const json& obj, const char* key) {
    const json* v = JsonMember(obj, key);
    if (v != nullptr && !v->is_array()) {
      Fail(key, "a list");
      return nullptr;
    }
    return v;
  }
  void NotObject(const char* what) {
    if (!err)
      err = base::Errorf("failed to decode user manager response: {} is no JSON object", what);
  }
  void Fail(const char* key, const char* kind) {
    if (!err) err = base::Errorf("failed to decode user manager response: {} is not {}", key, kind);
  }
};

// "2024-03-01T10:00:00Z" or with a fraction and a "+01:00" offset; none
// when the text is no such date-time.
std::optional<std::chrono::system_clock::time_point> ParseDateTime(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, used = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &used) !=
      6) {
    return std::nullopt;
  }
  using namespace std::chrono;
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)),
                           day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
  system_clock::time_point t = sys_days(ymd) + hours(h) + minutes(mi) + seconds(s);
  size_t i = static_cast<size_t>(used);
  if (i < text.size() && text[i] == '.') {
    int64_t frac = 0, scale = 1'000'000'000;
    for (++i; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
      if (scale > 1) {
        scale /= 10;
        frac += (text[i] - '0') * scale;
      }
    }
    t += duration_cast<system_clock::duration>(nanoseconds(frac));
  }
  if (i < text.size() && (text[i] == 'Z' || text[i] == 'z') && i + 1 == text.size()) return t;
  int oh = 0, om = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-') && text.size() == i + 6 &&
      std::sscanf(text.c_str() + i + 1, "%2d:%2d", &oh, &om) == 2) {
    const minutes offset = hours(oh) + minutes(om);
    return text[i] == '+' ? t - offset : t + offset;
  }
  return std::nullopt;
}

UserAndMetadata ToUser(Reader& r, const json& obj) {
  UserAndMetadata u;
  if (!obj.is_object()) {
    r.NotObject("a user");
    return u;
  }
  u.User.Username = r.Text(obj, "id");
  u.User.DisplayName = r.Text(obj, "name");
  u.User.Groups = r.Texts(obj, "groups");
  u.Domain = r.Text(obj, "domain");
  u.ExternalGroups = r.Texts(obj, "external_groups");
  const std::string changed = r.Text(obj, "password_change_date");
  if (!changed.empty()) {
    std::optional<std::chrono::system_clock::time_point> t = ParseDateTime(changed);
    if (!t) {
      r.Fail("password_change_date", "an RFC 3339 date-time");
    } else {
      u.PasswordChanged = *t;
    }
  }
  if (const json* roles = r.List(obj, "roles")) {
    for (const json& entry : *roles) {
      RoleAndOrigins ro;
      ro.Role = r.RoleOf(entry);
      const json* origins = r.List(entry, "origins");
      bool direct = origins == nullptr;
      if (origins != nullptr) {
        for (const json& o : *origins) {
          if (!o.is_object()) r.NotObject("an origin");
          Origin origin{r.Text(o, "type"), r.Text(o, "name")};
          if (origin.Type == "user") direct = true;
          ro.Origins.push_back(std::move(origin));
        }
      }
      if (direct) u.User.Roles.push_back(ro.Role);
      u.EffectiveRoles.push_back(std::move(ro));
    }
  }
  return u;
}

Group ToGroup(Reader& r, const json& obj) {
  Group g;
  if (!obj.is_object()) {
    r.NotObject("a group");
    return g;
  }
  g.Name = r.Text(obj, "id");
  g.Description = r.Text(obj, "description");
  g.LDAPGroupReference = r.Text(obj, "ldap_group_ref");
  if (const json* roles = r.List(obj, "roles")) {
    for (const json& entry : *roles) g.Roles.push_back(r.RoleOf(entry));
  }
  return g;
}

// One JSON value of the answer read by `read`.
template <typename T, typename Fn>
base::Result<T> DecodeAnswer(const std::string& body, Fn&& read) {
  base::Result<json> doc = FirstJsonValue(body, "user manager");
  if (!doc.ok()) return doc.error();
  Reader r;
  T out = read(r, *doc);
  if (r.err) return r.err;
  return out;
}

template <typename T, typename Fn>
base::Result<std::vector<T>> DecodeList(const std::string& body, Fn&& read_one) {
  return DecodeAnswer<std::vector<T>>(body, [&](Reader& r, const json& doc) {
    std::vector<T> out;
    if (!doc.is_array()) {
      r.err = base::New("failed to decode user manager response: not a JSON list");
      return out;
    }
    for (const json& e : doc) out.push_back(read_one(r, e));
    return out;
  });
}

base::Error ParseUserError(const MgmtRequest& req, const MgmtResponse& resp) {
  std::optional<std::string> body =
      ReadErrorBody(resp, "Failed to read user manager response body");
  if (!body) return base::Error();
  base::Error inner;
  if (resp.StatusCode != 404) {
    inner = CheckForRateLimitError(resp.StatusCode, *body);
    if (!inner) inner = base::New(*body);
  } else {
    const std::string lower = LowerAscii(*body);
    auto has = [&lower](const char* s) { return lower.find(s) != std::string::npos; };
    if (has("unknown user") || has("user was not found")) {
      inner = ErrUserNotFound;
    } else if (has("group was not found") || has("unknown group")) {
      inner = ErrGroupNotFound;
    } else {
      inner = base::New(*body);
    }
  }
  return MakeGenericMgmtError(inner, &req, &resp, *body);
}

bool AnySuccess(uint32_t status) { return status >= 200 && status <= 299; }

// The domain goes into the path whole, escaped as one segment like any name.
std::string DomainOf(const UserDomainOptions& opts) {
  return opts.DomainName.empty() ? std::string("local") : opts.DomainName;
}

// An empty name would make the request's path name the collection of all
// users or groups instead of one of them.
base::Error EmptyText(const std::string& text, const char* message) {
  if (text.empty()) return MakeInvalidArgumentsError(message);
  return base::Error();
}

// A "," in a name would split the joined list into other entries.
base::Error GroupNameError(const std::string& name) {
  if (name.find(',') != std::string::npos) {
    return MakeInvalidArgumentsError("group name cannot contain ','");
  }
  return base::Error();
}

base::Result<std::string> RolesText(const std::vector<Role>& roles) {
  std::string out;
  for (const Role& role : roles) {
    base::Result<std::string> text = RoleText(role);
    if (!text.ok()) return text.error();
    if (!out.empty()) out += ",";
    out += *text;
  }
  return out;
}

}  // namespace

base::Result<std::string> RoleText(const Role& role) {
  const std::string scope = role.Scope == "*" ? std::string() : role.Scope;
  const std::string collection = role.Collection == "*" ? std::string() : role.Collection;
  if (!scope.empty() && (role.Bucket.empty() || role.Bucket == "*")) {
    return MakeInvalidArgumentsError(
        "when a scope is specified, the bucket cannot be null or wildcard");
  }
  if (!collection.empty() && scope.empty()) {
    return MakeInvalidArgumentsError(
        "when a collection is specified, the scope cannot be null or wildcard");
  }
  // The parts stand unescaped between these delimiters: one of them inside
  // a part would grant another role than the one named.
  for (const std::string* part : {&role.Name, &role.Bucket, &scope, &collection}) {
    if (part->find_first_of("[],:") != std::string::npos) {
      return MakeInvalidArgumentsError("role parts cannot contain '[', ']', ',' or ':'");
    }
  }
  if (role.Bucket.empty()) return role.Name;
  std::string text = role.Name + "[" + role.Bucket;
  if (!scope.empty()) text += ":" + scope;
  if (!collection.empty()) text += ":" + collection;
  return text + "]";
}

namespace {

// The road every user-manager request shares: span with "db.operation",
// form body where given, the frame's unique id and send.
struct UserCall {
  const char* op;
  const char* method;
  std::string path;
  const char* failure;
  bool change_password = false;
};

base::Error RunUserCall(MgmtProvider& mgmt, const TracerWrapper& tracer, const MgmtOptions& opts,
                        const UserCall& uc, const std::string* form,
                        const std::function<base::Error(const std::string&)>& on_success) {
  SpanScope span(tracer, opts.ParentSpan, uc.op, "management");
  span.SetAttribute("db.operation", std::string(uc.method) + " " + uc.path);
  MgmtCall call;
  call.request.Service = hdcore::ServiceType::MgmtService;
  call.request.Method = uc.method;
  call.request.Path = uc.path;
  call.request.IsIdempotent = std::string_view(uc.method) == "GET";
  if (form) {
    call.request.Body = *form;
    call.request.ContentType = kFormContentType;
  }
  call.success = uc.change_password ? StatusIs(200) : AnySuccess;
  call.failure_text = uc.failure;
  call.parse_error = ParseUserError;
  return RunMgmtCall(mgmt, span, opts, std::move(call), on_success);
}

}  // namespace

base::Result<std::vector<UserAndMetadata>> UserManagerProviderCore::GetAllUsers(
    const GetAllUsersOptions& opts) {
  UserCall uc{"manager_users_get_all_users", "GET",
              MgmtPath("/settings/rbac/users/%s", {DomainOf(opts)}), "failed to get users"};
  std::vector<UserAndMetadata> out;
  base::Error err = RunUserCall(*mgmt_, *tracer_, opts, uc, nullptr, [&](const std::string& body) {
    auto users = DecodeList<UserAndMetadata>(body, ToUser);
    if (!users.ok()) return users.error();
    out = std::move(*users);
    return base::Error();
  });
  if (err) return err;
  return out;
}

base::Result<UserAndMetadata> UserManagerProviderCore::GetUser(const std::string& name,
                                                               const GetUserOptions& opts) {
  if (base::Error err = EmptyText(name, "username cannot be empty")) return err;
  UserCall uc{"manager_users_get_user", "GET",
              MgmtPath("/settings/rbac/users/%s/%s", {DomainOf(opts), name}), "failed to get user"};
  UserAndMetadata out;
  base::Error err = RunUserCall(*mgmt_, *tracer_, opts, uc, nullptr, [&](const std::string& body) {
    auto user = DecodeAnswer<UserAndMetadata>(body, ToUser);
    if (!user.ok()) return user.error();
    out = std::move(*user);
    return base::Error();
  });
  if (err) return err;
  return out;
}

base::Error UserManagerProviderCore::UpsertUser(User user, const UpsertUserOptions& opts) {
  if (base::Error err = EmptyText(user.Username, "username cannot be empty")) return err;
  for (const std::string& g : user.Groups) {
    if (base::Error err = GroupNameError(g)) return err;
  }
  base::Result<std::string> roles = RolesText(user.Roles);
  if (!roles.ok()) return roles.error();
  base::QueryValues form;
  form["name"] = {user.DisplayName};
  if (!user.Password.empty()) form["password"] = {user.Password};
  if (!user.Groups.empty()) {
    std::string groups;
    for (const std::string& g : user.Groups) groups += (groups.empty() ? "" : ",") + g;
    form["groups"] = {groups};
  }
  form["roles"] = {*roles};
  const std::string body = base::EncodeQuery(form);
  UserCall uc{"manager_users_upsert_user", "PUT",
              MgmtPath("/settings/rbac/users/%s/%s", {DomainOf(opts), user.Username}),
              "failed to upsert user"};
  return RunUserCall(*mgmt_, *tracer_, opts, uc, &body, nullptr);
}

base::Error UserManagerProviderCore::DropUser(const std::string& name,
                                              const DropUserOptions& opts) {
  if (base::Error err = EmptyText(name, "username cannot be empty")) return err;
  UserCall uc{"manager_users_drop_user", "DELETE",
              MgmtPath("/settings/rbac/users/%s/%s", {DomainOf(opts), name}),
              "failed to drop user"};
  return RunUserCall(*mgmt_, *tracer_, opts, uc, nullptr, nullptr);
}

base::Result<std::vector<RoleAndDescription>> UserManagerProviderCore::GetRoles(
    const GetRolesOptions& opts) {
  UserCall uc{"manager_users_get_roles", "GET", "/settings/rbac/roles", "failed to get roles"};
  std::vector<RoleAndDescription> out;
  base::Error err = RunUserCall(*mgmt_, *tracer_, opts, uc, nullptr, [&](const std::string& body) {
    auto roles = DecodeList<RoleAndDescription>(body, [](Reader& r, const json& e) {
      return RoleAndDescription{r.RoleOf(e), r.Text(e, "name"), r.Text(e, "desc")};
    });
    if (!roles.ok()) return roles.error();
    out = std::move(*roles);
    return base::Error();
  });
  if (err) return err;
  return out;
}

base::Result<Group> UserManagerProviderCore::GetGroup(const std::string& name,
                                                      const GetGroupOptions& opts) {
  if (base::Error err = EmptyText(name, "groupName cannot be empty")) return err;
  UserCall uc{"manager_users_get_group", "GET", MgmtPath("/settings/rbac/groups/%s", {name}),
              "failed to get group"};
  Group out;
  base::Error err = RunUserCall(*mgmt_, *tracer_, opts, uc, nullptr, [&](const std::string& body) {
    auto group = DecodeAnswer<Group>(body, ToGroup);
    if (!group.ok()) return group.error();
    out = std::move(*group);
    return base::Error();
  });
  if (err) return err;
  return out;
}

base::Result<std::vector<Group>> UserManagerProviderCore::GetAllGroups(
    const GetAllGroupsOptions& opts) {
  UserCall uc{"manager_users_get_all_groups", "GET", "/settings/rbac/groups",
              "failed to get all groups"};
  std::vector<Group> out;
  base::Error err = RunUserCall(*mgmt_, *tracer_, opts, uc, nullptr, [&](const std::string& body) {
    auto groups = DecodeList<Group>(body, ToGroup);
    if (!groups.ok()) return groups.error();
    out = std::move(*groups);
    return base::Error();
  });
  if (err) return err;
  return out;
}

base::Error UserManagerProviderCore::UpsertGroup(Group group, const UpsertGroupOptions& opts) {
  if (base::Error err = EmptyText(group.Name, "group name cannot be empty")) return err;
  if (base::Error err = GroupNameError(group.Name)) return err;
  base::Result<std::string> roles = RolesText(group.Roles);
  if (!roles.ok()) return roles.error();
  const std::string body = base::EncodeQuery({{"description", {group.Description}},
                                              {"ldap_group_ref", {group.LDAPGroupReference}},
                                              {"roles", {*roles}}});
  UserCall uc{"manager_users_upsert_group", "PUT",
              MgmtPath("/settings/rbac/groups/%s", {group.Name}), "failed to upsert group"};
  return RunUserCall(*mgmt_, *tracer_, opts, uc, &body, nullptr);
}

base::Error UserManagerProviderCore::DropGroup(const std::string& name,
                                               const DropGroupOptions& opts) {
  if (base::Error err = EmptyText(name, "groupName cannot be empty")) return err;
  UserCall uc{"manager_users_drop_group", "DELETE", MgmtPath("/settings/rbac/groups/%s", {name}),
              "failed to drop group"};
  return RunUserCall(*mgmt_, *tracer_, opts, uc, nullptr, nullptr);
}

base::Error UserManagerProviderCore::ChangePassword(const std::string& new_password,
                                                    const ChangePasswordOptions& opts) {
  if (base::Error err = EmptyText(new_password, "new password cannot be empty")) return err;
  const std::string body = base::EncodeQuery({{"password", {new_password}}});
  UserCall uc{"manager_users_change_password", "POST", "/controller/changePassword",
              "failed to change password", true};
  return RunUserCall(*mgmt_, *tracer_, opts, uc, &body, nullptr);
}

base::Result<std::vector<UserAndMetadata>> UserManager::GetAllUsers(
    const GetAllUsersOptions* opts) const {
  return ControlledValue<std::vector<UserAndMetadata>>(
      controller_, "manager_users_get_all_users",
      [&](UserManagerProvider& p) { return p.GetAllUsers(MgmtOptionsOrZero(opts)); });
}

base::Result<UserAndMetadata> UserManager::GetUser(const std::string& name,
                                                   const GetUserOptions* opts) const {
  return ControlledValue<UserAndMetadata>(
      controller_, "manager_users_get_user",
      [&](UserManagerProvider& p) -> base::Result<UserAndMetadata> {
        if (base::Error err = EmptyText(name, "username cannot be empty")) return err;
        return p.GetUser(name, MgmtOptionsOrZero(opts));
      });
}

base::Error UserManager::UpsertUser(const User& user, const UpsertUserOptions* opts) const {
  return ControlledError(controller_, "manager_users_upsert_user", [&](UserManagerProvider& p) {
    if (base::Error err = EmptyText(user.Username, "username cannot be empty")) return err;
    return p.UpsertUser(user, MgmtOptionsOrZero(opts));
  });
}

base::Error UserManager::DropUser(const std::string& name, const DropUserOptions* opts) const {
  return ControlledError(controller_, "manager_users_drop_user", [&](UserManagerProvider& p) {
    if (base::Error err = EmptyText(name, "username cannot be empty")) return err;
    return p.DropUser(name, MgmtOptionsOrZero(opts));
  });
}

base::Result<std::vector<RoleAndDescription>> UserManager::GetRoles(
    const GetRolesOptions* opts) const {
  return ControlledValue<std::vector<RoleAndDescription>>(
      controller_, "manager_users_get_roles",
      [&](UserManagerProvider& p) { return p.GetRoles(MgmtOptionsOrZero(opts)); });
}

base::Result<Group> UserManager::GetGroup(const std::string& name,
                                          const GetGroupOptions* opts) const {
  return ControlledValue<Group>(
      controller_, "manager_users_get_group", [&](UserManagerProvider& p) -> base::Result<Group> {
        if (base::Error err = EmptyText(name, "groupName cannot be empty")) return err;
        return p.GetGroup(name, MgmtOptionsOrZero(opts));
      });
}

base::Result<std::vector<Group>> UserManager::GetAllGroups(const GetAllGroupsOptions* opts) const {
  return ControlledValue<std::vector<Group>>(
      controller_, "manager_users_get_all_groups",
      [&](UserManagerProvider& p) { return p.GetAllGroups(MgmtOptionsOrZero(opts)); });
}

base::Error UserManager::UpsertGroup(const Group& group, const UpsertGroupOptions* opts) const {
  return ControlledError(controller_, "manager_users_upsert_group", [&](UserManagerProvider& p) {
    if (base::Error err = EmptyText(group.Name, "group name cannot be empty")) return err;
    return p.UpsertGroup(group, MgmtOptionsOrZero(opts));
  });
}

base::Error UserManager::DropGroup(const std::string& name, const DropGroupOptions* opts) const {
  return ControlledError(controller_, "manager_users_drop_group", [&](UserManagerProvider& p) {
    if (base::Error err = EmptyText(name, "groupName cannot be empty")) return err;
    return p.DropGroup(name, MgmtOptionsOrZero(opts));
  });
}

base::Error UserManager::ChangePassword(const std::string& new_password,
                                        const ChangePasswordOptions* opts) const {
  return ControlledError(controller_, "manager_users_change_password", [&](UserManagerProvider& p) {
    if (base::Error err = EmptyText(new_password, "new password cannot be empty")) return err;
    return p.ChangePassword(new_password, MgmtOptionsOrZero(opts));
  });
}

UserManager Cluster::Users() const {
  return UserManager(MgmtController<UserManagerProvider>(
      mgr_, mgr_->getMeter(), keyspace_, [mgr = mgr_] { return mgr->getUserManagerProvider(); }));
}

}  // namespace hdsdk
