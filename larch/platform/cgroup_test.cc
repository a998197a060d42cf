#include "platform/cgroup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

namespace hd::cgroup {
namespace {

namespace fs = std::filesystem;

// A fake root laid out like / with proc/mounts and cgroup hierarchies.
class FakeRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::path(::testing::TempDir()) /
           ("cgroup-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "proc");
    set_trace_callback([this](std::string_view line) { trace.emplace_back(line); });
  }
  void TearDown() override {
    set_trace_callback(nullptr);
    fs::remove_all(root);
  }

  void Write(const fs::path& rel, const std::string& text) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << text;
  }
  void Mounts(const std::string& text) { Write("proc/mounts", text); }
  std::unique_ptr<ControlGroup> Create() { return ControlGroup::create(root.string(), 4242); }
  bool Traced(const std::string& line) const {
    for (const auto& t : trace) {
      if (t == line) return true;
    }
    return false;
  }

  fs::path root;
  std::vector<std::string> trace;
};

TEST_F(FakeRoot, NoCgroupMountsGiveEmptyV1Reader) {
  Mounts("proc /proc proc rw 0 0\n");
  auto cg = Create();
  EXPECT_EQ(cg->get_version(), 1);
  EXPECT_EQ(cg->get_max_memory(), 0u);
  EXPECT_EQ(cg->get_current_memory(), 0u);
  EXPECT_EQ(cg->get_available_cpu_count_from_quota(), 0u);
  CpuStats zero = cg->get_cpu_stats();
  EXPECT_EQ(zero.usage + zero.user + zero.system + zero.nr_periods, 0u);
  EXPECT_FALSE(cg->get_pressure_data(PressureType::Cpu));
  cpu_set_t set;
  sched_getaffinity(0, sizeof(set), &set);
  EXPECT_EQ(cg->get_available_cpu_count(), uint64_t(CPU_COUNT(&set)));
  EXPECT_TRUE(Traced("No V1 or V2 control groups found"));
  EXPECT_EQ(cg->getRoot(), root);
}

TEST_F(FakeRoot, V1ControllersWinOverUnified) {
  Mounts(
      "cgroup /sys/fs/cgroup/cpu,cpuacct cgroup rw,nosuid,cpu,cpuacct 0 0\n"
      "cgroup /sys/fs/cgroup/memory cgroup rw,memory 0 0\n"
      "cgroup2 /sys/fs/cgroup/unified cgroup2 rw 0 0\n");
  Write("sys/fs/cgroup/cpu,cpuacct/cgroup.procs", "1\n");
  Write("sys/fs/cgroup/cpu,cpuacct/grp/cgroup.procs", "17\n4242\n");
  Write("sys/fs/cgroup/cpu,cpuacct/grp/cpuacct.stat", "user 5\nsystem 7\n");
  Write("sys/fs/cgroup/cpu,cpuacct/grp/cpuacct.usage", "1999\n");
  Write("sys/fs/cgroup/cpu,cpuacct/grp/cpu.stat",
        "nr_periods 10\nnr_throttled 2\nthrottled_time 5000\n");
  Write("sys/fs/cgroup/cpu,cpuacct/grp/cpu.cfs_quota_us", "50000\n");
  Write("sys/fs/cgroup/memory/a/b/cgroup.procs", "4242\n");
  Write("sys/fs/cgroup/memory/a/b/memory.limit_in_bytes", "9223372036854771712\n");
  Write("sys/fs/cgroup/memory/a/b/memory.usage_in_bytes", "1048576\n");
  Write("sys/fs/cgroup/memory/a/b/memory.stat", "cache 300\ntotal_cache 900\nactive_file 40\n");
  Write("sys/fs/cgroup/unified/cgroup.procs", "4242\n");
  auto cg = Create();
  ASSERT_EQ(cg->get_version(), 1);
  EXPECT_FALSE(Traced("No V1 control groups found. Try to configure V2"));
  CpuStats s = cg->get_cpu_stats();
  EXPECT_EQ(s.user, 5u * (1000 / sysconf(_SC_CLK_TCK)) * 1000);
  EXPECT_EQ(s.usage, 1u);
  EXPECT_EQ(s.nr_periods, 10u);
  EXPECT_EQ(s.throttled, 5u);
  // No cfs_period_us: the period is 100000.
  EXPECT_EQ(cg->get_available_cpu_count_from_quota(), 50u);
  EXPECT_EQ(cg->get_available_cpu_count(), 1u);
  EXPECT_EQ(cg->get_max_memory(), 9223372036854771712u);
  EXPECT_EQ(cg->get_current_memory(), 1048576u);
  EXPECT_EQ(cg->get_current_cache_memory(), 300u);
  EXPECT_EQ(cg->get_current_active_file_memory(), 40u);
  EXPECT_EQ(cg->get_current_inactive_file_memory(), 0u);
  EXPECT_TRUE(Traced("Found it in " + (root / "sys/fs/cgroup/memory/a/b").generic_string()));
}

