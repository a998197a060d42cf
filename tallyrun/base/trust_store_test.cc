#include "base/trust_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace base {
namespace {

namespace fs = std::filesystem;

class TrustStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {kEnvCertFile, kEnvCertDir}) {
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      unsetenv(name);
    }
    dir_ = fs::temp_directory_path() / ("trust-store-" + std::to_string(getpid()));
    fs::create_directories(dir_ / "a");
    fs::create_directories(dir_ / "b" / "nested");
    Write("bundle.pem", "BUNDLE");  // no line end: the next file starts on its own line
    Write("a/one.pem", "ONE\n");
    Write("b/two.pem", "TWO\n");
    Write("b/nested/three.pem", "THREE\n");
  }
  void TearDown() override {
    unsetenv(kEnvCertFile);
    unsetenv(kEnvCertDir);
    for (const auto& [name, value] : saved_) setenv(name, value.c_str(), 1);
    fs::remove_all(dir_);
  }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
  std::vector<std::pair<const char*, std::string>> saved_;  // the settings before the test
};

TEST_F(TrustStoreTest, CertFileReplacesTheBundleAndDirectoriesAddTheirFiles) {
  setenv(kEnvCertFile, Path("bundle.pem").c_str(), 1);
  Result<TrustStore> only_file = ReadSystemTrustStore();
  ASSERT_TRUE(only_file.ok()) << only_file.error().Message();
  EXPECT_EQ(only_file->file, Path("bundle.pem"));
  EXPECT_EQ(only_file->pem, "BUNDLE\n");

  // Directories are read one level deep, in the order given.
  setenv(kEnvCertDir, (Path("a") + ":" + Path("missing") + "::" + Path("b")).c_str(), 1);
  Result<TrustStore> with_dirs = ReadSystemTrustStore();
  ASSERT_TRUE(with_dirs.ok()) << with_dirs.error().Message();
  EXPECT_EQ(with_dirs->pem, "BUNDLE\nONE\nTWO\n");

  // Links to the bundle and to a file already read add nothing.
  fs::create_symlink(Path("bundle.pem"), dir_ / "a" / "bundle-link.pem");
  fs::create_symlink(Path("a/one.pem"), dir_ / "b" / "one-link.pem");
  Result<TrustStore> linked = ReadSystemTrustStore();
  ASSERT_TRUE(linked.ok()) << linked.error().Message();
  EXPECT_EQ(linked->pem, "BUNDLE\nONE\nTWO\n");
}

TEST_F(TrustStoreTest, UnreadableFileAndEmptySettings) {
  setenv(kEnvCertFile, Path("missing.pem").c_str(), 1);
  Result<TrustStore> missing = ReadSystemTrustStore();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(),
            "open " + Path("missing.pem") + ": cannot read the system certificate file");

  // Set but empty counts as unset: the platform's bundle.
  setenv(kEnvCertFile, "", 1);
  setenv(kEnvCertDir, "", 1);
  Result<TrustStore> system = ReadSystemTrustStore();
  const std::string said = system.ok() ? system->file : system.error().Message();
  EXPECT_EQ(said.find("missing"), std::string::npos) << said;
}

}  // namespace
}  // namespace base
