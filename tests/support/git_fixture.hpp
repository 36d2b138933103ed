/*
 * Builds a throwaway repository under the temp folder by running the git program: file edits touch
 * only the working tree until a commit stages them all and returns its hash.
 */
#pragma once
// A git repository a test makes and commits to; the code-host stand-in
// serves it from its .git folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pkg/base/random.hpp"
#include "pkg/proc/proc.hpp"

namespace murvo::testsupport {

namespace fs = std::filesystem;

class GitFixture {
 public:
  GitFixture() : dir_(fs::temp_directory_path() / ("ghfix-" + base::RandomHex(6))) {
    fs::create_directories(dir_);
    git({"init", "-q", "-b", "main"});
  }
  ~GitFixture() { fs::remove_all(dir_); }
  void write(const std::string& rel, const std::string& content) {
    fs::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel, std::ios::binary) << content;
  }
  void link(const std::string& rel, const std::string& target) {
    fs::create_directories((dir_ / rel).parent_path());
    fs::create_symlink(target, dir_ / rel);
  }
  // Takes a file or a whole folder; a path that does not exist is no error.
  void remove(const std::string& rel) { fs::remove_all(dir_ / rel); }
  std::string commit() {
    git({"add", "-A"});
    // The identity is passed here so the commit needs no git configuration on the machine, and
    // --allow-empty gives a commit even when nothing changed.
    git({"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "--allow-empty", "-m", "c"});
    // Keeps the 40 hex digits and drops the newline git prints after them.
    return git({"rev-parse", "HEAD"}).substr(0, 40);
  }
  std::string gitDir() const { return (dir_ / ".git").string(); }

 private:
  std::string git(std::vector<std::string> args) {
    // -C is git's own option, so it must precede the subcommand.
    args.insert(args.begin(), {"-C", dir_.string()});
    auto r = proc::Run(base::Background(), {.Path = "git", .Args = args});
    EXPECT_TRUE(r.ok()) << r.Stderr;
    return r.Stdout;
  }
  fs::path dir_;
};

}  // namespace murvo::testsupport