TEST_F(FakeRoot, V1QuotaFilesAndLaterMountWins) {
  Mounts(
      "cgroup /c1 cgroup rw,cpu 0 0\n"
      "cgroup /c2 cgroup rw,cpu 0 0\n");
  Write("c1/cgroup.procs", "4242\n");
  Write("c2/cgroup.procs", "4242\n");
  Write("c1/cpu.cfs_quota_us", "150000\n");
  Write("c2/cpu.cfs_quota_us", "-1\n");
  auto cg = Create();
  EXPECT_EQ(cg->get_available_cpu_count_from_quota(), 0u);  // c2 holds -1
  Write("c2/cpu.cfs_period_us", "0\n");
  EXPECT_EQ(cg->get_available_cpu_count_from_quota(), 0u);
  Write("c2/cpu.cfs_period_us", "100000\n");
  Write("c2/cpu.cfs_quota_us", "101000\n");
  EXPECT_EQ(cg->get_available_cpu_count_from_quota(), 101u);
  EXPECT_EQ(cg->get_available_cpu_count(), 2u);
}

TEST_F(FakeRoot, V2ReaderFiles) {
  Mounts("cgroup2 /sys/fs/cgroup cgroup2 rw,nsdelegate 0 0\n");
  Write("sys/fs/cgroup/cgroup.procs", "1\n");
  Write("sys/fs/cgroup/user.slice/cgroup.procs", "04242\n42 4242\n");  // no match
  Write("sys/fs/cgroup/system.slice/app/cgroup.procs", "4242\n");
  const fs::path dir = "sys/fs/cgroup/system.slice/app";
  Write(dir / "memory.max", "max\n");
  Write(dir / "memory.current", "12345\n");
  Write(dir / "memory.stat", "anon 1\nfile 77\ninactive_file 9\n");
  Write(dir / "cpu.stat",
        "usage_usec 100\nuser_usec 60\nsystem_usec 40\nnr_bursts 3\nburst_usec 8\n");
  Write(dir / "cpu.pressure",
        "some avg10=1.50 avg60=0.80 avg300=0.20 total=12345\n"
        "full avg10=0.00 avg60=0.00 avg300=0.00 total=5\n");
  auto cg = Create();
  ASSERT_EQ(cg->get_version(), 2);
  EXPECT_TRUE(Traced("Add V2 controller at " + (root / dir).generic_string()));
  EXPECT_EQ(cg->get_max_memory(), 0u);
  Write(dir / "memory.max", "1073741824\n");
  EXPECT_EQ(cg->get_max_memory(), 1073741824u);
  EXPECT_EQ(cg->get_current_memory(), 12345u);
  EXPECT_EQ(cg->get_current_cache_memory(), 77u);
  EXPECT_EQ(cg->get_current_inactive_file_memory(), 9u);
  CpuStats s = cg->get_cpu_stats();
  EXPECT_EQ(s.usage, 100u);
  EXPECT_EQ(s.user, 60u);
  EXPECT_EQ(s.burst, 8u);
  auto p = cg->get_pressure_data(PressureType::Cpu);
  ASSERT_TRUE(p);
  EXPECT_FLOAT_EQ(p->some.avg10, 1.5f);
  EXPECT_EQ(p->full.total_stall_time, 5);
  EXPECT_FALSE(cg->get_pressure_data(PressureType::Io));  // missing file
  EXPECT_THROW(cg->get_pressure_data(PressureType(7)), std::invalid_argument);

  struct Case {
    const char* text;
    uint64_t quota;
  } cases[] = {{"max 100000\n", 0},     {"150000 100000\n", 150}, {"150000 0\n", 0},
               {"150000  100000\n", 0}, {"33333 100000\n", 33},   {"", 0},
               {"garbage\n", 0}};
  for (const auto& c : cases) {
    Write(dir / "cpu.max", c.text);
    EXPECT_EQ(cg->get_available_cpu_count_from_quota(), c.quota) << c.text;
  }
}

