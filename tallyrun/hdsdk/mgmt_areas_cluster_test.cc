#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "hdsdk/bucket.h"
#include "hdsdk/cluster.h"
#include "hdsdk/connection_manager.h"
#include "hdsdk/error_records.h"
#include "hdsdk/errors.h"
#include "hdsdk/mgmt_cluster_fixture.h"
#include "hdsdk/user_manager.h"
#include "testing/fake_cluster.h"

namespace hdsdk {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

using MgmtAreasClusterTest = MgmtClusterTest;

TEST_F(MgmtAreasClusterTest, UsersGroupsAndPassword) {
  Start();
  UserManager m = cluster_->Users();
  ASSERT_FALSE(m.UpsertGroup(Group{"ops", "On call", {{"data_reader", "default", "", ""}}, ""}));
  User alice{"alice", "Alice", {{"admin", "", "", ""}}, {"ops"}, "alice-pass"};
  ASSERT_FALSE(m.UpsertUser(alice));

  auto got = m.GetUser("alice");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->User.Roles.size(), 1u);
  EXPECT_EQ(got->User.Roles[0].Name, "admin");
  ASSERT_EQ(got->EffectiveRoles.size(), 2u);
  EXPECT_EQ(got->EffectiveRoles[1].Role.Name, "data_reader");
  EXPECT_EQ(got->EffectiveRoles[1].Role.Bucket, "default");
  EXPECT_EQ(got->EffectiveRoles[1].Role.Scope, "") << "the fake's \"*\" reads as empty";
  ASSERT_EQ(got->EffectiveRoles[1].Origins.size(), 1u);
  EXPECT_EQ(got->EffectiveRoles[1].Origins[0].Type, "group");
  EXPECT_EQ(got->User.Groups, std::vector<std::string>{"ops"});
  EXPECT_NE(got->PasswordChanged.time_since_epoch().count(), 0);

  auto all = m.GetAllUsers();
  ASSERT_TRUE(all.ok()) << all.error().Message();
  EXPECT_EQ(all->size(), 1u);
  auto group = m.GetGroup("ops");
  ASSERT_TRUE(group.ok()) << group.error().Message();
  EXPECT_EQ(group->Description, "On call");
  ASSERT_EQ(group->Roles.size(), 1u);
  EXPECT_EQ(group->Roles[0].Bucket, "default");
  EXPECT_EQ(m.GetAllGroups()->size(), 1u);
  auto roles = m.GetRoles();
  ASSERT_TRUE(roles.ok()) << roles.error().Message();
  EXPECT_FALSE(roles->empty());

  ASSERT_FALSE(m.DropUser("alice"));
  EXPECT_TRUE(base::Is(m.GetUser("alice").error(), ErrUserNotFound));
  EXPECT_TRUE(base::Is(m.DropUser("alice"), ErrUserNotFound));
  ASSERT_FALSE(m.DropGroup("ops"));
  EXPECT_TRUE(base::Is(m.GetGroup("ops").error(), ErrGroupNotFound));

  // The bucket name would close the role and grant "admin" as well.
  User sneaky{"eve", "", {{"ro", "x],admin", "", ""}}, {}, ""};
  EXPECT_TRUE(base::Is(m.UpsertUser(sneaky), ErrInvalidArgument));
  EXPECT_TRUE(Sent("PUT", "/settings/rbac/users/local/eve").empty());

  ASSERT_FALSE(m.ChangePassword("n3w-pa55"));
  EXPECT_TRUE(m.GetRoles().error()) << "the old password is no longer accepted";
  auto again = ConnectAs("n3w-pa55");
  ASSERT_TRUE(again.ok()) << again.error().Message();
  ASSERT_FALSE((*again)->Bucket("default")->WaitUntilReady(10s, nullptr));
  GetRolesOptions quick;
  quick.Timeout = 5s;
  auto roles_again = (*again)->Users().GetRoles(&quick);
  EXPECT_TRUE(roles_again.ok()) << roles_again.error().Message();
  EXPECT_FALSE((*again)->Close());
}

}  // namespace
}  // namespace hdsdk
