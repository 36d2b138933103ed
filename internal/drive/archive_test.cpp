#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/drive/drive.hpp"
#include "internal/drive/packed.hpp"
#include "internal/drive/test_util.hpp"
#include "pkg/base/io.hpp"
#include "tests/support/broken_library.hpp"

namespace murvo::drive {
namespace {

using testutil::ReadFile;
using testutil::RunCmd;
using testutil::TempDir;
using testutil::WriteFile;
namespace fs = std::filesystem;

// One entry of a hand-made archive.
struct Entry {
  std::string name;
  char type = '0';  // '0' file, '5' folder, '2' symbolic link
  std::string content;
  std::string link;
};

// A gzip-compressed tar of the entries, written with the library directly so
// that names a well-behaved writer refuses (../x, /etc/x) can be made.
std::string BuildArchive(const std::vector<Entry>& entries) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_filter_option(a, "gzip", "compression-level", "1");
  archive_write_set_format_pax_restricted(a);
  archive_write_open2(
      a, &out, nullptr,
      [](struct archive*, void* c, const void* b, size_t n) -> la_ssize_t {
        static_cast<std::string*>(c)->append(static_cast<const char*>(b), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr, nullptr);
  for (const auto& e : entries) {
    archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    archive_entry_set_perm(ae, e.type == '5' ? 0755 : 0644);
    if (e.type == '5') {
      archive_entry_set_filetype(ae, AE_IFDIR);
    } else if (e.type == '2') {
      archive_entry_set_filetype(ae, AE_IFLNK);
      archive_entry_set_symlink(ae, e.link.c_str());
    } else {
      archive_entry_set_filetype(ae, AE_IFREG);
      archive_entry_set_size(ae, static_cast<la_int64_t>(e.content.size()));
    }
    archive_write_header(a, ae);
    if (e.type == '0') archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(ae);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

UnpackResult UnpackText(const std::string& root, std::string archive) {
  base::StringReader r(std::move(archive));
  return Unpack(root, r);
}

std::string PackText(const std::string& root) {
  base::StringWriter w;
  auto st = Pack(root, w);
  EXPECT_TRUE(st) << (st ? "" : st.error().What());
  return w.str();
}

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find('\n', i);
    if (j == std::string::npos) j = s.size();
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

TEST(DriveArchive, PackOrderAndWhatIsLeftOutAsGnuTarReadsIt) {
  TempDir t;
  std::string root = t / "drive";
  WriteFile(root + "/a/c", "c");
  WriteFile(root + "/a/b", "b");
  WriteFile(root + "/a-b", "ab");
  WriteFile(root + "/a.txt", "txt");
  WriteFile(root + "/.murvo/skills/a/SKILL.md", "skill");
  WriteFile(root + "/.murvo/run.json", "{}");
  WriteFile(root + "/.murvo/skillset", "kept");
  WriteFile(root + "/.git/HEAD", "ref: refs/heads/main\n");
  ASSERT_EQ(::symlink("/etc/passwd", (root + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0644), 0);
  std::string longName = std::string(120, 'n') + ".md";  // does not fit a ustar name field
  WriteFile(root + "/" + longName, "long");
  ::chmod((root + "/a.txt").c_str(), 0750);

  std::string tgz = PackText(root);
  WriteFile(t / "out.tar.gz", tgz);
  auto names = Lines(RunCmd({"tar", "-tzf", t / "out.tar.gz"}));
  EXPECT_EQ(names, (std::vector<std::string>{".git/", ".git/HEAD", ".murvo/", ".murvo/run.json", ".murvo/skillset",
                                             "a/", "a/b", "a/c", "a-b", "a.txt", longName}));
  std::string verbose = RunCmd({"tar", "-tzvf", t / "out.tar.gz"});
  EXPECT_NE(verbose.find("-rwxr-x---"), std::string::npos) << verbose;

  // GNU tar unpacks it byte for byte.
  fs::create_directories(t / "gnu");
  RunCmd({"tar", "-xzf", t / "out.tar.gz", "-C", t / "gnu"});
  EXPECT_EQ(ReadFile(t / "gnu/a-b"), "ab");
  EXPECT_EQ(ReadFile(t / ("gnu/" + longName)), "long");
}

TEST(DriveArchive, PackNamesTheDigestOfEachFileAsWritten) {
  TempDir t;
  std::string root = t / "drive";
  WriteFile(root + "/a.txt", "alpha");
  WriteFile(root + "/sub/b.txt", "");
  WriteFile(root + "/.murvo/skills/a/SKILL.md", "skill");
  ASSERT_EQ(::symlink("/etc/passwd", (root + "/link").c_str()), 0);
  base::StringWriter w;
  std::map<std::string, std::string> sent;
  ASSERT_TRUE(PackRecording(root, w, sent));
  // SHA-256 of "alpha" and of nothing; the skills and the link are not sent.
  EXPECT_EQ(sent, (std::map<std::string, std::string>{
                      {"a.txt", "8ed3f6ad685b959ead7022518e1af76cd816f8e8ec7ccdda1ed4018e8f2223f8"},
                      {"sub/b.txt", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}}));
}

TEST(DriveArchive, MissingRootPacksAnEmptyArchive) {
  TempDir t;
  std::string tgz = PackText(t / "missing");
  WriteFile(t / "empty.tar.gz", tgz);
  EXPECT_EQ(RunCmd({"tar", "-tzf", t / "empty.tar.gz"}), "");
  auto r = UnpackText(t / "new/drive", tgz);
  ASSERT_TRUE(r.Err) << r.Err.error().What();
  EXPECT_EQ(r.Files, 0);
  EXPECT_EQ(r.Bytes, 0);
  EXPECT_TRUE(fs::is_directory(t / "new/drive"));
}

TEST(DriveArchive, UnpacksWhatGnuTarWritesForDot) {
  TempDir t;
  std::string src = t / "src";
  std::string deep = std::string(90, 'd') + "/" + std::string(90, 'e') + "/" + std::string(80, 'f') + ".txt";
  WriteFile(src + "/x.txt", "x");
  WriteFile(src + "/" + deep, "deep");
  WriteFile(src + "/Straße.md", "ß");
  ASSERT_EQ(::symlink("x.txt", (src + "/link").c_str()), 0);
  std::string tgz = RunCmd({"tar", "-czf", "-", "-C", src, "."});

  std::string root = t / "drive";
  auto r = UnpackText(root, tgz);
  ASSERT_TRUE(r.Err) << r.Err.error().What();
  EXPECT_EQ(r.Files, 3);
  EXPECT_EQ(r.Bytes, 1 + 4 + 2);
  EXPECT_EQ(ReadFile(root + "/x.txt"), "x");
  EXPECT_EQ(ReadFile(root + "/" + deep), "deep");
  EXPECT_EQ(ReadFile(root + "/Straße.md"), "ß");
  EXPECT_FALSE(fs::exists(fs::symlink_status(root + "/link")));

  // And our own archive of it round-trips through GNU tar and back.
  std::string again = PackText(root);
  TempDir t2;
  auto r2 = UnpackText(t2 / "copy", again);
  ASSERT_TRUE(r2.Err);
  EXPECT_EQ(ReadFile(t2 / ("copy/" + deep)), "deep");
}

TEST(DriveArchive, BadInputIsRefusedAndLosesNothing) {
  TempDir t;
  std::string root = t / "drive";
  WriteFile(root + "/keep.txt", "kept");
  std::string noise(300000, '\0');
  uint32_t x = 12345;
  for (char& ch : noise) ch = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  std::string good = BuildArchive({{"a.txt", '0', "aaaa"}, {"big.bin", '0', noise}});
  struct Case {
    std::string name, input, want;
  } cases[] = {
      {"no bytes", "", "drive archive: EOF"},
      {"not gzip", "plain text, not an archive", "drive archive: gzip: invalid header"},
      {"one byte", "\x1f", "drive archive: unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto r = UnpackText(root, c.input);
    ASSERT_FALSE(r.Err) << c.name;
    EXPECT_EQ(r.Err.error().What(), c.want) << c.name;
  }
  // A stream cut inside the second file: the drive stays as it was (not even
  // the whole first file reaches it), and nothing is left beside it.
  auto cut = UnpackText(root, good.substr(0, good.size() / 2));
  ASSERT_FALSE(cut.Err);
  EXPECT_TRUE(cut.Err.error().What().starts_with("drive archive: ")) << cut.Err.error().What();
  EXPECT_EQ(cut.Files, 1);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(root)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, (std::vector<std::string>{"keep.txt"}));
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(t.path())) beside.push_back(e.path().filename().string());
  EXPECT_EQ(beside, (std::vector<std::string>{"drive"}));

  // A damaged gzip body.
  std::string damaged = good;
  for (size_t i = 20; i < 60; i++) damaged[i] = static_cast<char>(damaged[i] ^ 0x5a);
  auto d = UnpackText(t / "other", damaged);
  ASSERT_FALSE(d.Err);
  EXPECT_TRUE(d.Err.error().What().starts_with("drive archive: ")) << d.Err.error().What();
}

TEST(DriveArchive, NamesThatLeaveTheDriveStopTheUnpack) {
  for (const char* bad : {"../x", "/etc/x", "a/../../x"}) {
    TempDir t;
    std::string root = t / "drive";
    for (char type : {'0', '2'}) {
      auto r = UnpackText(root, BuildArchive({{"first.txt", '0', "1"}, {bad, type, "evil", "/etc/passwd"}}));
      ASSERT_FALSE(r.Err) << bad;
      EXPECT_EQ(r.Err.error().What(), std::string("drive archive: \"") + bad + "\": path is outside the drive");
      EXPECT_TRUE(base::Is(r.Err.error(), ErrOutsideDrive));
      EXPECT_EQ(r.Files, 1);
      EXPECT_FALSE(fs::exists(root + "/first.txt"));  // a refused archive writes nothing
    }
    EXPECT_FALSE(fs::exists(t / "x"));
  }
}

TEST(DriveArchive, APlantedLinkNeverLeadsOutOfTheDrive) {
  TempDir t;
  std::string root = t / "drive";
  std::string outside = t / "outside";
  WriteFile(outside + "/victim.txt", "untouched");
  fs::create_directories(root);
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/dir-link").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/victim.txt").c_str(), (root + "/file-link").c_str()), 0);

  // Through a linked folder: refused, nothing written outside.
  auto r = UnpackText(root, BuildArchive({{"dir-link/victim.txt", '0', "overwritten"}, {"dir-link/new.txt", '0', "n"}}));
  ASSERT_FALSE(r.Err);
  EXPECT_TRUE(base::Is(r.Err.error(), ErrOutsideDrive)) << r.Err.error().What();
  auto d = UnpackText(root, BuildArchive({{"dir-link/sub/", '5'}}));
  ASSERT_FALSE(d.Err);
  EXPECT_FALSE(fs::exists(outside + "/sub"));
  // Over a linked file: the link itself is replaced, its target stays.
  auto f = UnpackText(root, BuildArchive({{"file-link", '0', "replaced"}}));
  ASSERT_TRUE(f.Err) << f.Err.error().What();
  EXPECT_EQ(ReadFile(outside + "/victim.txt"), "untouched");
  EXPECT_FALSE(fs::exists(outside + "/new.txt"));
  EXPECT_FALSE(fs::is_symlink(root + "/file-link"));
  EXPECT_EQ(ReadFile(root + "/file-link"), "replaced");

  // Packing a drive never follows its links either.
  std::string tgz = PackText(root);
  TempDir t2;
  ASSERT_TRUE(UnpackText(t2 / "copy", tgz).Err);
  EXPECT_FALSE(fs::exists(t2 / "copy/dir-link"));
}

TEST(DriveArchive, UnpackMergesAndKeepsModes) {
  ::umask(022);
  TempDir t;
  std::string root = t / "drive";
  WriteFile(root + "/script.sh", "old");
  WriteFile(root + "/other.txt", "other");
  ::chmod((root + "/script.sh").c_str(), 0750);
  auto r = UnpackText(root, BuildArchive({{"script.sh", '0', "new"}, {"sub/", '5'}, {"sub/n.txt", '0', "n"}}));
  ASSERT_TRUE(r.Err) << r.Err.error().What();
  EXPECT_EQ(r.Files, 2);
  EXPECT_EQ(r.Bytes, 4);
  EXPECT_EQ(ReadFile(root + "/script.sh"), "new");
  EXPECT_EQ(ReadFile(root + "/other.txt"), "other");
  struct stat st {};
  ASSERT_EQ(::stat((root + "/script.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_EQ(::stat((root + "/sub/n.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(DriveArchive, FileCountLimit) {
  std::vector<Entry> entries;
  for (int i = 0; i < MaxSyncFiles; i++) entries.push_back({fmt::format("f/{:05}", i), '0', ""});
  std::string atLimit = BuildArchive(entries);
  entries.push_back({"f/one-more", '0', ""});
  std::string over = BuildArchive(entries);
  TempDir t;
  auto ok = UnpackText(t / "a", atLimit);
  ASSERT_TRUE(ok.Err) << ok.Err.error().What();
  EXPECT_EQ(ok.Files, MaxSyncFiles);
  auto refused = UnpackText(t / "b", over);
  ASSERT_FALSE(refused.Err);
  EXPECT_EQ(refused.Err.error().What(), "drive archive: more than 20000 files");
  EXPECT_EQ(refused.Files, MaxSyncFiles);
  // Cut by the limit, the unpack leaves the target as it was: not there.
  std::vector<std::string> made;
  for (const auto& e : fs::directory_iterator(t.path())) made.push_back(e.path().filename().string());
  EXPECT_EQ(made, (std::vector<std::string>{"a"}));

  // A tree one file over the limit is refused by Pack before it writes a byte.
  std::string tree = t / "a";
  WriteFile(tree + "/f/one-more", "");
  base::StringWriter out;
  auto packed = Pack(tree, out);
  ASSERT_FALSE(packed);
  EXPECT_EQ(packed.error().What(), "this drive has more than 20000 files, more than one transfer carries");
  EXPECT_TRUE(out.str().empty());
  fs::remove(tree + "/f/one-more");
  base::StringWriter whole;
  ASSERT_TRUE(Pack(tree, whole));
  EXPECT_FALSE(whole.str().empty());
}

TEST(DriveArchive, ByteLimit) {
  // Zeros compress to almost nothing; the unpack still writes them all.
  std::string half(MaxSyncBytes / 2, '\0');
  TempDir t;
  auto ok = UnpackText(t / "a", BuildArchive({{"one", '0', half}, {"two", '0', half}}));
  ASSERT_TRUE(ok.Err) << ok.Err.error().What();
  EXPECT_EQ(ok.Bytes, MaxSyncBytes);
  fs::remove_all(t / "a");
  half.clear();
  auto over = UnpackText(t / "b", BuildArchive({{"small", '0', "x"}, {"huge", '0', std::string(MaxSyncBytes, '\0')}}));
  ASSERT_FALSE(over.Err);
  EXPECT_EQ(over.Err.error().What(), "drive archive: larger than 536870912 bytes");
  EXPECT_EQ(over.Files, 1);
  EXPECT_EQ(over.Bytes, 1);
  EXPECT_FALSE(fs::exists(t / "b/huge"));
}

// --------------------------------------------------------------- staging

TEST(DriveStaging, ListsOnlyFilesThatExistAndDifferWithAStableFingerprint) {
  TempDir t;
  std::string root = t / "drive";
  WriteFile(root + "/notes.md", "local notes");
  WriteFile(root + "/same.txt", "same");
  WriteFile(root + "/only-local.txt", "mine");
  fs::create_directories(root + "/z-folder");
  std::string incoming = BuildArchive({{"./notes.md", '0', "incoming notes"},
                                       {"same.txt", '0', "same"},
                                       {"new.txt", '0', "new"},
                                       {"z-folder", '0', "a file where a folder is"}});
  base::StringReader r1(incoming);
  auto s = Stage(root, r1);
  ASSERT_TRUE(s) << s.error().What();
  EXPECT_TRUE(s->Dir.starts_with(t.path() + "/.drive-sync-")) << s->Dir;
  ASSERT_EQ(s->Conflicts().size(), 1u);
  const Conflict& c = s->Conflicts()[0];
  EXPECT_EQ(c.Path, "notes.md");
  EXPECT_EQ(c.LocalBytes, 11);
  EXPECT_EQ(c.IncomingBytes, 14);
  EXPECT_EQ(c.Digest.size(), 64u);
  EXPECT_EQ(nlohmann::json(c)["incoming_bytes"], 14);
  EXPECT_EQ(s->Files(), 4);
  std::string fp = s->Fingerprint();
  EXPECT_EQ(fp.size(), 64u);
  EXPECT_EQ(ReadFile(root + "/notes.md"), "local notes");  // staging leaves the drive alone
  ASSERT_TRUE(s->Discard());
  EXPECT_FALSE(fs::exists(s->Dir));

  // The local size changes, the incoming changes do not: same fingerprint.
  WriteFile(root + "/notes.md", "local notes, edited again");
  base::StringReader r2(incoming);
  auto again = Stage(root, r2);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Fingerprint(), fp);

  // Applying moves what it can; the file that cannot replace a folder stops
  // it, the files before it stay, and the staging folder is gone.
  auto applied = again->Apply();
  ASSERT_FALSE(applied.Err);
  EXPECT_FALSE(fs::exists(again->Dir));
  EXPECT_TRUE(fs::is_directory(root + "/z-folder"));
  EXPECT_EQ(ReadFile(root + "/notes.md"), "incoming notes");
  EXPECT_EQ(ReadFile(root + "/only-local.txt"), "mine");
}

TEST(DriveStaging, OnlyNewFilesGiveNoChangesAndApplyAddsThem) {
  TempDir t;
  std::string root = t / "drive";
  WriteFile(root + "/same.txt", "same");
  base::StringReader r(BuildArchive({{"same.txt", '0', "same"}, {"a/new.txt", '0', "new"}}));
  auto s = Stage(root, r);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Conflicts().empty());
  EXPECT_EQ(s->Fingerprint(), "");
  auto applied = s->Apply();
  ASSERT_TRUE(applied.Err) << applied.Err.error().What();
  EXPECT_EQ(applied.Files, 2);
  EXPECT_EQ(applied.Bytes, 7);
  EXPECT_EQ(ReadFile(root + "/a/new.txt"), "new");
  EXPECT_FALSE(fs::exists(s->Dir));
}

TEST(DriveStaging, FailingStageLeavesNoFolderAndApplyStaysInside) {
  TempDir t;
  std::string root = t / "drive";
  WriteFile(root + "/keep.txt", "keep");
  base::StringReader bad(BuildArchive({{"ok.txt", '0', "ok"}, {"../escape.txt", '0', "x"}}));
  auto s = Stage(root, bad);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().What(), "drive archive: \"../escape.txt\": path is outside the drive");
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(t.path())) beside.push_back(e.path().filename().string());
  EXPECT_EQ(beside, (std::vector<std::string>{"drive"}));
  EXPECT_FALSE(fs::exists(root + "/ok.txt"));

  // A link planted in the live drive: applying never writes through it.
  WriteFile(t / "outside/victim.txt", "untouched");
  ASSERT_EQ(::symlink((t / "outside").c_str(), (root + "/out").c_str()), 0);
  base::StringReader in(BuildArchive({{"out/victim.txt", '0', "overwritten"}}));
  auto staged = Stage(root, in);
  ASSERT_TRUE(staged) << staged.error().What();
  ASSERT_EQ(staged->Conflicts().size(), 1u);  // unreadable from inside: listed as a change
  auto applied = staged->Apply();
  ASSERT_FALSE(applied.Err);
  EXPECT_EQ(applied.Err.error().What(), "path is outside the drive");
  EXPECT_EQ(ReadFile(t / "outside/victim.txt"), "untouched");
  EXPECT_FALSE(fs::exists(staged->Dir));
}

// Where libarchive is broken or gone, each pack and unpack fails with the
// sentence that names it and its package, leaves the drive as it was, and
// the process lives on to do the next one.
TEST(DriveWithoutLibarchive, InTheChild) {
  if (!std::getenv(testsupport::kBrokenLibraryEnv)) GTEST_SKIP() << "run by the test below";
  EXPECT_TRUE(ArchiveLibraryMissing().ends_with("/libarchive.so.13 is not a shared library")) << ArchiveLibraryMissing();
  TempDir d;
  WriteFile(d / "drive/keep.txt", "kept\n");
  const std::string broken = "libarchive.so.13 (package libarchive13) could not be loaded: ";
  for (int i = 0; i < 2; i++) {
    base::StringWriter w;
    auto packed = Pack(d / "drive", w);
    ASSERT_FALSE(packed);
    EXPECT_TRUE(packed.error().What().starts_with(broken)) << packed.error().What();
    EXPECT_TRUE(w.str().empty());
    base::StringReader gz(std::string("\x1f\x8b\x08\x00", 4) + std::string(60, '\0'));
    auto unpacked = Unpack(d / "drive", gz);
    ASSERT_FALSE(unpacked.Err);
    EXPECT_TRUE(unpacked.Err.error().What().starts_with(broken)) << unpacked.Err.error().What();
    base::StringReader again(std::string("\x1f\x8b\x08\x00", 4) + std::string(60, '\0'));
    auto staged = Stage(d / "drive", again);
    ASSERT_FALSE(staged);
    EXPECT_TRUE(staged.error().What().find(broken) != std::string::npos) << staged.error().What();
  }
  EXPECT_EQ(ReadFile(d / "drive/keep.txt"), "kept\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path()), fs::directory_iterator{}), 1) << "nothing left beside it";
}

TEST(DriveWithoutLibarchive, FailsItsPacksNotTheProcess) {
  EXPECT_EQ(ArchiveLibraryMissing(), "") << "this machine's libarchive is found";
  auto run = testsupport::RunWithBrokenLibrary("libarchive.so.13", "DriveWithoutLibarchive.InTheChild");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("[  SKIPPED ]"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace murvo::drive
