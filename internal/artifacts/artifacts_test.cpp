/*
 * Runs the artifact store against a scratch directory made for each test. Artifacts go in through
 * Put and come back through Open, and the tests compare the files, permission bits and error texts
 * that result. The fixture keeps the store's root below the scratch directory rather than at it,
 * so a test can place files beside the store and try to reach them by path or by link. SafeName
 * and TightenStore are called directly, without the fixture's store.
 */
#include "internal/artifacts/artifacts.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace murvo::artifacts {
namespace {

class ArtifactStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/murvo-artifacts-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Neither "data" nor "artifacts" exists yet, so NewFSStore has to create both levels.
    root_ = dir_ / "data" / "artifacts";
    auto s = NewFSStore(root_.string());
    ASSERT_TRUE(s) << s.error().What();
    store_ = *s;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Folds a failure into the returned text behind "error: ", so one string comparison covers both
  // contents and refusals.
  std::string ReadBack(const std::string& path) {
    auto r = store_->Open(path);
    if (!r) return "error: " + r.error().What();
    auto all = (*r)->ReadAtMost(kMaxBytes);
    return all ? *all : "error: " + all.error().What();
  }

  fs::path dir_, root_;
  std::shared_ptr<FSStore> store_;
};

TEST_F(ArtifactStore, RootCreatedWithParents) {
  EXPECT_TRUE(fs::is_directory(root_));
  // The store and the parents it made are its owner's alone.
  EXPECT_EQ(fs::status(root_).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir_ / "data").permissions() & fs::perms::all, fs::perms::owner_all);
  // A regular file stands where a parent folder is needed, so mkdir below it fails with "not a
  // directory".
  std::ofstream(dir_ / "file") << "x";
  auto bad = NewFSStore((dir_ / "file" / "artifacts").string());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().What().starts_with("artifacts: create root: mkdir ")) << bad.error().What();
  EXPECT_TRUE(bad.error().What().ends_with(": not a directory")) << bad.error().What();
}

// A store an earlier server made with 0755 folders and 0644 files becomes
// private at once; a link in it is not followed out of it.
TEST_F(ArtifactStore, AnEarlierOpenStoreIsMadePrivate) {
  fs::path old = dir_ / "old";
  fs::create_directories(old / "step-1");
  std::ofstream(old / "step-1" / "shot.png") << "png";
  std::ofstream(dir_ / "outside") << "x";
  fs::create_symlink(dir_ / "outside", old / "step-1" / "link");
  // Modes are set explicitly because those given at creation depend on the process's umask. The
  // first element is spelled as a pair to fix the type of the others.
  for (auto [p, m] : {std::pair{old, 0755}, {old / "step-1", 0755}, {old / "step-1" / "shot.png", 0644},
                      {dir_ / "outside", 0644}})
    ::chmod(p.c_str(), m);
  auto perms = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };

  auto n = TightenStore(old.string());
  ASSERT_TRUE(n) << n.error().What();
  // The three changes are the root, step-1 and shot.png; neither the link nor its target is
  // counted.
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(perms(old), fs::perms::owner_all);
  EXPECT_EQ(perms(old / "step-1"), fs::perms::owner_all);
  EXPECT_EQ(perms(old / "step-1" / "shot.png"), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(perms(dir_ / "outside") & fs::perms::others_read, fs::perms::others_read) << "the link's target is not touched";
  // The fallback of 9 keeps a failed call from looking like the expected count of 0. A second run
  // has nothing left to change, and a missing directory counts as success.
  EXPECT_EQ(TightenStore(old.string()).value_or(9), 0u) << "private already";
  EXPECT_EQ(TightenStore((dir_ / "missing").string()).value_or(9), 0u);
}

TEST_F(ArtifactStore, SizeCap) {
  // Exactly 4194304 bytes are accepted; the same text plus one byte is refused.
  std::string exact(kMaxBytes, 'a');
  auto ok = store_->Put("sr-1", "big.bin", exact);
  ASSERT_TRUE(ok) << ok.error().What();
  EXPECT_EQ(fs::file_size(*ok), kMaxBytes);

  auto over = store_->Put("sr-1", "bigger.bin", exact + "b");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().What(), "artifacts: 4194305 bytes exceeds the 4194304 byte cap");
  EXPECT_FALSE(fs::exists(root_ / "sr-1" / "bigger.bin"));
}

