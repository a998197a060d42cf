#include "hdsdk/user_manager.h"

#include <gtest/gtest.h>

#include "hdsdk/error_records.h"
#include "hdsdk/errors.h"
#include "hdsdk/mgmt_testutil.h"

namespace hdsdk {
namespace {

using namespace std::chrono_literals;

struct UserManagerTest : public MgmtTestBase {
  UserManager Users() {
    return UserManager(Controller<UserManagerProvider>(
        std::make_shared<UserManagerProviderCore>(mgmt, tracer_wrapper)));
  }
};

TEST_F(UserManagerTest, UserFormPathAndDefaultDomain) {
  User u;
  u.Username = "al/ice?";
  u.DisplayName = "Alice B";
  u.Password = "s3cret&x";
  u.Groups = {"ops", "dev"};
  u.Roles = {{"admin", "", "", ""},
             {"bucket_admin", "*", "", ""},
             {"data_reader", "travel", "inventory", "*"},
             {"data_writer", "travel", "inventory", "hotels"}};
  ASSERT_FALSE(Users().UpsertUser(u));
  ASSERT_EQ(mgmt->requests.size(), 1u);
  const MgmtRequest& req = mgmt->requests[0];
  EXPECT_EQ(req.Method, "PUT");
  EXPECT_EQ(req.Path, "/settings/rbac/users/local/al%2Fice%3F");
  EXPECT_EQ(req.ContentType, "application/x-www-form-urlencoded");
  EXPECT_FALSE(req.IsIdempotent);
  EXPECT_EQ(req.UniqueID.size(), 36u);
  EXPECT_EQ(req.Body,
            "groups=ops%2Cdev&name=Alice+B&password=s3cret%26x&roles=admin%2Cbucket_admin%5B%2A%"
            "5D%2Cdata_reader%5Btravel%3Ainventory%5D%2Cdata_writer%5Btravel%3Ainventory%3Ahotels%"
            "5D");
  RecordedSpan span = tracer->Find("manager_users_upsert_user");
  EXPECT_EQ(span.attributes["db.operation"], "PUT /settings/rbac/users/local/al%2Fice%3F");
  EXPECT_EQ(span.attributes.count("db.name"), 0u);
  EXPECT_EQ(tracer->Find("request_encoding").name, "");

  // No roles, groups or password: "name" and "roles" alone, both empty.
  ASSERT_FALSE(Users().UpsertUser(User{"bob", "", {}, {}, ""}));
  EXPECT_EQ(mgmt->requests[1].Body, "name=&roles=");

  GetAllUsersOptions ldap;
  ldap.DomainName = "external";
  mgmt->Add(200, "[]");
  mgmt->Add(200, "[]");
  ASSERT_TRUE(Users().GetAllUsers().ok());
  ASSERT_TRUE(Users().GetAllUsers(&ldap).ok());
  EXPECT_EQ(mgmt->requests[2].Path, "/settings/rbac/users/local");
  EXPECT_TRUE(mgmt->requests[2].IsIdempotent);
  EXPECT_EQ(mgmt->requests[3].Path, "/settings/rbac/users/external");
  EXPECT_TRUE(ldap.DomainName == "external") << "the caller's options are not written";
  EXPECT_EQ(tracer->Find("manager_users_get_all_users").attributes["db.operation"],
            "GET /settings/rbac/users/local");
  ExpectBalanced();
}

TEST_F(UserManagerTest, GroupAndPasswordForms) {
  Group g{"ops", "On call", {{"bucket_admin", "travel", "", ""}}, "cn=ops"};
  ASSERT_FALSE(Users().UpsertGroup(g));
  EXPECT_EQ(mgmt->requests[0].Path, "/settings/rbac/groups/ops");
  EXPECT_EQ(mgmt->requests[0].Body,
            "description=On+call&ldap_group_ref=cn%3Dops&roles=bucket_admin%5Btravel%5D");
  ASSERT_FALSE(Users().UpsertGroup(Group{"empty", "", {}, ""}));
  EXPECT_EQ(mgmt->requests[1].Body, "description=&ldap_group_ref=&roles=");
  ASSERT_FALSE(Users().ChangePassword("n3w pass"));
  EXPECT_EQ(mgmt->requests[2].Method, "POST");
  EXPECT_EQ(mgmt->requests[2].Path, "/controller/changePassword");
  EXPECT_EQ(mgmt->requests[2].Body, "password=n3w+pass");
}

// ChangePassword wants 200 alone; every other operation any 2xx.
TEST_F(UserManagerTest, SuccessStatuses) {
  for (uint32_t status : {201u, 204u}) {
    mgmt->Add(status);
    base::Error err = Users().ChangePassword("x");
    ASSERT_TRUE(err) << status;
    ASSERT_NE(base::As<HTTPError>(err), nullptr);
    EXPECT_EQ(base::As<HTTPError>(err)->StatusCode, status);
    mgmt->Add(status);
    EXPECT_FALSE(Users().DropUser("bob")) << status;
    mgmt->Add(status);
    EXPECT_FALSE(Users().DropGroup("ops")) << status;
  }
}

TEST_F(UserManagerTest, ChecksRefuseBeforeSending) {
  struct Case {
    const char* what;
    std::function<base::Error(UserManager&)> call;
    const char* message;
  };
  auto with_role = [](Role r) {
    User u;
    u.Username = "bob";
    u.Roles = {std::move(r)};
    return u;
  };
  const std::vector<Case> cases = {
      {"empty group to get", [](UserManager& m) { return m.GetGroup("").error(); },
       "groupName cannot be empty"},
      {"empty group to drop", [](UserManager& m) { return m.DropGroup(""); },
       "groupName cannot be empty"},
      {"empty group name", [](UserManager& m) { return m.UpsertGroup(Group{}); },
       "group name cannot be empty"},
      {"empty password", [](UserManager& m) { return m.ChangePassword(""); },
       "new password cannot be empty"},
      {"empty user to get", [](UserManager& m) { return m.GetUser("").error(); },
       "username cannot be empty"},
      {"empty user to drop", [](UserManager& m) { return m.DropUser(""); },
       "username cannot be empty"},
      {"empty user to upsert", [](UserManager& m) { return m.UpsertUser(User{}); },
       "username cannot be empty"},
      {"scope without bucket",
       [&](UserManager& m) {
         return m.UpsertUser(with_role({"r", "", "s", ""}));
       },
       "when a scope is specified, the bucket cannot be null or wildcard"},
      {"scope with wildcard bucket",
       [&](UserManager& m) {
         return m.UpsertUser(with_role({"r", "*", "s", ""}));
       },
       "when a scope is specified, the bucket cannot be null or wildcard"},
      {"collection with wildcard scope",
       [&](UserManager& m) {
         return m.UpsertUser(with_role({"r", "b", "*", "c"}));
       },
       "when a collection is specified, the scope cannot be null or wildcard"},
      {"bucket that closes the role",
       [&](UserManager& m) {
         return m.UpsertUser(with_role({"ro", "x],admin", "", ""}));
       },
       "role parts cannot contain '[', ']', ',' or ':'"},
      {"scope with a colon",
       [&](UserManager& m) {
         return m.UpsertUser(with_role({"ro", "b", "s:t", ""}));
       },
       "role parts cannot contain '[', ']', ',' or ':'"},
      {"role name with a comma",
       [&](UserManager& m) {
         return m.UpsertUser(with_role({"ro,admin", "", "", ""}));
       },
       "role parts cannot contain '[', ']', ',' or ':'"},
      {"group role with a bracket",
       [](UserManager& m) {
         return m.UpsertGroup(Group{"g", "", {{"ro", "b[", "", ""}}, ""});
       },
       "role parts cannot contain '[', ']', ',' or ':'"},
      {"user in a group with a comma",
       [](UserManager& m) {
         return m.UpsertUser(User{"bob", "", {}, {"ops,admins"}, ""});
       },
       "group name cannot contain ','"},
      {"group name with a comma",
       [](UserManager& m) {
         return m.UpsertGroup(Group{"a,b", "", {}, ""});
       },
       "group name cannot contain ','"},
  };
  UserManager m = Users();
  for (const Case& c : cases) {
    base::Error err = c.call(m);
    ASSERT_TRUE(err) << c.what;
    EXPECT_TRUE(base::Is(err, ErrInvalidArgument)) << c.what;
    EXPECT_EQ(err.Message(), std::string("invalid arguments: ") + c.message) << c.what;
  }
  EXPECT_TRUE(mgmt->requests.empty());
  ExpectBalanced();
}

TEST_F(UserManagerTest, UserDecodesRolesByOrigin) {
  mgmt->Add(200, R"({"id":"alice","domain":"local","name":"Alice","groups":["ops"],
    "external_groups":["cn=x"],"password_change_date":"2024-03-01T10:00:00.500+01:00",
    "roles":[
      {"role":"admin","origins":[{"type":"user"}]},
      {"role":"data_reader","bucket_name":"travel","scope_name":"*","collection_name":"*",
       "origins":[{"type":"group","name":"ops"}]},
      {"role":"bucket_admin","bucket_name":"*"},
      {"role":"ro","origins":[]},
      {"role":"both","origins":[{"type":"group","name":"ops"},{"type":"user"}]}
    ]} trailing bytes are not read)");
  auto got = Users().GetUser("alice");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(mgmt->requests[0].Path, "/settings/rbac/users/local/alice");
  EXPECT_EQ(got->User.Username, "alice");
  EXPECT_EQ(got->User.DisplayName, "Alice");
  EXPECT_EQ(got->User.Groups, std::vector<std::string>{"ops"});
  EXPECT_EQ(got->ExternalGroups, std::vector<std::string>{"cn=x"});
  EXPECT_EQ(got->Domain, "local");
  EXPECT_TRUE(got->User.Password.empty());
  EXPECT_EQ(got->PasswordChanged.time_since_epoch(),
            std::chrono::duration_cast<std::chrono::system_clock::duration>(1709283600s + 500ms));
  ASSERT_EQ(got->EffectiveRoles.size(), 5u);
  EXPECT_EQ(got->EffectiveRoles[1].Role.Bucket, "travel");
  EXPECT_EQ(got->EffectiveRoles[1].Role.Scope, "");
  EXPECT_EQ(got->EffectiveRoles[1].Role.Collection, "");
  EXPECT_EQ(got->EffectiveRoles[1].Origins[0].Name, "ops");
  std::vector<std::string> direct;
  for (const Role& r : got->User.Roles) direct.push_back(r.Name + "/" + r.Bucket);
  EXPECT_EQ(direct, (std::vector<std::string>{"admin/", "bucket_admin/*", "both/"}));

