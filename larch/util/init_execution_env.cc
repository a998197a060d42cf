// Linked into every engine test program above the switch itself: the engine
// requires the host's execution-environment switch before any other call.
#include <gtest/gtest.h>

#include "util/execution_env.h"

namespace {

class InstallExecutionEnv : public ::testing::Environment {
 public:
  void SetUp() override { larch::ExecutionEnvRegistry::InitDefault(); }
};

[[maybe_unused]] ::testing::Environment* const installed =
    ::testing::AddGlobalTestEnvironment(new InstallExecutionEnv);

}  // namespace
