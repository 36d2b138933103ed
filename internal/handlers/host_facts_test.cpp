/*
 * Checks machineInfo three ways: against the real machine, against hand-made probes, and through
 * CommandHostProbe with a shell script named sysctl put first on PATH. The expected values come
 * from a second source, such as statfs and /proc/meminfo, or from the text a probe returns. The
 * probes vary one answer at a time to show which source wins and what each fact falls back to. The
 * tests need Linux, and the last one changes PATH for the whole process while it runs.
 */
#include "internal/handlers/host_facts.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/result.hpp"

#include <sys/statfs.h>
#include <unistd.h>

#include <filesystem>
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
  // An upper bound, not an equality: the configured count also includes processors that are
  // offline.
  EXPECT_LE(m.cores, sysconf(_SC_NPROCESSORS_CONF));

  // MemTotal is the first line of /proc/meminfo, so one word and one number are enough; its kB are
  // units of 1024 bytes.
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
  // Free space on /tmp can change between two calls, so it is only bounded by the total.
  EXPECT_LE(m.disk_free, m.disk_total);

  nlohmann::json j = m;
  // The exact size makes a key added to to_json fail here until the list below names it too.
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
        return base::Fail(base::Error("exec: \"sysctl\": executable file not found in $PATH"));
      },
      .meminfo = [] { return base::Result<std::string>("MemTotal:       16384 kB\nMemFree: 1 kB\n"); },
  };
  // The path does not exist, so both disk figures must be 0 while the other facts still arrive.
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
        return base::Fail(base::Error("unknown"));
      },
      .meminfo = [] { return base::Result<std::string>("MemTotal: 1 kB\n"); },
  };
  m = machineInfo(base::Background(), "/", mac);
  EXPECT_EQ(m.model, "Mac14,2");
  EXPECT_EQ(m.cpu, "Apple M2");
  // The probe's meminfo would give 1024, so this value shows that hw.memsize is preferred when it
  // is usable.
  EXPECT_EQ(m.mem_total, 17179869184);

  // A memory size of 0 or garbage falls back to meminfo; no meminfo gives 0.
  HostProbe zero{
      .sysctl = [](const base::Context&, std::string_view name) -> base::Result<std::string> {
        return std::string(name == "hw.memsize" ? "0" : "x");
      },
      .meminfo = [] { return base::Result<std::string>("Other: 5 kB\nMemTotal: 2 kB\n"); },
  };
  // The Other line must be skipped: 2 kB from MemTotal gives 2 * 1024 = 2048.
  EXPECT_EQ(machineInfo(base::Background(), "/", zero).mem_total, 2048);
  HostProbe nothing{
      .sysctl = [](const base::Context&, std::string_view) -> base::Result<std::string> { return std::string("12abc"); },
      .meminfo = []() -> base::Result<std::string> { return base::Fail(base::Error("no /proc")); },
  };
  EXPECT_EQ(machineInfo(base::Background(), "/", nothing).mem_total, 0);
}

TEST(HostFacts, SysctlCommand) {
  // A stand-in sysctl on PATH answers like macOS's: the command's output is
  // trimmed, and memory comes from hw.memsize.
  char tmpl[] = "/tmp/murvo-sysctl-XXXXXX";
  // mkdtemp writes the final name into tmpl, which is why it is a writable array.
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  {
    // The enclosing block closes the stream, so the script is complete and no longer open for
    // writing when it is run.
    std::ofstream f(dir + "/sysctl");
    f << "#!/bin/sh\n"
         "[ \"$1\" = -n ] || exit 2\n"
         "case \"$2\" in\n"
         "  hw.model) echo ' MacBookPro18,3 ' ;;\n"
         "  machdep.cpu.brand_string) echo 'Apple M1 Pro' ;;\n"
         "  hw.memsize) echo 34359738368 ;;\n"
         "  *) echo 'unknown oid' >&2; exit 1 ;;\n"
         "esac\n";
  }
  ASSERT_EQ(::chmod((dir + "/sysctl").c_str(), 0755), 0);
  std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (dir + ":" + oldPath).c_str(), 1);
  MachineInfo m = machineInfo(base::Background(), "/", CommandHostProbe());
  // Without a sysctl at all, the two model facts are empty and /proc answers memory.
  setenv("PATH", "/nonexistent", 1);
  MachineInfo none = machineInfo(base::Background(), "/", CommandHostProbe());
  // PATH is restored and the directory removed before the checks, so a failed check leaves neither
  // behind.
  setenv("PATH", oldPath.c_str(), 1);
  std::filesystem::remove_all(dir);

  EXPECT_EQ(m.model, "MacBookPro18,3");
  EXPECT_EQ(m.cpu, "Apple M1 Pro");
  EXPECT_EQ(m.mem_total, 34359738368);
  EXPECT_EQ(none.model, "");
  EXPECT_EQ(none.cpu, "");
  EXPECT_EQ(none.mem_total, machineInfo(base::Background(), "/").mem_total);
  EXPECT_GT(none.mem_total, 0);
}

}  // namespace
}  // namespace murvo::handlers