  mgmt->Add(200, R"({"id":"x","roles":"admin"})");
  EXPECT_TRUE(Users().GetUser("x").error());
  mgmt->Add(200, R"([{"role":"admin","name":"Full Admin","desc":"All","bucket_name":"*",
    "scope_name":"*"}])");
  auto roles = Users().GetRoles();
  ASSERT_TRUE(roles.ok()) << roles.error().Message();
  ASSERT_EQ(roles->size(), 1u);
  EXPECT_EQ((*roles)[0].DisplayName, "Full Admin");
  EXPECT_EQ((*roles)[0].Description, "All");
  EXPECT_EQ((*roles)[0].Role.Bucket, "*");
  EXPECT_EQ((*roles)[0].Role.Scope, "");
}

TEST_F(UserManagerTest, ErrorAnswersTranslate) {
  struct Case {
    uint32_t status;
    const char* body;
    base::Error want;  // null: a plain error of the body
    bool group_op;
  };
  const std::vector<Case> cases = {
      {404, "Unknown USER.", ErrUserNotFound, false},
      {404, "user was not found", ErrUserNotFound, false},
      {404, "unknown user", ErrUserNotFound, true},
      {404, "Group was not found", ErrGroupNotFound, true},
      {404, "Unknown group.", ErrGroupNotFound, false},
      {404, "no such thing", base::Error(), false},
      {429, "Limit(s) exceeded [num_concurrent_requests]", ErrRateLimitedFailure, false},
      {400, "unknown user", base::Error(), false},
      {500, "boom", base::Error(), true},
  };
  for (const Case& c : cases) {
    mgmt->Add(c.status, c.body);
    base::Error err = c.group_op ? Users().GetGroup("g").error() : Users().GetUser("u").error();
    ASSERT_TRUE(err) << c.body;
    const HTTPError* h = base::As<HTTPError>(err);
    ASSERT_NE(h, nullptr) << c.body;
    EXPECT_EQ(h->ErrorText, c.body);
    EXPECT_EQ(h->StatusCode, c.status);
    EXPECT_EQ(h->UniqueID.size(), 36u);
    if (c.want) {
      EXPECT_TRUE(base::Is(err, c.want)) << c.body << ": " << err.Message();
    } else {
      EXPECT_EQ(h->InnerError.Message(), c.body);
    }
  }
  FakeMgmt::Answer fail;
  fail.err = base::New("connection refused");
  mgmt->answers.push_back(fail);
  base::Error err = Users().GetRoles().error();
  const HTTPError* h = base::As<HTTPError>(err);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->InnerError.Message(), "connection refused");
  EXPECT_EQ(h->UniqueID, mgmt->requests.back().UniqueID);
}

}  // namespace
}  // namespace hdsdk