TEST_F(ArtifactStore, SafeNames) {
  struct Case {
    std::string in, want;
  };
  // Only the last path component counts, after blanks and trailing slashes are dropped, so
  // "dir/sub/" gives "sub". Names that begin with two dots get a generated name, while a single
  // leading dot is kept. Inputs that reduce to the same thing share one generated name: "a/.."
  // matches "..", and "///" matches the empty string.
  const Case cases[] = {
      {"out/shot.png", "shot.png"},
      {"  shot.png  ", "shot.png"},
      {"dir/sub/", "sub"},
      {"..", "artifact-5ec1f7e700f37c3d"},
      {"a/..", "artifact-5ec1f7e700f37c3d"},
      {"..hidden", "artifact-27b2a250c55026b9"},
      {"", "artifact-cdb4ee2aea69cc6a"},
      {"   ", "artifact-cdb4ee2aea69cc6a"},
      {".", "artifact-cdb4ee2aea69cc6a"},
      {"///", "artifact-cdb4ee2aea69cc6a"},
      {".hidden", ".hidden"},
      {"../../etc/passwd", "passwd"},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeName(c.in), c.want) << c.in;
}

TEST_F(ArtifactStore, PutLayoutAndReplace) {
  // The step id is reduced like a file name, so "../../step-1" becomes a folder directly under the
  // root.
  auto p = store_->Put("../../step-1", "out/shot.png", "png-bytes");
  ASSERT_TRUE(p) << p.error().What();
  EXPECT_EQ(*p, (root_ / "step-1" / "shot.png").string());
  EXPECT_EQ(Slurp(*p), "png-bytes");
  EXPECT_EQ(fs::status(*p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(root_ / "step-1").permissions() & fs::perms::all, fs::perms::owner_all);

  // "out/shot.png" and "shot.png" reduce to the same name, so this second Put replaces the first
  // file instead of adding one.
  auto again = store_->Put("../../step-1", "shot.png", "second");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *p);
  EXPECT_EQ(Slurp(*p), "second");
  // No temporary files are left beside the artifact.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "step-1"), fs::directory_iterator()), 1);

  auto dots = store_->Put("step-1", "..", "x");
  ASSERT_TRUE(dots);
  EXPECT_EQ(fs::path(*dots).filename(), "artifact-5ec1f7e700f37c3d");
  auto empty = store_->Put("", "", "y");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (root_ / "artifact-cdb4ee2aea69cc6a" / "artifact-cdb4ee2aea69cc6a").string());
}

TEST_F(ArtifactStore, OpenInsideAndOutside) {
  auto p = store_->Put("step-1", "notes.txt", "hello");
  ASSERT_TRUE(p);
  EXPECT_EQ(ReadBack(*p), "hello");

  fs::create_directories(dir_ / "elsewhere");
  std::ofstream(dir_ / "elsewhere" / "secret") << "secret";
  std::ofstream(dir_ / "data" / "sibling") << "sibling";

  // The paths leave the root by dot-dot, by absolute path and by a shared text prefix. The last
  // one is never created, yet must be reported as outside, not as missing.
  const std::string outsidePaths[] = {
      (root_ / ".." / "sibling").string(),
      (root_ / "step-1" / ".." / ".." / "sibling").string(),
      (dir_ / "elsewhere" / "secret").string(),
      "/etc/passwd",
      (dir_ / "data" / "artifacts-other").string(),  // shares the root's text as a prefix
  };
  for (const auto& path : outsidePaths) {
    EXPECT_EQ(ReadBack(path), "error: artifacts: \"" + path + "\" is outside the store") << path;
  }
  // A path inside the root that does not exist gives the ordinary open error, which keeps absent
  // files distinct from refused ones.
  auto missing = store_->Open((root_ / "step-1" / "nope").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "open " + (root_ / "step-1" / "nope").string() + ": no such file or directory");
}