TEST_F(FakeRoot, UnifiedMountWithoutThePid) {
  Mounts("cgroup2 /sys/fs/cgroup cgroup2 rw 0 0\n");
  Write("sys/fs/cgroup/cgroup.procs", "1\n");
  auto cg = Create();
  EXPECT_EQ(cg->get_version(), 1);
  EXPECT_TRUE(Traced("Pid not found anywhere"));
  EXPECT_TRUE(Traced("No V1 or V2 control groups found"));
}

TEST_F(FakeRoot, MissingMountTableThrows) { EXPECT_THROW(Create(), std::system_error); }

TEST_F(FakeRoot, SystemPressureFiles) {
  Mounts("");
  auto cg = Create();
  EXPECT_FALSE(cg->get_system_pressure_data(PressureType::Memory));
  Write("proc/pressure/cpu", "some avg10=0.10 avg60=0.20 avg300=0.30 total=99\n");
  auto cpu = cg->get_system_pressure_data(PressureType::Cpu);
  ASSERT_TRUE(cpu);
  EXPECT_EQ(cpu->some.total_stall_time, 99);
  EXPECT_EQ(cpu->full.total_stall_time, 0);
  Write("proc/pressure/io", "some avg10=0.10 avg60=0.20 avg300=0.30 total=99\n");
  EXPECT_FALSE(cg->get_system_pressure_data(PressureType::Io));
  EXPECT_THROW(cg->get_system_pressure_data(PressureType(-1)), std::invalid_argument);
}

TEST_F(FakeRoot, PressureParserLines) {
  const fs::path file = root / "p";
  auto parse = [&](const std::string& text, PressureType type, bool allow) {
    std::ofstream(file) << text;
    return ControlGroup::get_pressure_data_from_file(file, type, allow);
  };
  EXPECT_FALSE(parse("some avg10=1 avg60=1 avg300=1 total=1\n", PressureType::Cpu, false));
  EXPECT_FALSE(parse("full avg10=1 avg60=1 avg300=1 total=1\n", PressureType::Cpu, true));
  EXPECT_FALSE(parse("", PressureType::Cpu, true));
  // Wrong order, too few fields: ignored; a sixth field: ignored.
  EXPECT_FALSE(parse("some avg10=1 avg60=1 total=1 avg300=1\nsome avg10=1 avg60=1 avg300=1\n",
                     PressureType::Cpu, true));
  auto two = parse(
      "some avg10=1.00 avg60=1 avg300=1 total=1 extra\n"
      "some avg10=2.00 avg60=1 avg300=1 total=2\n"
      "full avg10=0 avg60=0 avg300=0 total=0\n",
      PressureType::Memory, false);
  ASSERT_TRUE(two);
  EXPECT_FLOAT_EQ(two->some.avg10, 2.0f);
  try {
    parse("full avg10=abc avg60=0.00 avg300=0.00 total=0\n", PressureType::Io, false);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "stof");
  }
  EXPECT_THROW(parse("some avg10=0 avg60=0 avg300=0 total=x\n", PressureType::Io, false),
               std::invalid_argument);
  EXPECT_THROW(parse("some avg10=0 avg60=0 avg300=0 total=99999999999999999999999\n",
                     PressureType::Io, false),
               std::out_of_range);
}

TEST(PressureTest, NamesAndJson) {
  EXPECT_EQ(to_string(PressureType::Io), "io");
  std::ostringstream os;
  os << PressureType::Memory;
  EXPECT_EQ(os.str(), "memory");
  try {
    to_string(PressureType(3));
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "to_string() Invalid PressureType: 3");
  }
  PressureStats stats;
  stats.some = {1.5f, 0.8f, 0.2f, 12345};
  nlohmann::json j = stats;
  EXPECT_EQ(j["some"].dump(),
            R"({"avg10":"1.50","avg300":"0.20","avg60":"0.80","total_stall_time_usec":"12345"})");
  EXPECT_EQ(j["full"]["total_stall_time_usec"], "0");
}

TEST(AvailableCpuTest, EnvironmentOverride) {
  setenv("HALDEN_CPU_COUNT", " 4 ", 1);
  EXPECT_EQ(hd::get_available_cpu_count(), 4u);
  setenv("HALDEN_CPU_COUNT", "4x", 1);
  EXPECT_THROW(hd::get_available_cpu_count(), std::logic_error);
  setenv("HALDEN_CPU_COUNT", "", 1);
  EXPECT_THROW(hd::get_available_cpu_count(), std::invalid_argument);
  unsetenv("HALDEN_CPU_COUNT");
  EXPECT_GE(hd::get_available_cpu_count(), 1u);
}

}  // namespace
}  // namespace hd::cgroup
