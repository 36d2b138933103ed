#include "internal/handlers/host_facts.hpp"

#include <sys/statfs.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace murvo::handlers {
namespace {

TEST(HostFacts, ThisMachine) {
  MachineInfo m = machineInfo(base::Background(), "/tmp");
  EXPECT_EQ(m.os, "linux");
  EXPECT_FALSE(m.arch.empty());
  EXPECT_GE(m.cores, 1);
  EXPECT_LE(m.cores, sysconf(_SC_NPROCESSORS_CONF));

  std::ifstream in("/proc/meminfo");
  std::string key;
  int64_t kib = 0;
  in >> key >> kib;
  ASSERT_EQ(key, "MemTotal:");
  EXPECT_EQ(m.mem_total, kib * 1024);

  struct statfs st {};
  ASSERT_EQ(statfs("/tmp", &st), 0);
  EXPECT_EQ(m.disk_total, static_cast<int64_t>(st.f_blocks) * static_cast<int64_t>(st.f_bsize));
  EXPECT_GT(m.disk_total, 0);
  EXPECT_LE(m.disk_free, m.disk_total);

  nlohmann::json j = m;
  EXPECT_EQ(j.size(), 8u);
  for (const char* k : {"model", "cpu", "cores", "mem_total", "disk_total", "disk_free", "os", "arch"}) {
    EXPECT_TRUE(j.contains(k)) << k;
  }
  EXPECT_TRUE(j["cores"].is_number_integer());
}

TEST(HostFacts, EachFactDegradesOnItsOwn) {
  // No sysctl at all: model and cpu are empty and memory comes from meminfo.
  HostProbe noSysctl{
      .sysctl = [](const base::Context&, std::string_view) -> base::Result<std::string> {
        return base::Failf("exec: \"sysctl\": executable file not found in $PATH");
      },
      .meminfo = [] { return base::Result<std::string>("MemTotal:       16384 kB\nMemFree: 1 kB\n"); },
  };
  MachineInfo m = machineInfo(base::Background(), "/no/such/path", noSysctl);
  EXPECT_EQ(m.model, "");
  EXPECT_EQ(m.cpu, "");
  EXPECT_EQ(m.mem_total, 16384 * 1024);
  EXPECT_EQ(m.disk_total, 0);
  EXPECT_EQ(m.disk_free, 0);
  EXPECT_GE(m.cores, 1);

  // sysctl answers: trimmed texts, and the memory size read as a number.
  HostProbe mac{
      .sysctl = [](const base::Context&, std::string_view name) -> base::Result<std::string> {
        if (name == "hw.model") return std::string("Mac14,2\n");
        if (name == "machdep.cpu.brand_string") return std::string("  Apple M2 \n");
        if (name == "hw.memsize") return std::string("17179869184\n");
        return base::Failf("unknown");
      },
      .meminfo = [] { return base::Result<std::string>("MemTotal: 1 kB\n"); },
  };
  m = machineInfo(base::Background(), "/", mac);
  EXPECT_EQ(m.model, "Mac14,2");
  EXPECT_EQ(m.cpu, "Apple M2");
  EXPECT_EQ(m.mem_total, 17179869184);

  // A memory size of 0 or garbage falls back to meminfo; no meminfo gives 0.
  HostProbe zero{
      .sysctl = [](const base::Context&, std::string_view name) -> base::Result<std::string> {
        return std::string(name == "hw.memsize" ? "0" : "x");
      },
      .meminfo = [] { return base::Result<std::string>("Other: 5 kB\nMemTotal: 2 kB\n"); },
  };
  EXPECT_EQ(machineInfo(base::Background(), "/", zero).mem_total, 2048);
  HostProbe nothing{
      .sysctl = [](const base::Context&, std::string_view) -> base::Result<std::string> { return std::string("12abc"); },
      .meminfo = []() -> base::Result<std::string> { return base::Failf("no /proc"); },
  };
  EXPECT_EQ(machineInfo(base::Background(), "/", nothing).mem_total, 0);
}

}  // namespace
}  // namespace murvo::handlers
