#include "util/status.h"

#include <gtest/gtest.h>

#include <sstream>

#include "util/execution_env.h"

namespace larch {
namespace {

class StatusTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ExecutionEnvRegistry::InitDefault(); }
};

TEST_F(StatusTest, Rendering) {
  struct Case {
    Status status;
    const char* want;
  } cases[] = {
      {Status(), "OK"},
      {Status(Status::OK, "dropped"), "OK"},
      {Status(Status::OkDocNotFound, "dropped"), "OkDocNotFound"},
      {Status("boom"), "InternalError: boom"},
      {Status(Status::Invalid, ""), "Invalid: "},
      {Status(Status::NotFound, "no such key"), "NotFound: no such key"},
      {Status(Status::EncryptionKeyNotFound, "k1"), "EncryptionKeyNotFound: k1"},
      {Status(static_cast<Status::Code>(16), "odd"), "odd"},
      {Status(static_cast<Status::Code>(99), ""), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.status.String(), c.want);
}

TEST_F(StatusTest, SuccessCodes) {
  EXPECT_TRUE(Status());
  EXPECT_TRUE(Status(Status::OkDocNotFound, "x"));
  EXPECT_FALSE(Status(Status::InternalError, "x"));
  EXPECT_FALSE(Status(static_cast<Status::Code>(0xFFFFFFFF), "x"));
  EXPECT_EQ(Status(Status::OkDocNotFound, "x").Message(), "");
  EXPECT_EQ(sizeof(Status), 2 * sizeof(void*));
}

TEST_F(StatusTest, CombiningConstructor) {
  const Status bare(Status(), "context");
  EXPECT_EQ(bare.code(), Status::OK);
  EXPECT_EQ(bare.String(), "OK");

  const Status wrapped(Status(Status::Corruption, "bad block"), "reading table");
  EXPECT_EQ(wrapped.code(), Status::Corruption);
  EXPECT_EQ(wrapped.String(), "Corruption: reading table: bad block");
}

TEST_F(StatusTest, CopyAndAssignment) {
  Status a(Status::IOError, "disk");
  Status b(a);
  EXPECT_EQ(b.String(), "IOError: disk");
  Status& self = a;
  a = self;
  EXPECT_EQ(a.Message(), "disk");
  a = Status();
  EXPECT_EQ(a.String(), "OK");
  EXPECT_EQ(a.Message(), "");
  Status moved(std::move(b));
  EXPECT_EQ(moved.String(), "IOError: disk");

  std::ostringstream out;
  out << moved;
  EXPECT_EQ(out.str(), "IOError: disk");
}

}  // namespace
}  // namespace larch
