/*
 * Runs the folder functions on a real temporary tree and reads the modes back with stat, so the
 * results are checked against the file system and not only against what the functions return.
 */
#include "pkg/base/private_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "pkg/base/random.hpp"

using namespace murvo::base;

// Folders made for a person's data are theirs alone, parents included, under
// the usual umask; what existed is reported, not changed, until tightened.
TEST(PrivateDir, MadeOwnerOnlyExistingReportedTightenedOnRequest) {
  namespace fs = std::filesystem;
  // The random suffix keeps parallel or repeated runs from meeting each other's folders.
  fs::path root = fs::temp_directory_path() / ("private-dir-" + RandomHex(6));
  auto mode = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0u;
  };
  // The umask belongs to the whole process, so the old one is kept and put back at the end.
  mode_t old = ::umask(022);
  fs::create_directories(root / "shared");
  ::chmod((root / "shared").c_str(), 0755);

  auto made = MakePrivateDir((root / "a" / "b" / "data").string());
  ASSERT_TRUE(made) << made.error().What();
  EXPECT_TRUE(made->Made);
  EXPECT_FALSE(made->OpenToOthers());
  for (auto p : {root / "a", root / "a" / "b", root / "a" / "b" / "data"}) EXPECT_EQ(mode(p), 0700u) << p;

  auto found = MakePrivateDir((root / "shared").string());
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->Made);
  EXPECT_TRUE(found->OpenToOthers());
  EXPECT_EQ(mode(root / "shared"), 0755u) << "an existing folder is left as it is";

  auto was = Tighten((root / "shared").string(), 0700);
  ASSERT_TRUE(was);
  EXPECT_EQ(ModeText(*was), "0755");
  EXPECT_EQ(mode(root / "shared"), 0700u);
  // value_or(1) turns an error into 1, so a failed call cannot pass for the expected 0.
  EXPECT_EQ(Tighten((root / "shared").string(), 0700).value_or(1), 0u) << "private already";
  EXPECT_EQ(Tighten((root / "missing").string(), 0600).value_or(1), 0u);

  std::ofstream(root / "file") << "x";
  EXPECT_FALSE(MakePrivateDir((root / "file").string()));
  // Here a parent is a plain file, so the failure comes from mkdir below it, not from the first
  // stat.
  EXPECT_FALSE(MakePrivateDir((root / "file" / "below").string()));
  ::umask(old);
  fs::remove_all(root);
}
