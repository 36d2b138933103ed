#pragma once
// For tests of what a program does without one of the system libraries it
// loads at first use: runs one of the calling test program's own tests in a
// child process whose dynamic loader finds, first, a file of the library's
// name that is no library at all (as a half-removed or damaged installation
// leaves it). The test to run skips unless kBrokenLibraryEnv is set, which
// only the child has.
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace murvo::testsupport {

// Set in the child to the library's file name.
inline constexpr const char* kBrokenLibraryEnv = "MURVO_TEST_BROKEN_LIBRARY";

struct ChildRun {
  int status = -1;  // the child's exit status
  std::string output;
};

inline ChildRun RunWithBrokenLibrary(const std::string& file, const std::string& test) {
  ChildRun out;
  std::array<char, 4096> self{};
  ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
  std::string dir = (std::filesystem::temp_directory_path() / "murvo-broken-lib-XXXXXX").string();
  if (n <= 0 || !::mkdtemp(dir.data())) return out;
  std::ofstream(dir + "/" + file) << "not a shared library\n";
  std::string cmd = std::string(kBrokenLibraryEnv) + "='" + file + "' LD_LIBRARY_PATH='" + dir + "' '" +
                    std::string(self.data(), static_cast<size_t>(n)) + "' --gtest_filter='" + test + "' 2>&1";
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    std::array<char, 4096> buf{};
    size_t got;
    while ((got = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.output.append(buf.data(), got);
    int st = ::pclose(p);
    out.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  std::filesystem::remove_all(dir);
  return out;
}

}  // namespace murvo::testsupport