TEST_F(ArtifactStore, OpenRelativeToWorkingDirectory) {
  auto p = store_->Put("step-1", "a.txt", "rel");
  ASSERT_TRUE(p);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  auto rel = FSStore("data/artifacts");
  auto r = rel.Open("data/artifacts/step-1/a.txt");
  auto outside = rel.Open("data/sibling");
  // The working directory belongs to the whole process, so it is restored before the assertions on
  // the results, which could leave the test early.
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(*(*r)->ReadAtMost(100), "rel");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().What(), "artifacts: \"data/sibling\" is outside the store");
}

TEST_F(ArtifactStore, SymlinksOutAreRefused) {
  fs::create_directories(dir_ / "elsewhere");
  std::ofstream(dir_ / "elsewhere" / "secret") << "secret";
  fs::create_directories(root_ / "step-1");
  fs::create_symlink(dir_ / "elsewhere" / "secret", root_ / "step-1" / "link-file");
  fs::create_directory_symlink(dir_ / "elsewhere", root_ / "link-dir");
  fs::create_symlink("../../elsewhere/secret", root_ / "step-1" / "relative-link");

  // The refusal quotes the path as it was asked for, not the place the link leads to.
  for (const auto& p : {root_ / "step-1" / "link-file", root_ / "link-dir" / "secret", root_ / "step-1" / "relative-link"}) {
    EXPECT_EQ(ReadBack(p.string()), "error: artifacts: \"" + p.string() + "\" is outside the store") << p;
  }

  // A link that stays inside the store is fine.
  ASSERT_TRUE(store_->Put("step-2", "real.txt", "inside"));
  // The target is relative to the link's own folder, step-1, so it resolves to step-2 within the
  // same root.
  fs::create_symlink("../step-2/real.txt", root_ / "step-1" / "inner-link");
  EXPECT_EQ(ReadBack((root_ / "step-1" / "inner-link").string()), "inside");
}

TEST_F(ArtifactStore, PutNeverWritesThroughLinks) {
  fs::create_directories(dir_ / "elsewhere");
  std::ofstream(dir_ / "elsewhere" / "victim") << "untouched";
  // A step folder that is a link out of the store is refused.
  fs::create_directory_symlink(dir_ / "elsewhere", root_ / "step-evil");
  // The folder behind the link really contains a file called "victim", so following the link would
  // change it; the last check of this test would show that.
  auto viaDir = store_->Put("step-evil", "victim", "overwritten");
  ASSERT_FALSE(viaDir);
  EXPECT_TRUE(viaDir.error().What().starts_with("artifacts: create dir: ")) << viaDir.error().What();
  // A file name that is a link out of the store is replaced, not followed.
  fs::create_directories(root_ / "step-1");
  fs::create_symlink(dir_ / "elsewhere" / "victim", root_ / "step-1" / "shot.png");
  auto viaFile = store_->Put("step-1", "shot.png", "new");
  ASSERT_TRUE(viaFile) << viaFile.error().What();
  EXPECT_FALSE(fs::is_symlink(root_ / "step-1" / "shot.png"));
  EXPECT_EQ(Slurp(root_ / "step-1" / "shot.png"), "new");
  EXPECT_EQ(Slurp(dir_ / "elsewhere" / "victim"), "untouched");
}

TEST_F(ArtifactStore, ReadAtMostStopsPastTheLimit) {
  auto p = store_->Put("s", "f", std::string(100, 'z'));
  ASSERT_TRUE(p);
  auto r = store_->Open(*p);
  ASSERT_TRUE(r);
  auto got = (*r)->ReadAtMost(10);
  ASSERT_TRUE(got);
  // With a limit of 10 and 100 bytes stored, 11 bytes come back. The extra byte lets a caller tell
  // a file that is too long from one that fits exactly.
  EXPECT_EQ(got->size(), 11u);
}

}  // namespace
}  // namespace murvo::artifacts
