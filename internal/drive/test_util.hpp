#pragma once
// Folders and files for the drive tests.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "pkg/base/context.hpp"
#include "pkg/proc/proc.hpp"

namespace murvo::drive::testutil {

namespace fs = std::filesystem;

// A temporary folder removed when the test ends.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/murvo-drive-XXXXXX";
    if (::mkdtemp(tmpl)) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, std::string_view content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs a program to its end; its combined output.
inline std::string RunCmd(std::vector<std::string> argv, const std::string& dir = "", std::string input = "") {
  proc::Command cmd{.Path = argv[0], .Args = {argv.begin() + 1, argv.end()}, .Dir = dir};
  proc::RunOptions opt{.CombinedOutput = true};
  if (!input.empty()) opt.Stdin = std::move(input);
  auto r = proc::Run(base::Background(), cmd, opt);
  EXPECT_TRUE(r.ok()) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << r.Stdout;
  return r.Stdout;
}

inline std::string Git(const std::string& dir, std::vector<std::string> args) {
  std::vector<std::string> argv = {"git", "-C", dir, "-c", "user.email=t@example.com", "-c", "user.name=T"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCmd(argv);
}

// A repository at dir with one committed file.
inline void MakeRepo(const std::string& dir) {
  fs::create_directories(dir);
  Git(dir, {"init", "-q", "-b", "main"});
  WriteFile(dir + "/README.md", "hello\n");
  fs::create_directories(dir + "/sub");
  WriteFile(dir + "/sub/a.txt", "a\n");
  Git(dir, {"add", "-A"});
  Git(dir, {"commit", "-q", "-m", "first"});
}

}  // namespace murvo::drive::testutil
